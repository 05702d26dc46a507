// The one validator each for Journey ids and Pi session ids. Every path
// builder and command that turns such an id into a file or folder name, or
// sends it to the host, calls it first.
#pragma once

#include <string>
#include <string_view>

#include "support/result.h"

namespace quillmar {

inline constexpr std::string_view kJourneyIdUnsupported = "Journey id contains unsupported characters.";
inline constexpr std::string_view kSessionIdUnsupported = "Pi session id contains unsupported characters.";

// True for a non-empty text of ASCII letters, digits, "-" and "_" only, so it
// can never name a parent folder or climb out of the folder it is joined to.
// There is no length bound.
bool is_plain_id(std::string_view id);

// The id unchanged (nothing is trimmed or folded), or kJourneyIdUnsupported.
Result<std::string> sanitize_journey_id(std::string_view id);

// The id unchanged, or kSessionIdUnsupported. Accepts exactly the texts
// sanitize_journey_id accepts.
Result<std::string> sanitize_session_id(std::string_view id);

}  // namespace quillmar
