/*
 * Brings titles to one comparable form and looks for clashes, first among the catalog's entries
 * and then among the conversations the host lists. Each check turns the wanted title into a key
 * once and compares it with the key of each stored title that is not left out. The wider check
 * runs the catalog check first, then collects the Solvan ids the catalog's generations own, so
 * that a conversation known to both sides is judged by its catalog title alone.
 */
#include "desktop_conversations/conversation_titles.h"

#include <set>
#include <vector>

#include "conversation_authority/catalog.h"
#include "desktop_conversations/solvan_conversations.h"
#include "support/unicode.h"
#include "support/utf8.h"

namespace quillmar {
namespace {

// A missing member and one of another type both give null, so callers treat a malformed list as an
// empty one instead of failing.
const ordered_json* array_member(const ordered_json& value, std::string_view key) {
  const ordered_json* member = json_member(value, key);
  return member != nullptr && member->is_array() ? member : nullptr;
}

// Every `solvanConversationId` of every generation of every catalog entry.
std::set<std::string> owned_solvan_conversations(const ordered_json& catalog) {
  std::set<std::string> owned;
  const ordered_json* entries = array_member(catalog, "entries");
  if (entries == nullptr) return owned;
  for (const ordered_json& entry : *entries) {
    const ordered_json* authority = json_member(entry, "authority");
    const ordered_json* generations = authority != nullptr ? array_member(*authority, "generations") : nullptr;
    // An entry without readable generations owns nothing but does not end the search; the entries
    // after it still count.
    if (generations == nullptr) continue;
    for (const ordered_json& generation : *generations) {
      if (const std::string* id = json_text_member(generation, "solvanConversationId")) owned.insert(*id);
    }
  }
  return owned;
}

}  // namespace

std::string normalized_conversation_title(std::string_view title) {
  std::string out;
  // Each word after the first gets one space before it, so nothing leads or trails: "  My   Plan "
  // becomes "My Plan".
  for (std::string_view word : split_white_space(title)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// Expects a title already in normal form and does not normalize it: three spaces passed as they
// are would count as three characters, while their normal form is empty and is refused.
bool conversation_title_fits(std::string_view normal) {
  const size_t length = utf8_length(normal);
  return length >= 1 && length <= kConversationTitleMaxChars;
}

// "  My   Plan " and "my plan" both give "my plan" and so clash. The key is for comparing only; it
// is not what gets stored.
std::string conversation_title_key(std::string_view title) {
  return full_lowercase(normalized_conversation_title(title));
}

Status ensure_unique_desktop_conversation_title(const ordered_json& catalog, std::string_view title,
                                                std::optional<std::string_view> excluded_conversation_id) {
  const std::string key = conversation_title_key(title);
  const ordered_json* entries = array_member(catalog, "entries");
  if (entries == nullptr) return {};
  for (const ordered_json& entry : *entries) {
    const std::string* id = json_text_member(entry, "conversationId");
    const std::optional<std::string_view> own = id ? std::optional<std::string_view>(*id) : std::nullopt;
    // Two absent values compare equal. With "c2" excluded, the entry "c2" is skipped and an entry
    // without an id is compared; with nothing excluded, the entry without an id is the one
    // skipped.
    if (own == excluded_conversation_id) continue;
    const std::string* stored = json_text_member(entry, "title");
    if (stored != nullptr && conversation_title_key(*stored) == key) return fail(std::string(kDesktopTitleTaken));
  }
  return {};
}

Status ensure_unique_associated_conversation_title(solvan_host_bridge::HostAccess host, std::string_view journey_id,
                                                   const ordered_json& catalog, std::string_view title,
                                                   std::optional<std::string_view> excluded_desktop_id,
                                                   std::optional<std::string_view> excluded_solvan_id) {
  // A clash within the catalog is answered here, without the cost of a host call.
  if (Status unique = ensure_unique_desktop_conversation_title(catalog, title, excluded_desktop_id); !unique) {
    return unique;
  }
  const std::set<std::string> owned = owned_solvan_conversations(catalog);
  Result<ordered_json> listed = run_solvan_conversation_catalog(host, "catalog", journey_id, {"--limit", "100"});
  if (!listed) return listed.failure();

  const std::string key = conversation_title_key(title);
  const ordered_json* entries = array_member(*listed, "entries");
  if (entries == nullptr) return {};
  for (const ordered_json& entry : *entries) {
    const std::string* found = json_text_member(entry, "conversationId");
    const std::string id = found != nullptr ? *found : std::string();
    // A missing id is read as "". With "s7" excluded, only "s7" is skipped here and an entry
    // without an id is still compared by title; with nothing excluded, the entry without an id is
    // skipped.
    if (excluded_solvan_id ? id == *excluded_solvan_id : id.empty()) continue;
    // Covers earlier generations as well: if an entry's generations hold "s1" and "s2", neither
    // host title can block a new one, even where it differs from the entry's own title.
    if (owned.count(id) != 0) continue;
    const std::string* stored = json_text_member(entry, "title");
    if (stored != nullptr && conversation_title_key(*stored) == key) return fail(std::string(kAssociatedTitleTaken));
  }
  return {};
}

}  // namespace quillmar
