/*
 * Checks, stores, reads back and applies the JSON records of a conversation creation, reset or
 * deletion that is still under way. A record is validated and then written beside the catalog,
 * numbered from the sequence in the shared persistence state. Reading only parses, so the
 * functions that act on a creation or reset record run its validator again before they use a
 * member. A finished creation becomes a new catalog entry, and a finished reset switches the
 * generation inside a catalog held in memory; saving that catalog is left to the caller. Removing
 * a record tolerates a file that is already gone, so it can be repeated.
 */
#include "desktop_conversations/pending_records.h"

#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <unordered_set>

#include "conversation_authority/catalog.h"
#include "desktop_conversations/solvan_conversations.h"
#include "journey_ids/journey_ids.h"
#include "journey_persistence/durable_write.h"
#include "pi_session_file/pi_session_file.h"
#include "support/files.h"
#include "support/time.h"
#include "support/utf8.h"

namespace quillmar {
namespace {

// Takes a possibly null pointer so that json_member results can be passed straight in: a missing
// member then fails the rule instead of being dereferenced. The other small checks below work the
// same way.
bool is_session_id(const ordered_json* v) {
  return v != nullptr && v->is_string() && is_plain_id(v->get_ref<const std::string&>());
}

// A text of 1 to 160 Unicode scalar values.
bool is_bounded_text(const ordered_json* v) {
  if (v == nullptr || !v->is_string()) return false;
  // The length is counted in characters, not bytes, so a title of 160 two-byte letters (320 bytes)
  // still fits. The lower bound refuses the empty text.
  const size_t length = utf8_length(v->get_ref<const std::string&>());
  return length >= 1 && length <= kConversationTitleMaxChars;
}

bool is_rfc3339(const ordered_json* v) {
  return v != nullptr && v->is_string() && parse_rfc3339(v->get_ref<const std::string&>()).ok();
}

bool is_channel(const ordered_json* v) { return json_text_is(v, "development") || json_text_is(v, "user"); }

bool is_non_empty_text(const ordered_json* v) {
  return v != nullptr && v->is_string() && !v->get_ref<const std::string&>().empty();
}

// Answers a reference into `record`, or to one shared null when the member is missing, so `record`
// must outlive the use of the result. Meant for optional members such as `sourceConversationId`,
// which the catalog entry then shows as an explicit null.
const ordered_json& member_or_null(const ordered_json& record, std::string_view key) {
  static const ordered_json kNull = nullptr;
  const ordered_json* found = json_member(record, key);
  return found != nullptr ? *found : kNull;
}

// Members compared as JSON values; two missing members are equal.
bool same_member(const ordered_json& a, const ordered_json& b, std::string_view key) {
  const ordered_json* x = json_member(a, key);
  const ordered_json* y = json_member(b, key);
  // With at least one pointer null, comparing the pointers is true only when both are; a member
  // present on one side only counts as different.
  if (x == nullptr || y == nullptr) return x == y;
  return json_values_equal(*x, *y);
}

// The three record files differ only in `name`. Deriving the folder from the catalog's own path
// keeps them beside it wherever the Journey's catalog lies.
Result<std::filesystem::path> sibling_of_catalog(BoundHome& home, std::string_view journey_id, const char* name) {
  Result<std::filesystem::path> catalog = desktop_conversation_catalog_path(home, journey_id);
  if (!catalog) return catalog.failure();
  if (!catalog->has_parent_path()) return fail(std::string(kCatalogHasNoParent));
  return catalog->parent_path() / name;
}

// The sentences for the two ways a write can fail. Callers fill this by position and both members
// have the same type, so swapped texts would still compile.
struct RecordWriteTexts {
  std::string_view uncreatable;
  std::string_view write_failed;
};

// The one write path of all three record kinds. It does not validate; each public writer must do
// that first. On failure the low-level message is replaced by the record kind's own sentence,
// while kind, system error number and step are kept for the caller to branch on.
Status write_record(const std::filesystem::path& path, const ordered_json& record,
                    JourneyProjectionPersistenceState& stripes, const RecordWriteTexts& texts) {
  if (path.has_parent_path()) {
    if (Status made = create_folder(path.parent_path(), 0777); !made) {
      return Error{std::string(texts.uncreatable), made.failure().kind, made.failure().os_error, made.failure().step};
    }
  }
  // Drawn only after the folder exists, so a failed folder creation uses up no sequence number.
  const uint64_t number = stripes.next_sequence();
  Status written = write_durable_projection_at(path, serialize_pending_record(record), number);
  if (!written) {
    return Error{std::string(texts.write_failed), written.failure().kind, written.failure().os_error,
                 written.failure().step};
  }
  return {};
}

// Source and limit go together. With a text source the limit must be a whole number from 10 to
// 100: 10 and 100 pass, 9 and 101 fail, and so does a missing limit. Without a text source, a
// limit that reads as a non-negative integer is refused, 0 included. The form of the source id is
// not judged here.
bool source_pair_holds(const ordered_json& record) {
  const ordered_json* source = json_member(record, "sourceConversationId");
  const std::optional<uint64_t> limit = json_non_negative_integer(json_member(record, "sourceMessageLimit"));
  if (source != nullptr && source->is_string()) return limit && *limit >= 10 && *limit <= 100;
  return !limit;
}

}  // namespace

// Sorting first makes the stored bytes independent of the order in which the caller filled in the
// members.
std::string serialize_pending_record(const ordered_json& record) { return write_pretty(sorted_keys(record)); }

Result<std::filesystem::path> desktop_conversation_creation_path(BoundHome& home, std::string_view journey_id) {
  return sibling_of_catalog(home, journey_id, kPendingCreationFileName);
}

Result<std::filesystem::path> desktop_conversation_reset_path(BoundHome& home, std::string_view journey_id) {
  return sibling_of_catalog(home, journey_id, kPendingResetFileName);
}

Result<std::filesystem::path> desktop_conversation_deletion_path(BoundHome& home, std::string_view journey_id) {
  return sibling_of_catalog(home, journey_id, kPendingDeletionFileName);
}

// --- Creation ---------------------------------------------------------------

Status validate_desktop_conversation_creation(const ordered_json& record, std::string_view journey_id) {
  const ordered_json* phase = json_member(record, "phase");
  const bool provisioned = json_text_is(phase, "provisioned");
  // Both phases share these rules; "provisioned" adds the three members that describe the finished
  // session and conversation. Whether `piSessionId` equals `requestedPiSessionId` is not judged
  // here but by creation_provisioned, when the record is used. The checks stop at the first
  // failure, and all of them give the same sentence.
  const bool valid =
      json_text_equals(record, "schemaVersion", "1.0.0") &&
      json_text_equals(record, "kind", "desktop_conversation_creation") &&
      json_text_equals(record, "journeyId", journey_id) && (provisioned || json_text_is(phase, "reserved")) &&
      source_pair_holds(record) && is_bounded_text(json_member(record, "title")) &&
      is_bounded_text(json_member(record, "journeyName")) && is_rfc3339(json_member(record, "createdAt")) &&
      is_channel(json_member(record, "runtimeChannel")) && is_session_id(json_member(record, "conversationId")) &&
      is_session_id(json_member(record, "threadId")) && is_session_id(json_member(record, "requestedPiSessionId")) &&
      is_bounded_text(json_member(record, "piSessionName")) && is_bounded_text(json_member(record, "solvanName")) &&
      (!provisioned || (is_session_id(json_member(record, "piSessionId")) &&
                        is_session_id(json_member(record, "solvanConversationId")) &&
                        is_non_empty_text(json_member(record, "piSessionFile"))));
  if (!valid) return fail(std::string(kCreationAuthorityInvalid));
  // source_pair_holds only saw that the source is a text, so its form is checked here. Only
  // success matters: the sanitized id is dropped and the record keeps its text as received.
  if (const std::string* source = json_text_member(record, "sourceConversationId")) {
    if (Result<std::string> id = sanitize_session_id(*source); !id) return id.failure();
  }
  return {};
}

Status write_desktop_conversation_creation(const std::filesystem::path& path, const ordered_json& record,
                                           std::string_view journey_id, JourneyProjectionPersistenceState& stripes) {
  // An invalid record returns before the folder is created or a sequence number is drawn, so it
  // leaves nothing behind on disk.
  if (Status valid = validate_desktop_conversation_creation(record, journey_id); !valid) return valid;
  return write_record(path, record, stripes, {kCreationStorageUncreatable, kCreationWriteFailed});
}

namespace {

// Phase "provisioned" with the recorded session equal to the requested one.
bool creation_provisioned(const ordered_json& record) {
  // In phase "reserved" the validator does not require `piSessionId`, hence the null checks before
  // the two values are compared.
  const ordered_json* session = json_member(record, "piSessionId");
  const ordered_json* requested = json_member(record, "requestedPiSessionId");
  return json_text_equals(record, "phase", "provisioned") && session != nullptr && requested != nullptr &&
         json_values_equal(*session, *requested);
}

}  // namespace

Status validate_provisioned_desktop_conversation_creation(solvan_host_bridge::HostAccess host,
                                                          const ordered_json& record, std::string_view journey_id) {
  if (Status valid = validate_desktop_conversation_creation(record, journey_id); !valid) return valid;
  if (!creation_provisioned(record)) return fail(std::string(kCreationNotProvisioned));
  // These dereferences, and the one for `solvanConversationId` below, rely on the two checks
  // above: a valid record in phase "provisioned" has all three members as texts. Moving them
  // further up could dereference null for a reserved record.
  const std::string& file = *json_text_member(record, "piSessionFile");
  const std::string& session = *json_text_member(record, "piSessionId");
  if (Status accepted = validate_pi_session_file(host.home, file, session); !accepted) return accepted;
  // The file check comes first, so the host is not asked about a record whose session file was
  // refused. The host's answer itself is dropped; only the success of "inspect" counts.
  Result<ordered_json> inspected = run_solvan_conversation_catalog(
      host, "inspect", journey_id, {"--conversation-id", *json_text_member(record, "solvanConversationId")});
  if (!inspected) return inspected.failure();
  return {};
}

Result<ordered_json> desktop_conversation_entry_from_creation(const ordered_json& record, std::string_view journey_id) {
  if (Status valid = validate_desktop_conversation_creation(record, journey_id); !valid) return valid.failure();
  if (!creation_provisioned(record)) return fail(std::string(kCreationNotProvisioned));
  // One recorded time serves for activation, creation and update, and no clock is read. Building
  // the entry again from the same record therefore gives the same entry.
  const ordered_json& created_at = member_or_null(record, "createdAt");
  // An ordered_json object keeps its members in the order they are written, and nothing sorts this
  // result afterwards. New members here and in the objects below must be put in their alphabetical
  // place by hand to keep the keys ascending.
  const ordered_json receipt = {{"activatedAt", created_at},
                                {"commandAuthority", "installed"},
                                {"generation", 1},
                                {"journeyId", journey_id},
                                {"mode", "solvan"},
                                {"piSessionId", member_or_null(record, "piSessionId")},
                                {"runtimeChannel", member_or_null(record, "runtimeChannel")},
                                {"schemaVersion", "1.0.0"},
                                {"solvanConversationId", member_or_null(record, "solvanConversationId")},
                                {"threadId", member_or_null(record, "threadId")}};
  const ordered_json generation = {{"activatedAt", created_at},
                                   {"activationReceipt", receipt},
                                   {"createdAt", created_at},
                                   {"generation", 1},
                                   {"piSessionFile", member_or_null(record, "piSessionFile")},
                                   {"piSessionId", member_or_null(record, "piSessionId")},
                                   {"solvanConversationId", member_or_null(record, "solvanConversationId")},
                                   {"status", "ready"}};
  // array() makes the one-element list explicit; bare braces around a single JSON value can be
  // taken as a copy of that value instead of a list.
  const ordered_json authority = {{"activeGeneration", 1},
                                  {"generations", ordered_json::array({generation})},
                                  {"runtimeChannel", member_or_null(record, "runtimeChannel")}};
  return ordered_json{{"authority", authority},
                      {"availability", "ready"},
                      {"conversationId", member_or_null(record, "conversationId")},
                      {"journeyId", journey_id},
                      {"kind", "desktop_conversation"},
                      {"messageCount", 0},
                      {"schemaVersion", "1.0.0"},
                      {"sourceConversationId", member_or_null(record, "sourceConversationId")},
                      {"sourceMessageLimit", member_or_null(record, "sourceMessageLimit")},
                      {"threadId", member_or_null(record, "threadId")},
                      {"title", member_or_null(record, "title")},
                      {"updatedAt", created_at}};
}

// --- Reset ------------------------------------------------------------------

Status validate_desktop_conversation_reset(const ordered_json& record, std::string_view journey_id) {
  const ordered_json* phase = json_member(record, "phase");
  const bool provisioned = json_text_is(phase, "provisioned");
  // A missing or unreadable prior generation becomes 0, which the rules below refuse because
  // generations count from 1.
  const uint64_t prior = json_non_negative_integer(json_member(record, "priorGeneration")).value_or(0);
  const std::optional<uint64_t> next = json_non_negative_integer(json_member(record, "nextGeneration"));
  // The next generation must follow the prior one directly: prior 3 needs next 4. The largest
  // 64-bit value is refused before the addition, since prior + 1 would wrap to 0. A missing
  // `nextGeneration` is an empty optional and equals no number.
  const bool valid =
      json_text_equals(record, "schemaVersion", "1.0.0") &&
      json_text_equals(record, "kind", "desktop_conversation_reset") &&
      json_text_equals(record, "journeyId", journey_id) && (provisioned || json_text_is(phase, "reserved")) &&
      prior != 0 && prior != std::numeric_limits<uint64_t>::max() && next == prior + 1 &&
      is_rfc3339(json_member(record, "activatedAt")) && is_channel(json_member(record, "runtimeChannel")) &&
      is_session_id(json_member(record, "conversationId")) && is_session_id(json_member(record, "threadId")) &&
      is_session_id(json_member(record, "requestedPiSessionId")) &&
      is_bounded_text(json_member(record, "piSessionName")) && is_bounded_text(json_member(record, "solvanName")) &&
      (!provisioned || (is_session_id(json_member(record, "piSessionId")) &&
                        is_session_id(json_member(record, "solvanConversationId")) &&
                        is_non_empty_text(json_member(record, "piSessionFile"))));
  if (!valid) return fail(std::string(kResetAuthorityInvalid));
  return {};
}

Status write_desktop_conversation_reset(const std::filesystem::path& path, const ordered_json& record,
                                        std::string_view journey_id, JourneyProjectionPersistenceState& stripes) {
  if (Status valid = validate_desktop_conversation_reset(record, journey_id); !valid) return valid;
  return write_record(path, record, stripes, {kResetStorageUncreatable, kResetWriteFailed});
}

Result<ordered_json> apply_desktop_conversation_reset(ordered_json& catalog, const ordered_json& record,
                                                      std::string_view journey_id) {
  if (Status valid = validate_desktop_conversation_reset(record, journey_id); !valid) return valid.failure();
  // The phase must be tested first. A reserved record may lack `piSessionId`, and operator[] on a
  // const JSON object has undefined behaviour for a missing key; the short circuit keeps that
  // lookup from running.
  if (!json_text_equals(record, "phase", "provisioned") ||
      !json_values_equal(record["piSessionId"], record["requestedPiSessionId"])) {
    return fail(std::string(kResetNotProvisioned));
  }
  const std::string& conversation_id = *json_text_member(record, "conversationId");
  const std::string& thread_id = *json_text_member(record, "threadId");
  const std::string& activated_at = *json_text_member(record, "activatedAt");
  // Validation has shown this to be a number from 1 up to one below the 64-bit maximum, so the
  // dereference holds and the sum below cannot wrap.
  const uint64_t prior = *json_non_negative_integer(json_member(record, "priorGeneration"));
  const uint64_t next = prior + 1;

  ordered_json* entry = nullptr;
  // The contains test also protects the catalog: operator[] on a non-const object inserts a null
  // for a missing key, which would change the catalog on a path that then fails.
  if (catalog.is_object() && catalog.contains("entries") && catalog["entries"].is_array()) {
    for (ordered_json& candidate : catalog["entries"]) {
      // All three ids must match, so an entry with the right conversation but another thread or
      // Journey is passed over. The first match is taken.
      if (json_text_equals(candidate, "conversationId", conversation_id) &&
          json_text_equals(candidate, "threadId", thread_id) && json_text_equals(candidate, "journeyId", journey_id)) {
        entry = &candidate;
        break;
      }
    }
  }
  if (entry == nullptr) return fail(std::string(kResetTargetUnavailable));
  // Tested before the lookup below for the same reason: (*entry) is not const, and operator[]
  // would add an empty `authority`.
  if (!entry->contains("authority")) return fail(std::string(kResetTargetNoAuthority));
  const ordered_json& authority = (*entry)["authority"];
  // This also stops a second application of the same record. With prior 1, the first run sets
  // `activeGeneration` to 2; a second run finds 2 instead of 1 and fails as stale. A missing
  // number counts as stale too.
  if (!same_member(authority, record, "runtimeChannel") ||
      json_non_negative_integer(json_member(authority, "activeGeneration")) != prior) {
    return fail(std::string(kResetTargetStale));
  }
  const ordered_json* generations = json_member(authority, "generations");
  if (generations == nullptr || !generations->is_array()) return fail(std::string(kResetHistoryUnavailable));
  // Generations are kept without gaps, so with prior 3 there must be exactly three. The second
  // test leaves room for the one appended below: a history already at kThreadMaxGenerations is
  // refused.
  if (generations->size() != prior || generations->size() > kThreadMaxGenerations - 1) {
    return fail(std::string(kResetHistoryInvalid));
  }
  // The list's size serves as the mark for "not found". The prior generation is looked up by its
  // number and not at position prior - 1, because so far only the count is known to be right, not
  // the numbering.
  size_t prior_index = generations->size();
  for (size_t i = 0; i < generations->size(); ++i) {
    if (json_non_negative_integer(json_member((*generations)[i], "generation")) == prior) {
      prior_index = i;
      break;
    }
  }
  // The index is tested first so that the "not found" mark never reaches the array access. Only a
  // generation still "ready" may be closed.
  if (prior_index == generations->size() || !json_text_equals((*generations)[prior_index], "status", "ready")) {
    return fail(std::string(kResetPriorUnavailable));
  }

  // Every check passed: change the entry in place.
  ordered_json& changed = (*entry)["authority"];
  // This reference points into the array that push_back grows below. Growing may move the
  // elements, so the old generation must be finished before the new one is appended.
  ordered_json& closing = changed["generations"][prior_index];
  closing["status"] = "inactive";
  closing["closedAt"] = activated_at;
  const ordered_json receipt = {{"activatedAt", activated_at},
                                {"commandAuthority", "installed"},
                                {"generation", next},
                                {"journeyId", journey_id},
                                {"mode", "solvan"},
                                {"piSessionId", record["piSessionId"]},
                                {"runtimeChannel", record["runtimeChannel"]},
                                {"schemaVersion", "1.0.0"},
                                {"solvanConversationId", record["solvanConversationId"]},
                                {"threadId", thread_id}};
  // The new generation opens at the same time at which the old one closed, so the history has no
  // gap between them.
  changed["generations"].push_back(ordered_json{{"activatedAt", activated_at},
                                                {"activationReceipt", receipt},
                                                {"createdAt", activated_at},
                                                {"generation", next},
                                                {"piSessionFile", record["piSessionFile"]},
                                                {"piSessionId", record["piSessionId"]},
                                                {"solvanConversationId", record["solvanConversationId"]},
                                                {"status", "ready"}});
  // `changed` must not be used after this line. ordered_json stores an object's members in a
  // vector, so adding `updatedAt` or `messageCount` to an entry that lacks them may move
  // `authority` and leave the reference dangling.
  changed["activeGeneration"] = next;
  (*entry)["updatedAt"] = activated_at;
  (*entry)["messageCount"] = 0;
  // Only the answered copy is sorted. In the catalog, members that were new, such as `closedAt`,
  // stay at the end of their object until something sorts it.
  return sorted_keys(*entry);
}

// --- Deletion ---------------------------------------------------------------

Status validate_desktop_conversation_deletion(const ordered_json& record, std::string_view journey_id) {
  // Judged in three layers with a sentence each: the record's own header, then the conversation it
  // targets, then that conversation's generations. Both phases must meet the same rules.
  const ordered_json* phase = json_member(record, "phase");
  if (!json_text_equals(record, "schemaVersion", "1.0.0") ||
      !json_text_equals(record, "kind", "desktop_conversation_deletion") ||
      !json_text_equals(record, "journeyId", journey_id) ||
      !(json_text_is(phase, "reserved") || json_text_is(phase, "solvan_deleted"))) {
    return fail(std::string(kDeletionAuthorityInvalid));
  }
  // The record carries the target's entry within itself, so it can be checked here without
  // consulting the catalog.
  const ordered_json* entry = json_member(record, "entry");
  const ordered_json* authority = entry != nullptr ? json_member(*entry, "authority") : nullptr;
  if (entry == nullptr || !json_text_equals(*entry, "kind", "desktop_conversation") ||
      !json_text_equals(*entry, "journeyId", journey_id) || !is_session_id(json_member(*entry, "conversationId")) ||
      !is_session_id(json_member(*entry, "threadId")) || authority == nullptr ||
      !is_channel(json_member(*authority, "runtimeChannel"))) {
    return fail(std::string(kDeletionTargetInvalid));
  }
  const ordered_json* generations = json_member(*authority, "generations");
  if (generations == nullptr || !generations->is_array() || generations->empty() ||
      generations->size() > kThreadMaxGenerations) {
    return fail(std::string(kDeletionGenerationsInvalid));
  }
  // Collect the ids seen so far; a session or conversation that appears in two generations makes
  // the record invalid.
  std::unordered_set<std::string> sessions;
  std::unordered_set<std::string> conversations;
  // Numbers must run 1, 2, 3 in list order. A list numbered 1, 3 fails at its second element,
  // where 2 is expected.
  uint64_t expected = 1;
  for (const ordered_json& generation : *generations) {
    const ordered_json* session = json_member(generation, "piSessionId");
    const ordered_json* conversation = json_member(generation, "solvanConversationId");
    // The order of the tests matters. `expected` advances in the first operand, so it moves once
    // per generation, and the session id checks come before get<std::string>(), which throws on a
    // value that is not a text. insert() reports false in `second` when the id is already in the
    // set.
    if (json_non_negative_integer(json_member(generation, "generation")) != expected++ || !is_session_id(session) ||
        !is_session_id(conversation) || !is_non_empty_text(json_member(generation, "piSessionFile")) ||
        !sessions.insert(session->get<std::string>()).second ||
        !conversations.insert(conversation->get<std::string>()).second) {
      return fail(std::string(kDeletionGenerationsInvalid));
    }
  }
  return {};
}

Status write_desktop_conversation_deletion(const std::filesystem::path& path, const ordered_json& record,
                                           std::string_view journey_id, JourneyProjectionPersistenceState& stripes) {
  // The validator accepts either phase, so this same call serves the first write and the later one
  // that replaces it with the next phase.
  if (Status valid = validate_desktop_conversation_deletion(record, journey_id); !valid) return valid;
  return write_record(path, record, stripes, {kDeletionStorageUncreatable, kDeletionWriteFailed});
}

// --- Reading ----------------------------------------------------------------

Result<std::optional<ordered_json>> read_pending_record(const std::filesystem::path& path, uint64_t max_bytes,
                                                        const PendingRecordTexts& texts) {
  struct stat st;
  // lstat looks at the entry itself, so a link whose target is missing still counts as present and
  // is not mistaken for "no pending operation".
  if (::lstat(path.c_str(), &st) != 0) {
    // Absence is a success with an empty optional, and a missing parent folder gives the same
    // answer. Callers must test both the Result and the optional inside it.
    if (errno == ENOENT) return std::optional<ordered_json>();
    return Error{std::string(texts.inspect), ErrorKind::Io, errno, FileStep::Inspect};
  }
  Result<std::string> text = read_bounded_file(path, max_bytes);
  if (!text) {
    const Error& why = text.failure();
    // The file can disappear between the lstat above and this read; that is treated as absence as
    // well, not as a failed read.
    if (why.kind == ErrorKind::NotFound) return std::optional<ordered_json>();
    if (why.kind == ErrorKind::TooLarge || why.kind == ErrorKind::NotRegularFile) {
      return Error{std::string(texts.storage), why.kind, why.os_error, why.step};
    }
    return Error{std::string(texts.read), why.kind, why.os_error, why.step};
  }
  // Only the fixed sentence is passed on; the parser's own message is dropped.
  Result<ordered_json> parsed = parse_strict_json(*text);
  if (!parsed) return fail(std::string(texts.malformed));
  // The value may be any JSON, not necessarily an object of the expected kind. The matching
  // validator has to run before its members are relied on.
  return std::optional<ordered_json>(std::move(*parsed));
}

Status remove_pending_record(const std::filesystem::path& path) {
  // A file that is already gone does not end the call early. The folder is still flushed, so
  // repeating a removal whose flush failed can make it durable.
  if (Status removed = remove_file(path); !removed && removed.failure().os_error != ENOENT) return removed;
  return fsync_folder(folder_of(path));
}

}  // namespace quillmar
