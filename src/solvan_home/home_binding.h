// The home binding "runtime-home.v2.json" of the application-data folder:
// which marked home is bound. Nothing is cached; every read opens the file
// and the home again. No lock and no state: any thread may call these.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "solvan_home/marked_home.h"
#include "support/result.h"

namespace quillmar {

inline constexpr const char* kHomeBindingFile = "runtime-home.v2.json";
inline constexpr uint64_t kHomeBindingMaxBytes = 16384;
inline constexpr const char* kHomeBindingSchemaVersion = "2.0.0";
inline constexpr std::string_view kHomeUnbound = "Quillmar is unbound. Choose a Solvan home made for Quillmar.";

// The bound home of `app_data`, nullopt when no binding file exists, or one
// user sentence (a home that no longer opens gives MarkedHome::open's). The
// last home found is kept, with the binding file, the marker and the folders
// on the home's path (support/kept_reads.h's FileIdentities), and given again
// for the same folder while all of them keep their identity; any change is
// read afresh at the next call.
Result<std::optional<MarkedHome>> load_home_binding(const std::filesystem::path& app_data);

// Forgets the kept home (for tests and benchmarks of a first read).
void forget_kept_home_binding();

// Binds `home`: replaces the binding in `app_data` (which must exist) by a
// rename from "runtime-home.v2.json.<pid>.staging", mode 0600, the file
// flushed, the folder not. On failure the previous binding stays and no
// staging file remains. A root that is not valid UTF-8 is refused.
// REQUIRES: native_command_serialization::SERIAL held.
Status persist_home_binding(const std::filesystem::path& app_data, const MarkedHome& home);

// The bound home's homeId; nullopt when no home is bound and also when the
// binding or its home fails to open.
std::optional<std::string> bound_home_id_for_switch(const std::filesystem::path& app_data);

}  // namespace quillmar
