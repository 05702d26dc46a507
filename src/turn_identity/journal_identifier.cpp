/*
 * Tests a text byte by byte against a fixed ASCII set, independent of locale.
 */
#include "turn_identity/journal_identifier.h"

namespace quillmar {
namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

bool is_journal_identifier(std::string_view text, size_t max_bytes) {
  // The empty test comes first because front() on an empty view is undefined.
  if (text.empty() || text.size() > max_bytes || !is_ascii_alnum(text.front())) return false;
  for (char c : text.substr(1)) {
    if (!is_ascii_alnum(c) && std::string_view("+-./:@_").find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace quillmar
