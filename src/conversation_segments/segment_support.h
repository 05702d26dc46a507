// Small steps the segment files share.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"
#include "support/result.h"

namespace quillmar::segment_support {

inline Error refuse(std::string_view text) { return fail(std::string(text)); }

inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Whether something is at `path`, links followed.
inline bool exists_through_links(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The value at the JSON pointer `pointer`, or nullptr when there is none.
inline const ordered_json* value_at(const ordered_json& value, const char* pointer) {
  try {
    const ordered_json::json_pointer at(pointer);
    return value.contains(at) ? &value.at(at) : nullptr;
  } catch (const ordered_json::exception&) {
    return nullptr;
  }
}

// The "turnId" of the last element of `turns` when `turns` is a non-empty
// array and that member a string.
inline std::optional<std::string> last_turn_id(const ordered_json* turns) {
  if (turns == nullptr || !turns->is_array() || turns->empty()) return std::nullopt;
  const std::string* id = json_text_member(turns->back(), "turnId");
  return id != nullptr ? std::optional<std::string>(*id) : std::nullopt;
}

}  // namespace quillmar::segment_support
