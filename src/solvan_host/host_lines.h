// The host's side of the line protocol as the desktop reads it: its
// handshake line and its response lines. Pure functions on one line's text
// (without its line feed): no state, no thread, no file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "solvan_host/solvan_host_error.h"

namespace quillmar {

inline constexpr uint64_t kHostProtocol = 1;
inline constexpr uint64_t kDesktopApiVersion = 1;

// Why a host's handshake line does not admit it; nothing when it does
// ({"type":"ready","hostProtocol":1,"desktopApiVersion":1,"methods":[...]}).
std::optional<std::string> host_handshake_refusal(std::string_view line);

// What a response line answers to request `id`: its "result" (null when
// absent) when "ok" is true, Rejected with the error's "name", "reason" and
// "message" when false, and Protocol when the line is not strict JSON, names
// another request or has no boolean "ok".
HostResult read_host_response(std::string_view line, uint64_t id);

}  // namespace quillmar
