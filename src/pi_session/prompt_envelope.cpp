/*
 * Finds which wrapper, if any, surrounds a prompt by matching fixed marker strings, then cuts out
 * the user's part. A leading skill line is skipped for the matching only, so results that fall
 * back to the whole input still contain it. Known headers are tried first, and the looser look at
 * the first line's shape runs only when none of them matched.
 */
#include "pi_session/prompt_envelope.h"

#include <array>
#include <utility>

#include "support/unicode.h"

namespace quillmar {
namespace {

constexpr std::string_view kSkillPrefix = "/skill:";
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kHeaders = {{
    {"[Quillmar Journey authority]", kEnvelopeQuillmar},
    {"[Solvan Desktop Journey authority]", kEnvelopeSolvanDesktop},
    {"[Quillmar Harness Journey authority]", kEnvelopeQuillmarHarness},
}};
constexpr std::string_view kNavigatorIntent = "\n\nExplicit Navigator intent:\n";
constexpr std::string_view kUserRequest = "\n\nUser request:\n";
constexpr std::string_view kSelectedFiles = "\nFiles explicitly selected by the user\n";
constexpr std::string_view kHeaderShapeEnd = "Journey authority]";

UserTextAndEnvelope whole(std::string_view text, std::string_view kind) {
  return {std::string(trim_white_space(text)), std::string(kind)};
}

}  // namespace

UserTextAndEnvelope project_dedicated_user_text_and_envelope(std::string_view text) {
  std::string_view candidate = text;
  if (text.starts_with(kSkillPrefix)) {
    const size_t lf = text.find('\n');
    // A skill line with no line feed leaves the candidate empty, so no header can match and the
    // result is raw.
    candidate = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
  }

  for (const auto& [header, kind] : kHeaders) {
    if (!candidate.starts_with(header)) continue;
    // The last intent marker wins, and the request marker is searched for only when there is no
    // intent marker at all, even if a request marker stands later in the text.
    size_t at = candidate.rfind(kNavigatorIntent);
    size_t marker_size = kNavigatorIntent.size();
    if (at == std::string_view::npos) {
      at = candidate.rfind(kUserRequest);
      marker_size = kUserRequest.size();
    }
    if (at == std::string_view::npos) return whole(text, kEnvelopeUnknown);
    std::string_view section = candidate.substr(at + marker_size);
    // Searched from the section's start, so a file heading before the marker has no effect.
    const size_t end = section.find(kSelectedFiles);
    if (end != std::string_view::npos) section = section.substr(0, end);
    return {std::string(trim_white_space(section)), std::string(kind)};
  }

  std::string_view first_line = candidate.substr(0, candidate.find('\n'));
  // The carriage return goes only when a line feed follows, so "[X Journey authority]\r\n" still
  // counts as header-shaped.
  if (first_line.size() < candidate.size() && first_line.ends_with('\r')) first_line.remove_suffix(1);
  const bool header_shaped = first_line.size() >= kHeaderShapeEnd.size() && first_line.starts_with('[') &&
                             first_line.ends_with(kHeaderShapeEnd);
  return whole(text, header_shaped ? kEnvelopeUnknown : kEnvelopeRaw);
}

}  // namespace quillmar
