// The last entry (the leaf) of a dedicated Pi session file, read from the
// file's end only: a tail window of kLeafFirstWindow bytes doubles until it
// holds a line feed before the last line, up to kLeafLargestWindow. Nothing
// here writes; no state, no lock of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "support/json.h"
#include "support/result.h"

namespace quillmar {

inline constexpr std::string_view kLeafJsonlUnavailable = "Dedicated Pi session JSONL is unavailable.";
inline constexpr std::string_view kLeafJsonlBound = "Dedicated Pi session JSONL exceeds its inspection bound.";
inline constexpr std::string_view kLeafBound = "Dedicated Pi session leaf exceeds its inspection bound.";
inline constexpr std::string_view kLeafJsonlInvalid = "Dedicated Pi session JSONL is invalid.";

inline constexpr uint64_t kLeafFirstWindow = 64 * 1024;
inline constexpr uint64_t kLeafLargestWindow = 64 * 1024 * 1024;

// The leaf of the file at `path`: an object with, in this order, "entryId",
// "entryType" ("unknown" when "type" is no string), "role", "stopReason" and
// "timestamp" (each null when absent or not a string), or nullopt when the
// file is empty, holds only white space, or ends with the "session" header.
// A torn tail (pi_session_length) is not read as the last line.
// The last component must be a regular file, not a link (kLeafJsonlBound);
// a status or open failure gives kLeafJsonlUnavailable, a read failure the
// I/O text, a last line that the largest window cannot hold kLeafBound, a
// last line that is not one JSON value kLeafJsonlInvalid.
Result<std::optional<ordered_json>> read_pi_session_leaf(const std::filesystem::path& path);

}  // namespace quillmar
