/*
 * Loads, checks and rewrites a JSON catalog of conversations. A load goes from file type, size and
 * encoding to strict JSON, then to the head of the document, each entry and each of its
 * generations, and stops at the first broken rule with that rule's sentence. The entry check must
 * pass before the generation check, which reads members without testing for them. An update holds
 * the Journey's stripe across load, change and write. Writing checks only the size, so a change
 * must itself keep the rules that the next load applies.
 */
#include "conversation_authority/catalog.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>

#include "conversation_authority/thread_authority.h"
#include "journey_ids/journey_ids.h"
#include "journey_persistence/durable_write.h"
#include "support/files.h"
#include "support/json.h"
#include "support/time.h"
#include "support/unicode.h"
#include "support/utf8.h"

namespace quillmar {
namespace {

// An integer that a signed 64-bit value can hold.
bool fits_int64(const ordered_json& v) {
  // A signed value fits by its type; an unsigned one fits up to 9223372036854775807.
  return !v.is_number_unsigned() || v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
}

// JSON value equality that tells integers from floats (1 differs from 1.0).
bool json_equal(const ordered_json& a, const ordered_json& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() || b.is_number_float()) {
      return a.is_number_float() && b.is_number_float() && a.get<double>() == b.get<double>();
    }
    // Two unsigned values are compared as such, because those above the signed range would fail
    // the test below.
    if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<uint64_t>() == b.get<uint64_t>();
    // One side at least is signed here. Without the range test 18446744073709551615 would convert
    // to -1 and equal a real -1.
    return fits_int64(a) && fits_int64(b) && a.get<int64_t>() == b.get<int64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!json_equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // With equal sizes, finding each key of `a` in `b` is enough, and the order of members does
    // not matter.
    for (const auto& [key, value] : a.items()) {
      auto other = b.find(key);
      if (other == b.end() || !json_equal(value, *other)) return false;
    }
    return true;
  }
  // Only values without children are left, such as strings, booleans and null.
  return a == b;
}

// Members compared as JSON values; two missing members are equal.
bool members_equal(const ordered_json* a, const ordered_json* b) {
  // With one side missing, the pointers are equal only if both are null.
  if (a == nullptr || b == nullptr) return a == b;
  return json_equal(*a, *b);
}

// A missing member or one that is not a string fails, so callers may pass a lookup's result
// directly.
bool passes_session_id(const ordered_json* v) {
  return v != nullptr && v->is_string() && is_plain_id(v->get_ref<const std::string&>());
}

bool is_rfc3339(const ordered_json* v) {
  return v != nullptr && v->is_string() && parse_rfc3339(v->get_ref<const std::string&>()).ok();
}

