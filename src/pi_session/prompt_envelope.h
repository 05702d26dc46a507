// Splitting the text of a Pi user entry into the user's own words and the
// kind of Journey authority envelope the page wrapped them in. Pure: no
// state, no files, no failure.
#pragma once

#include <string>
#include <string_view>

namespace quillmar {

inline constexpr std::string_view kEnvelopeQuillmar = "quillmar";
inline constexpr std::string_view kEnvelopeSolvanDesktop = "solvan_desktop";
inline constexpr std::string_view kEnvelopeQuillmarHarness = "quillmar_harness";
inline constexpr std::string_view kEnvelopeUnknown = "unknown";
inline constexpr std::string_view kEnvelopeRaw = "raw";

struct UserTextAndEnvelope {
  std::string user_text;  // always trimmed of Unicode White_Space
  std::string envelope;   // one of the five kEnvelope* values
};

// A known header at the very start (after at most one "/skill:" line) with a
// user section gives that section trimmed and the header's kind; every other
// case gives the whole input trimmed with "unknown" (a known header without a
// section, or a first line shaped "[...Journey authority]") or "raw".
UserTextAndEnvelope project_dedicated_user_text_and_envelope(std::string_view text);

}  // namespace quillmar
