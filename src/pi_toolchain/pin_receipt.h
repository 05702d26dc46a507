// The host runtime's pin receipt "pin-receipt.json" as the agent toolchain
// reads it: checked at every use, its text kept only while the file is
// unchanged (support/kept_reads.h). Every failure here is the missing-runtime
// sentence, the same as a missing host runtime.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/json.h"
#include "support/result.h"

namespace quillmar {

inline constexpr const char* kPinReceiptFile = "pin-receipt.json";

// "pin-receipt.json" directly in `host_runtime`, parsed as one JSON document.
Result<ordered_json> read_pin_receipt(const std::filesystem::path& host_runtime);

// The string at the JSON Pointer (RFC 6901) `pointer` of `receipt`, such as
// "/pi/version"; absent or of another JSON type fails.
Result<std::string> pin_string(const ordered_json& receipt, std::string_view pointer);

// Exactly 64 characters, each one of "0123456789abcdef".
bool is_sha256_hex(std::string_view text);

}  // namespace quillmar