// Counts the bytes that do not continue a character, which in UTF-8 are those not of the form
// 10xxxxxx. "é" is C3 A9: C3 counts, A9 does not, giving 1. The text must be valid UTF-8, which
// the loader checks first.
size_t code_points(std::string_view text) {
  size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

bool is_title(const ordered_json* v) {
  if (v == nullptr || !v->is_string()) return false;
  const std::string& title = v->get_ref<const std::string&>();
  // The limit is in code points, so 160 two-byte letters pass although they take 320 bytes.
  return !is_blank(title) && code_points(title) <= kConversationTitleMaxChars;
}

// The pair rule of `sourceConversationId` and `sourceMessageLimit`.
bool source_pair_holds(const ordered_json& entry) {
  const ordered_json* source = json_member(entry, "sourceConversationId");
  std::optional<uint64_t> limit = json_non_negative_integer(json_member(entry, "sourceMessageLimit"));
  // With a limit the source id is required: 10 and 100 pass, 9 and 101 do not. Without a usable
  // limit, a source id given as a string is refused.
  if (limit) return passes_session_id(source) && *limit >= 10 && *limit <= 100;
  return source == nullptr || !source->is_string();
}

// Entry-level rules 1 to 9 (uniqueness is the caller's).
bool entry_complete(const ordered_json& entry, std::string_view journey_id) {
  const ordered_json* authority = json_member(entry, "authority");
  // A missing `authority` leaves this and the two pointers below empty, and the tests on them then
  // fail the entry.
  std::optional<uint64_t> active =
      json_non_negative_integer(authority ? json_member(*authority, "activeGeneration") : nullptr);
  const ordered_json* generations = authority ? json_member(*authority, "generations") : nullptr;
  const ordered_json* channel = authority ? json_member(*authority, "runtimeChannel") : nullptr;
  // The order matters: `active` and `generations` are tested before they are dereferenced. Whether
  // the active number matches an existing generation is not decided here; the count of ready
  // generations settles that.
  return json_text_equals(entry, "kind", "desktop_conversation") && json_text_equals(entry, "journeyId", journey_id) &&
         is_title(json_member(entry, "title")) && json_text_equals(entry, "availability", "ready") && active &&
         *active >= 1 && generations && generations->is_array() && !generations->empty() &&
         generations->size() <= kThreadMaxGenerations &&
         (json_text_is(channel, "development") || json_text_is(channel, "user")) && source_pair_holds(entry) &&
         passes_session_id(json_member(entry, "conversationId")) && passes_session_id(json_member(entry, "threadId"));
}

// Generation-level rules for the generation at 1-based `position`; `ready`
// tells whether it is the ready one.
bool generation_valid(const ordered_json& generation, uint64_t position, const ordered_json& entry,
                      std::string_view journey_id, bool& ready) {
  // REQUIRES: entry_complete has accepted `entry`; both members are dereferenced here without a
  // test.
  const ordered_json& authority = *json_member(entry, "authority");
  const uint64_t active = *json_non_negative_integer(json_member(authority, "activeGeneration"));
  std::optional<uint64_t> number = json_non_negative_integer(json_member(generation, "generation"));
  const ordered_json* status = json_member(generation, "status");
  ready = json_text_is(status, "ready");
  // The number must equal the position in either case, and the ready generation is the one with
  // the active number. With two generations and active 2, the first must be 1 and inactive, the
  // second 2 and ready. A missing number is an empty optional, which differs from any position and
  // so fails both branches.
  if (ready) {
    if (number != active || number != position) return false;
  } else if (number != position || !json_text_is(status, "inactive") || number == active) {
    return false;
  }
  const ordered_json* file = json_member(generation, "piSessionFile");
  if (file == nullptr || !file->is_string() || file->get_ref<const std::string&>().empty()) return false;
  if (!passes_session_id(json_member(generation, "piSessionId")) ||
      !passes_session_id(json_member(generation, "solvanConversationId"))) {
    return false;
  }
  static const ordered_json kEmpty = ordered_json::object();
  const ordered_json* found = json_member(generation, "activationReceipt");
  // A missing receipt is read as an empty object, so the first text comparison below refuses it.
  const ordered_json& receipt = found != nullptr ? *found : kEmpty;
  // Two missing members would count as equal here, so each counterpart also has a check of its
  // own: in entry_complete, above, or, for `activatedAt`, in the date test below.
  auto receipt_matches = [&](std::string_view key, const ordered_json* counterpart) {
    return members_equal(json_member(receipt, key), counterpart);
  };
  // The receipt must repeat the values of its generation and entry. `activatedAt` is compared as
  // text, so the same instant written with "Z" in one and "+00:00" in the other does not match.
  // `closedAt` is required of an inactive generation and not looked at for the ready one.
  return json_text_equals(receipt, "journeyId", journey_id) &&
         receipt_matches("threadId", json_member(entry, "threadId")) &&
         receipt_matches("solvanConversationId", json_member(generation, "solvanConversationId")) &&
         receipt_matches("generation", json_member(generation, "generation")) &&
         receipt_matches("piSessionId", json_member(generation, "piSessionId")) &&
         json_text_equals(receipt, "schemaVersion", "1.0.0") && json_text_equals(receipt, "mode", "solvan") &&
         json_text_equals(receipt, "commandAuthority", "installed") &&
         receipt_matches("runtimeChannel", json_member(authority, "runtimeChannel")) &&
         receipt_matches("activatedAt", json_member(generation, "activatedAt")) &&
         is_rfc3339(json_member(generation, "activatedAt")) &&
         (ready || is_rfc3339(json_member(generation, "closedAt")));
}

}  // namespace

