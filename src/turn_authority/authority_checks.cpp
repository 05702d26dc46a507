/*
 * Decides whether a run may act by holding its authority against two stored records: the thread's
 * persisted authority and the staged projection of that thread's generation. The _at functions
 * take explicit folders and build on each other: shape and run id first, then thread and session
 * file, then, for a staged turn, the projection. The functions taking a BoundHome resolve the
 * folders and channel name and hand over. Both persisted checks read only the correlation and the
 * session file path, so they count on the shape check having tied the outer fields to the
 * correlation.
 */
#include "turn_authority/authority_checks.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "conversation_authority/thread_authority.h"
#include "conversation_projection/projection_documents.h"
#include "conversation_projection/projection_paths.h"
#include "pi_session_file/pi_session_file.h"
#include "runtime_channel/runtime_channel.h"
#include "runtime_channel/runtime_profile.h"
#include "support/files.h"
#include "support/json.h"
#include "support/utf8.h"

namespace quillmar {
namespace {

// An absent twin matches nothing, not even an empty string.
bool present_equal(const std::optional<std::string>& twin, std::string_view value) { return twin && *twin == value; }

// A member that is compared only when it is a string: then it must equal the
// present `twin`; otherwise `twin` must be absent.
bool string_or_absent_matches(const ordered_json* member, const std::optional<std::string>& twin) {
  // A null, a number or any other non-string member counts as absent, so it agrees only with an
  // absent twin. An empty string is still a string and needs a twin that is present and empty.
  if (member != nullptr && member->is_string()) return present_equal(twin, member->get_ref<const std::string&>());
  return !twin;
}

// The limit counts bytes, not characters, and a run id of exactly kRunIdMaxBytes passes.
Status validate_run_id_bound(const RunAuthority& authority) {
  if (authority.run_id.size() > kRunIdMaxBytes) return fail(std::string(kRunIdTooLong));
  return {};
}

// Owns what the _at checks receive by reference or view, so it has to stay alive until the check
// it is passed to returns.
struct Prelude {
  std::filesystem::path home_state;
  std::filesystem::path pi_sessions_root;
  std::string thread_channel;
};

// HOME, the per-home state folder and the runtime profile, in that order.
Result<Prelude> resolve_prelude(BoundHome& home) {
  // The order decides which sentence the caller sees when several of these steps would fail.
  Result<std::filesystem::path> sessions = pi_own_sessions_folder();
  if (!sessions) return sessions.failure();
  const Result<std::filesystem::path>& state = home.state_dir();
  if (!state) return reworded(state.failure(), "Could not resolve app data directory: " + state.error());
  Result<RuntimeChannelProfile> profile = RuntimeChannelProfile::active(home);
  if (!profile) return profile.failure();
  return Prelude{*state, std::move(*sessions), std::string(channel_record_name(profile->channel))};
}

}  // namespace

Status validate_persisted_control_plane_authority_at(const std::filesystem::path& home_state,
                                                     const std::filesystem::path& pi_sessions_root,
                                                     const RunAuthority& r, std::string_view thread_channel) {
  const TurnCorrelation& c = r.correlation;
  // Tested before the lookup because thread_id is dereferenced from there on, and this function
  // can be called without the shape check.
  if (!c.thread_id) return fail(std::string(kRunAuthorityNoThread));
  Result<ConversationThreadAuthority> found =
      load_conversation_thread_authority_at(home_state, c.journey_id, *c.thread_id);
  if (!found) return found.failure();
  const ConversationThreadAuthority& thread = *found;

  const ordered_json* channel = json_member(thread, "runtimeChannel");
  // A missing or non-string runtimeChannel reads as "user", so a thread without the member passes
  // for the "user" channel and is refused for "development".
  const std::string made_by = channel && channel->is_string() ? channel->get<std::string>() : "user";
  if (made_by != thread_channel) {
    return fail("This conversation belongs to another Quillmar build: it was made by the " + made_by +
                " build, and this is the " + std::string(thread_channel) + " build.");
  }

  std::optional<uint64_t> active = json_non_negative_integer(json_member(thread, "activeGeneration"));
  const ordered_json* generations = json_member(thread, "generations");
  // The lookup runs only on a non-empty array. A missing, mistyped or empty list ends in the same
  // failure as a generation that is not found.
  const ordered_json* entry = generations && generations->is_array() && !generations->empty()
                                  ? find_conversation_generation(*generations, active)
                                  : nullptr;
  if (entry == nullptr) return fail(std::string(kActiveGenerationMissing));
  const ordered_json* receipt = json_member(*entry, "activationReceipt");
  if (receipt == nullptr || !receipt->is_object()) return fail(std::string(kActivationReceiptMissing));

  // The entry was picked by the thread's own activeGeneration, not by the run's. A run of
  // generation 3 is therefore refused once the thread has moved on to 4, even if the entry for 3
  // is still listed. An absent active generation equals no number, so it fails here at the latest.
  // The thread id must also equal the harness conversation id.
  const bool matches =
      json_text_equals(thread, "journeyId", c.journey_id) && json_text_equals(thread, "threadId", *c.thread_id) &&
      *c.thread_id == c.harness_conversation_id && active == c.generation &&
      json_text_equals(*entry, "status", "ready") && json_text_equals(*entry, "piSessionId", c.pi_session_id) &&
      json_text_equals(*entry, "piSessionFile", r.pi_session_file) &&
      string_or_absent_matches(json_member(*entry, "solvanConversationId"), c.solvan_conversation_id) &&
      string_or_absent_matches(json_member(*receipt, "activatedAt"), c.activation_receipt_activated_at);
  if (!matches) return fail(std::string(kGenerationNoLongerActive));
  // Comes last, so the session file is examined only once the active generation's entry names the
  // same path and session id.
  return validate_pi_session_file_at(r.pi_session_file, c.pi_session_id, pi_sessions_root, home_state);
}

Status validate_persisted_turn_authority_at(const std::filesystem::path& home_state, const RunAuthority& r) {
  const TurnCorrelation& c = r.correlation;
  if (!c.thread_id) return fail(std::string(kRunAuthorityNoThread));
  // The path depends on the generation, so a run looks only at the projection of its own
  // generation.
  Result<std::filesystem::path> path =
      conversation_projection_path_at(home_state, c.journey_id, *c.thread_id, c.generation);
  if (!path) return path.failure();
  Result<std::string> text = read_bounded_file(*path, kProjectionMaxBytes);
  if (!text) return fail("Could not read staged turn authority: " + system_text(text.failure()));
  // Bad bytes are reported here together with the path, before the parser is given the text.
  if (!is_valid_utf8(*text))
    return fail("Could not read staged turn authority: " + path->string() + " is not valid UTF-8.");
  // The kept parse when the file holds the bytes last read or written.
  Result<std::shared_ptr<const ordered_json>> document = parsed_projection(*text);
  if (!document) return reworded(document.failure(), "Could not parse staged turn authority: " + document.error());

  // The pointers taken from here on point into the parsed document, which `document` keeps alive
  // until the function returns.
  const ordered_json* conversation = json_member(**document, "conversation");
  if (conversation == nullptr || !conversation->is_object()) return fail(std::string(kStagedConversationMissing));
  const ordered_json* live = json_member(*conversation, "liveIdentity");
  if (live == nullptr || !live->is_object()) return fail(std::string(kStagedLiveIdentityMissing));
  // The generation must be present as a non-negative integer to match, since an absent value never
  // equals a number. The two optional identifiers must agree in presence as well as in value.
  const bool matches =
      json_text_equals(*live, "journeyId", c.journey_id) &&
      json_text_equals(*live, "harnessConversationId", c.harness_conversation_id) &&
      json_text_equals(*live, "piSessionId", c.pi_session_id) &&
      json_text_equals(*live, "piSessionFile", r.pi_session_file) &&
      json_non_negative_integer(json_member(*live, "generation")) == c.generation &&
      string_or_absent_matches(json_member(*live, "activationReceiptActivatedAt"), c.activation_receipt_activated_at) &&
      string_or_absent_matches(json_member(*live, "solvanConversationId"), c.solvan_conversation_id);
  if (!matches) return fail(std::string(kStagedIdentityMismatch));

  const ordered_json* reconciliation = json_member(*conversation, "reconciliation");
  const ordered_json* turns = reconciliation ? json_member(*reconciliation, "turns") : nullptr;
  if (turns == nullptr || !turns->is_array()) return fail(std::string(kStagedTurnsMissing));
  // Both ids have to sit in the same turn: turns t1/r1 and t2/r2 do not admit a run claiming
  // t1/r2. An empty array is a valid list and ends in kStagedTurnMissing, not kStagedTurnsMissing.
  for (const ordered_json& turn : *turns) {
    if (json_text_equals(turn, "turnId", c.turn_id) && json_text_equals(turn, "runId", c.run_id)) return {};
  }
  return fail(std::string(kStagedTurnMissing));
}

Status validate_pre_admission_run_authority_at(const std::filesystem::path& home_state,
                                               const std::filesystem::path& pi_sessions_root,
                                               const RunAuthority& authority, std::string_view thread_channel) {
  // The two tests in memory come before any file is read, and the shape check must pass first
  // because the persisted check never looks at the outer copies of the ids.
  if (Status shape = validate_run_authority_shape(authority); !shape) return shape;
  if (Status bound = validate_run_id_bound(authority); !bound) return bound;
  return validate_persisted_control_plane_authority_at(home_state, pi_sessions_root, authority, thread_channel);
}

Status validate_run_authority_at(const std::filesystem::path& home_state, const std::filesystem::path& pi_sessions_root,
                                 const RunAuthority& authority, std::string_view thread_channel) {
  // A turn that is not yet in the projection passes this step and fails the next one, so such a
  // turn needs the pre-admission check instead.
  if (Status admitted =
          validate_pre_admission_run_authority_at(home_state, pi_sessions_root, authority, thread_channel);
      !admitted) {
    return admitted;
  }
  return validate_persisted_turn_authority_at(home_state, authority);
}

Status validate_pre_admission_run_authority(BoundHome& home, const RunAuthority& authority) {
  Result<Prelude> prelude = resolve_prelude(home);
  // When resolution fails, the authority is not examined at all, so a malformed one is reported
  // only after the folders and profile resolve.
  if (!prelude) return prelude.failure();
  return validate_pre_admission_run_authority_at(prelude->home_state, prelude->pi_sessions_root, authority,
                                                 prelude->thread_channel);
}

Status validate_run_authority(BoundHome& home, const RunAuthority& authority) {
  Result<Prelude> prelude = resolve_prelude(home);
  if (!prelude) return prelude.failure();
  return validate_run_authority_at(prelude->home_state, prelude->pi_sessions_root, authority, prelude->thread_channel);
}

}  // namespace quillmar
