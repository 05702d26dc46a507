/*
 * Both sanitizers apply the same is_plain_id test and differ only in their error sentence.
 */
#include "journey_ids/journey_ids.h"

namespace quillmar {

bool is_plain_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    // Explicit ranges keep the test independent of the locale. "a.b" fails at the dot, "a/b" at
    // the slash.
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

Result<std::string> sanitize_journey_id(std::string_view id) {
  if (!is_plain_id(id)) return fail(std::string(kJourneyIdUnsupported));
  return std::string(id);
}

Result<std::string> sanitize_session_id(std::string_view id) {
  if (!is_plain_id(id)) return fail(std::string(kSessionIdUnsupported));
  return std::string(id);
}

}  // namespace quillmar