Result<ordered_json> load_desktop_conversation_catalog_at(const std::filesystem::path& path,
                                                          std::string_view journey_id) {
  struct stat st;
  // Looks at the entry itself, so even a link that leads nowhere is refused below and not taken
  // for a missing catalog.
  if (::lstat(path.c_str(), &st) != 0) {
    // Only a missing file or folder means an empty catalog. If other errors did too, an update
    // could replace a catalog it had merely failed to inspect.
    if (errno == ENOENT) {
      return ordered_json{{"schemaVersion", "1.0.0"}, {"journeyId", journey_id}, {"entries", ordered_json::array()}};
    }
    return fail(std::string("Could not inspect Desktop Conversation catalog: ") + system_text(errno));
  }
  if (!S_ISREG(st.st_mode)) return fail(std::string(kCatalogStorageInvalid));

  Result<std::string> text = read_bounded_file(path, kCatalogMaxBytes);
  if (!text) {
    // The file can change after the lstat, so the reader's own findings on size and type are given
    // the same fixed sentences.
    const ErrorKind why = text.failure().kind;
    if (why == ErrorKind::TooLarge) return fail(std::string(kCatalogTooLarge));
    if (why == ErrorKind::NotRegularFile) return fail(std::string(kCatalogStorageInvalid));
    return fail("Could not read Desktop Conversation catalog: " + system_text(text.failure()));
  }
  // Checked before parsing; counting the characters of a title relies on it.
  if (!is_valid_utf8(*text)) {
    return fail("Could not read Desktop Conversation catalog: " + path.string() + " is not valid UTF-8.");
  }
  Result<ordered_json> parsed = parse_strict_json(*text);
  if (!parsed) return fail(std::string(kCatalogInvalid));
  const ordered_json& catalog = *parsed;

  const ordered_json* entries = json_member(catalog, "entries");
  if (!json_text_equals(catalog, "schemaVersion", "1.0.0") || !json_text_equals(catalog, "journeyId", journey_id) ||
      entries == nullptr || !entries->is_array() || entries->size() > kCatalogMaxEntries) {
    return fail(std::string(kCatalogJourneyInvalid));
  }

  // Both sets span the whole catalog. They are separate, so one entry's conversation id may equal
  // another's thread id.
  std::unordered_set<std::string> conversation_ids;
  std::unordered_set<std::string> thread_ids;
  for (const ordered_json& entry : *entries) {
    // Must come first: the lines below dereference the members it has checked.
    if (!entry_complete(entry, journey_id)) return fail(std::string(kCatalogEntryIncomplete));
    const std::string& conversation_id = json_member(entry, "conversationId")->get_ref<const std::string&>();
    const std::string& thread_id = json_member(entry, "threadId")->get_ref<const std::string&>();
    if (!conversation_ids.insert(conversation_id).second || !thread_ids.insert(thread_id).second) {
      return fail(std::string(kCatalogEntryIncomplete));
    }
    const ordered_json& generations = *json_member(*json_member(entry, "authority"), "generations");
    int ready_count = 0;
    uint64_t position = 0;
    for (const ordered_json& generation : generations) {
      bool ready = false;
      // Positions start at 1, so the generation numbers must run 1, 2, 3 in document order without
      // gaps.
      if (!generation_valid(generation, ++position, entry, journey_id, ready)) {
        return fail(std::string(kCatalogGenerationInvalid));
      }
      ready_count += ready;
    }
    // Two ready generations cannot get this far, since each would need the active number as its
    // position. What is caught here is none: with active 3 and two inactive generations numbered 1
    // and 2, the count is 0.
    if (ready_count != 1) return fail(std::string(kCatalogActiveGenerationInvalid));
  }
  return parsed;
}

Result<std::filesystem::path> desktop_conversation_catalog_path_at(const std::filesystem::path& state,
                                                                   std::string_view journey_id) {
  Result<std::string> id = sanitize_journey_id(journey_id);
  if (!id) return id.failure();
  // The path is built from the sanitized id, not from the argument.
  return state / kConversationSpacesFolder / *id / kCatalogFileName;
}

Result<std::filesystem::path> desktop_conversation_catalog_path(BoundHome& home, std::string_view journey_id) {
  // Checked here as well as in the call below, so that a bad id is reported before the state
  // folder is asked for.
  Result<std::string> id = sanitize_journey_id(journey_id);
  if (!id) return id.failure();
  const Result<std::filesystem::path>& state = home.state_dir();
  if (!state) return reworded(state.failure(), "Could not resolve app data directory: " + state.error());
  return desktop_conversation_catalog_path_at(*state, *id);
}

std::string serialize_desktop_conversation_catalog(const ordered_json& catalog) {
  return write_pretty(sorted_keys(catalog));
}

Status write_desktop_conversation_catalog_at(JourneyProjectionPersistenceState& stripes,
                                             const std::filesystem::path& path, const ordered_json& catalog) {
  const std::string bytes = serialize_desktop_conversation_catalog(catalog);
  // Measured on the bytes to be stored, indentation included; exactly kCatalogMaxBytes still
  // passes. A refused catalog uses up no sequence number.
  if (bytes.size() > kCatalogMaxBytes) return Error{std::string(kCatalogFull), ErrorKind::TooLarge};
  return write_durable_projection_at(path, bytes, stripes.next_sequence());
}

Status update_desktop_conversation_catalog_at(JourneyProjectionPersistenceState& stripes,
                                              const std::filesystem::path& path, std::string_view journey_id,
                                              const std::function<Status(ordered_json& catalog)>& change,
                                              std::string_view write_failure) {
  // The guard lives until the function returns. If it covered only the write, two updates could
  // read the same old document and the later write would drop the earlier one's edit.
  PoisonMutex::Guard stripe = stripes.stripe(journey_id, kCatalogStripeKey).lock();
  if (stripe.poisoned()) return fail(std::string(kCatalogMutationUnavailable));
  // If there is no file yet, `change` starts from the empty catalog.
  Result<ordered_json> catalog = load_desktop_conversation_catalog_at(path, journey_id);
  if (!catalog) return catalog.failure();
  // The edit is made on the copy in memory, so ending here leaves the file as it was.
  if (Status changed = change(*catalog); !changed) return changed;
  Status written = write_desktop_conversation_catalog_at(stripes, path, *catalog);
  if (written || written.failure().kind == ErrorKind::TooLarge) return written;
  // Only the text is replaced. Kind, system error and step are kept, so a caller can still tell
  // which step failed.
  return Error{std::string(write_failure), written.failure().kind, written.failure().os_error, written.failure().step};
}

}  // namespace quillmar
