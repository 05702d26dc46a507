/*
 * Finds the authority record of a conversation thread and checks that a requested Pi session is
 * the one its active generation names. The lookup asks the Journey's own thread document first and
 * falls back to the Journey's catalog, whose entry it reshapes into a thread-like object. Both
 * session checks go through the same steps: ids, session file, lookup, runtime channel, then the
 * exact comparison with the active generation. The first failure ends the check, so the order of
 * the steps decides which message a caller sees.
 */
#include "conversation_authority/thread_authority.h"

#include <string>

#include "conversation_authority/catalog.h"
#include "home_state/home_state.h"
#include "journey_ids/journey_ids.h"
#include "journey_thread/journey_thread.h"
#include "pi_session_file/pi_session_file.h"
#include "runtime_channel/runtime_profile.h"
#include "support/json.h"

namespace quillmar {
namespace {

// Reports the first bad id in the order journey, thread, Pi session. The sanitized strings are
// dropped: this is a pass-or-fail test, and callers go on with the ids as they were passed.
Status validate_ids(std::string_view journey_id, std::string_view thread_id, std::string_view pi_session_id) {
  if (Result<std::string> id = sanitize_journey_id(journey_id); !id) return id.failure();
  if (Result<std::string> id = sanitize_session_id(thread_id); !id) return id.failure();
  if (Result<std::string> id = sanitize_session_id(pi_session_id); !id) return id.failure();
  return {};
}

// The session check after the runtime channel: the active record matches the
// request exactly.
Status match_active_generation(const ConversationThreadAuthority& authority, std::string_view journey_id,
                               std::string_view thread_id, uint64_t generation, std::string_view pi_session_id,
                               std::string_view session_file) {
  const ordered_json* generations = json_member(authority, "generations");
  std::optional<uint64_t> active = json_non_negative_integer(json_member(authority, "activeGeneration"));
  // With no readable activeGeneration, `active` is empty and can still find an entry whose own
  // number is unreadable. The comparison below then refuses it, because an empty optional never
  // equals `generation`.
  const ordered_json* record = generations ? find_conversation_generation(*generations, active) : nullptr;
  if (record == nullptr) return fail(std::string(kActiveGenerationMissing));
  // An active generation that exists but is not the requested one is a mismatch, not a missing
  // generation. With activeGeneration 3 and a request for 2, record 3 is found above and `active
  // != generation` fails the check here.
  if (!json_text_equals(authority, "journeyId", journey_id) || !json_text_equals(authority, "threadId", thread_id) ||
      active != generation || !json_text_equals(*record, "status", "ready") ||
      !json_text_equals(*record, "piSessionId", pi_session_id) ||
      !json_text_equals(*record, "piSessionFile", session_file)) {
    return fail(std::string(kSessionInspectionMismatch));
  }
  return {};
}

}  // namespace

// The pointer returned leads into `generations`, so it is valid only while that array lives
// unchanged. Where several entries carry the same number, the earliest wins.
const ordered_json* find_conversation_generation(const ordered_json& generations, std::optional<uint64_t> number) {
  if (!generations.is_array()) return nullptr;
  for (const ordered_json& entry : generations) {
    if (json_non_negative_integer(json_member(entry, "generation")) == number) return &entry;
  }
  return nullptr;
}

Result<ConversationThreadAuthority> load_conversation_thread_authority_at(const std::filesystem::path& home_state,
                                                                          std::string_view journey_id,
                                                                          std::string_view thread_id) {
  // Both ids are checked before either path is built, since the journey id goes into the paths of
  // the document and the catalog.
  if (Result<std::string> id = sanitize_journey_id(journey_id); !id) return id.failure();
  if (Result<std::string> id = sanitize_session_id(thread_id); !id) return id.failure();
  Result<std::filesystem::path> document_path = journey_thread_path_at(home_state, journey_id);
  if (!document_path) return document_path.failure();

  // The Journey's own thread; a document that is missing, unreadable,
  // malformed or about another thread sends the lookup on to the catalog.
  if (Result<ordered_json> document = read_journey_thread_document(*document_path); document) {
    const ordered_json& thread = journey_thread_authority(*document);
    // Both ids have to match, because the document holds one thread while the caller may be asking
    // for another thread of the same Journey. The return copies the object out, as `thread` refers
    // into `document`, which ends with this block.
    if (json_text_equals(thread, "journeyId", journey_id) && json_text_equals(thread, "threadId", thread_id)) {
      return thread;
    }
  }

  Result<std::filesystem::path> catalog_path = desktop_conversation_catalog_path_at(home_state, journey_id);
  if (!catalog_path) return catalog_path.failure();
  // From here on failures are returned to the caller. Unlike the thread document, the catalog has
  // no further source behind it.
  Result<ordered_json> catalog = load_desktop_conversation_catalog_at(*catalog_path, journey_id);
  if (!catalog) return catalog.failure();
  // Points into `catalog`, which therefore has to stay alive and unmodified until the result is
  // built.
  const ordered_json* entry = nullptr;
  if (const ordered_json* entries = json_member(*catalog, "entries"); entries && entries->is_array()) {
    for (const ordered_json& candidate : *entries) {
      if (json_text_equals(candidate, "threadId", thread_id) && json_text_equals(candidate, "journeyId", journey_id)) {
        entry = &candidate;
        break;
      }
    }
  }
  if (entry == nullptr) return fail(std::string(kChildThreadMissing));
  const ordered_json* authority = json_member(*entry, "authority");
  if (authority == nullptr) return fail(std::string(kChildThreadIncomplete));
  // A catalog authority needs a readable activeGeneration and an array of generations, each with
  // its own message. A thread document is returned above without these two checks, so
  // match_active_generation has to cope with their absence.
  std::optional<uint64_t> active = json_non_negative_integer(json_member(*authority, "activeGeneration"));
  if (!active) return fail(std::string(kChildGenerationMissing));
  const ordered_json* generations = json_member(*authority, "generations");
  if (generations == nullptr || !generations->is_array()) return fail(std::string(kChildGenerationHistoryMissing));

  const ordered_json* channel = json_member(*authority, "runtimeChannel");
  // The thread's creation time is taken from its first generation. The empty test comes first
  // because front() on an empty array is undefined; an empty history passes the checks above and
  // gives a null createdAt.
  const ordered_json* created_at = generations->empty() ? nullptr : json_member(generations->front(), "createdAt");
  ConversationThreadAuthority built = ordered_json::object();
  built["schemaVersion"] = "1.0.0";
  built["threadId"] = thread_id;
  built["journeyId"] = journey_id;
  // An absent channel or creation time is written as null instead of being left out, so an object
  // built here has the same seven keys whatever the entry lacked.
  built["runtimeChannel"] = channel ? *channel : ordered_json(nullptr);
  built["createdAt"] = created_at ? *created_at : ordered_json(nullptr);
  built["activeGeneration"] = *active;
  built["generations"] = *generations;
  return built;
}

Status validate_conversation_session_authority(BoundHome& home, std::string_view journey_id, std::string_view thread_id,
                                               uint64_t generation, std::string_view pi_session_id,
                                               std::string_view session_file) {
  if (Status ids = validate_ids(journey_id, thread_id, pi_session_id); !ids) return ids;
  // The session file is checked before any thread record is read, so a refused file is reported
  // even when the thread does not exist.
  if (Status file = validate_pi_session_file(home, session_file, pi_session_id); !file) return file;
  const Result<std::filesystem::path>& state = home.state_dir();
  if (!state) return reworded(state.failure(), "Could not resolve app data directory: " + state.error());
  Result<ConversationThreadAuthority> authority = load_conversation_thread_authority_at(*state, journey_id, thread_id);
  if (!authority) return authority.failure();
  // Runs before the generation comparison, so a record that fails the channel check reports that
  // failure and not a session mismatch.
  if (Status channel = validate_thread_runtime_channel(home, *authority); !channel) return channel;
  return match_active_generation(*authority, journey_id, thread_id, generation, pi_session_id, session_file);
}

Status validate_conversation_session_authority_at(const std::filesystem::path& home_state,
                                                  const std::filesystem::path& pi_sessions_root, RuntimeChannel channel,
                                                  std::string_view journey_id, std::string_view thread_id,
                                                  uint64_t generation, std::string_view pi_session_id,
                                                  std::string_view session_file) {
  // Keeps the same order of steps as the BoundHome form, so both report the same kind of failure
  // first. A step added to one belongs in the other too.
  if (Status ids = validate_ids(journey_id, thread_id, pi_session_id); !ids) return ids;
  if (Status file = validate_pi_session_file_at(session_file, pi_session_id, pi_sessions_root, home_state); !file) {
    return file;
  }
  Result<ConversationThreadAuthority> authority =
      load_conversation_thread_authority_at(home_state, journey_id, thread_id);
  if (!authority) return authority.failure();
  if (Status matches = validate_record_runtime_channel(channel, *authority); !matches) return matches;
  return match_active_generation(*authority, journey_id, thread_id, generation, pi_session_id, session_file);
}

}  // namespace quillmar
