/*
 * Turns a finished turn's journal record and its Pi session into an append item, and decides
 * whether items and records describe the same turn. pi_backed_enqueue_item runs the whole path: it
 * copies the record out of the journal under the Journey's stripe, loads the session, builds the
 * item, compares it with the page's item and checks its generation authority. The page's item
 * serves purely as a claim to compare; what comes back is the rebuilt one. Each stage stops at its
 * first failure and passes on that stage's code.
 */
#include "solvan_append_outbox/pi_backed_items.h"

#include <optional>
#include <string>
#include <vector>

#include "pi_session/active_branch.h"
#include "pi_session/session_lookups.h"
#include "pi_terminal_evidence/execution_evidence.h"
#include "solvan_append_outbox/append_item.h"
#include "solvan_append_outbox/generation_authority.h"
#include "solvan_append_outbox/outbox_store.h"
#include "solvan_append_outbox/side_logs.h"
#include "turn_journal/turn_journal_store.h"
#include "turn_journal/turn_transitions.h"

namespace quillmar {
namespace {

Error code(std::string_view text) { return fail(std::string(text)); }

// The pointer reaches into `record`, so it must not outlive it. Null covers both a record with no
// terminal evidence and one whose evidence has no Pi part.
const TurnPiExecutionEvidence* pi_evidence(const TurnJournalRecord& record) {
  if (!record.terminal_evidence || !record.terminal_evidence->pi_execution) return nullptr;
  return &*record.terminal_evidence->pi_execution;
}

// The first branch position whose entry has id `id`.
std::optional<size_t> position_of(const std::vector<PiBranchEntry>& branch, std::string_view id) {
  for (size_t i = 0; i < branch.size(); ++i) {
    if (branch[i].id == id) return i;
  }
  return std::nullopt;
}

bool same_members(const ordered_json& a, const ordered_json& b, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (!json_members_equal(json_member(a, key), json_member(b, key))) return false;
  }
  return true;
}

ordered_json message(const std::string& id, const char* role, const std::string& content, const std::string& created_at,
                     const TurnJournalAuthority& authority) {
  return ordered_json{{"content", content},
                      {"createdAt", created_at},
                      {"id", id},
                      {"metadata", {{"generation", authority.generation}, {"sourceTurnId", authority.turn_id}}},
                      {"role", role}};
}

}  // namespace

// Phase and outcome are tested separately: a record in TerminalDurable whose outcome is not
// Completed is refused, and so is a completed one in a phase other than these three.
bool completed_past_pi(const TurnJournalRecord& record) {
  return record.terminal_outcome == TurnTerminalOutcome::Completed &&
         (record.phase == TurnPhase::TerminalDurable || record.phase == TurnPhase::Projected ||
          record.phase == TurnPhase::OutboxEnqueued);
}

Result<ordered_json> create_pi_backed_solvan_append_item(const TurnJournalRecord& record, std::string_view session_file,
                                                         const Result<std::vector<PiBranchEntry>>& branch) {
  const TurnPiExecutionEvidence* evidence = pi_evidence(record);
  // The record is judged before the branch, so an unfinished turn reports incomplete evidence even
  // when the session could not be read either.
  if (!completed_past_pi(record) || evidence == nullptr) return code(kPiEvidenceIncomplete);
  if (!branch) return code(kPiTranscriptInvalid);
  std::optional<size_t> user = position_of(*branch, evidence->user_entry_id);
  std::optional<size_t> assistant = position_of(*branch, evidence->assistant_entry_id);
  if (!user || !assistant) return code(kPiTurnMissing);
  // Finding both entries is not enough; pi_turn_between must also accept the two positions as one
  // turn, and its refusal gets the same code as an absent entry.
  std::optional<DedicatedPiTranscriptTurn> turn = pi_turn_between(*branch, *user, *assistant);
  if (!turn) return code(kPiTurnMissing);

  const std::string& pi_text = turn->assistant_text;
  // Truncated evidence must be a strictly shorter prefix of Pi's text: "Hel" agrees with "Hello"
  // (3 < 5 and the first 3 bytes match), while "Hello" marked as truncated does not, since nothing
  // was cut. Evidence not marked as truncated must equal the whole text.
  const bool text_agrees = evidence->assistant_text_truncated
                               ? evidence->assistant_text.size() < pi_text.size() &&
                                     pi_text.compare(0, evidence->assistant_text.size(), evidence->assistant_text) == 0
                               : evidence->assistant_text == pi_text;
  // Entry count and commit time must match too, so a session that changed after the evidence was
  // taken is refused even if the reply text is the same. An empty question or reply is refused
  // here as well.
  if (!text_agrees || turn->entry_count != evidence->entry_count || turn->committed_at != evidence->committed_at ||
      turn->user_text.empty() || pi_text.empty()) {
    return code(kPiEvidenceMismatch);
  }

  const TurnJournalAuthority& a = record.authority;
  // The assistant's content is the evidence text, which may be the truncated form, while the
  // user's content comes from the session. The item and the assistant message share the commit
  // time; the user message has the turn's start time.
  ordered_json item = {
      {"conversationId", a.solvan_conversation_id},
      {"createdAt", turn->committed_at},
      {"generation", a.generation},
      {"itemId", a.turn_id},
      {"journeyId", a.journey_id},
      {"messages",
       ordered_json::array(
           {message(a.harness_user_message_id, "user", turn->user_text, turn->started_at, a),
            message(a.harness_assistant_message_id, "assistant", evidence->assistant_text, turn->committed_at, a)})},
      {"piAssistantEntryId", turn->assistant_entry_id},
      {"piSessionFile", std::string(session_file)},
      {"piSessionId", a.pi_session_id},
      {"piUserEntryId", turn->user_entry_id},
      {"runId", a.run_id},
      {"schemaVersion", kPiBackedItemVersion},
      {"sourceInterface", kAppendSourceInterface},
      {"threadId", a.thread_id}};
  // The built item passes the same check the outbox reader applies, so an item that would make the
  // stored document unreadable is stopped here.
  if (Status checked = validate_solvan_append_item(item); !checked) return checked.failure();
  return item;
}

bool legacy_outbox_item_matches_pi_backed_item(const ordered_json& legacy, const ordered_json& pi_backed) {
  if (!json_text_equals(legacy, "schemaVersion", kAppendItemVersion)) return false;
  // The item's own createdAt is compared although those of the messages are not, so a page item
  // must carry the turn's commit time to match.
  if (!same_members(
          legacy, pi_backed,
          {"itemId", "journeyId", "threadId", "generation", "conversationId", "sourceInterface", "createdAt"})) {
    return false;
  }
  const ordered_json* ours = json_member(legacy, "messages");
  const ordered_json* theirs = json_member(pi_backed, "messages");
  // Exactly two messages on each side: this guards the indexing below and keeps an extra message
  // from being ignored.
  if (ours == nullptr || theirs == nullptr || !ours->is_array() || !theirs->is_array() || ours->size() != 2 ||
      theirs->size() != 2) {
    return false;
  }
  for (size_t i = 0; i < 2; ++i) {
    if (!same_members((*ours)[i], (*theirs)[i], {"id", "role", "content", "metadata"})) return false;
  }
  return true;
}

bool outbox_item_matches_journal_record(const ordered_json& item, const TurnJournalRecord& record) {
  const TurnJournalAuthority& a = record.authority;
  if (!json_text_equals(item, "itemId", a.turn_id) || !json_text_equals(item, "journeyId", a.journey_id) ||
      !json_text_equals(item, "threadId", a.thread_id) ||
      !json_text_equals(item, "conversationId", a.solvan_conversation_id) ||
      json_non_negative_integer(json_member(item, "generation")) != a.generation) {
    return false;
  }
  const ordered_json* messages = json_member(item, "messages");
  // The size test must precede the indexing. Unlike the legacy comparison, more than two messages
  // are accepted, and just the first two ids are compared.
  if (messages == nullptr || !messages->is_array() || messages->size() < 2 ||
      !json_text_equals((*messages)[0], "id", a.harness_user_message_id) ||
      !json_text_equals((*messages)[1], "id", a.harness_assistant_message_id)) {
    return false;
  }
  // An item of another version is accepted on the identity and message ids alone. A Pi-backed item
  // also needs Pi evidence in the record; without it there are no entry ids to compare and the
  // answer is false.
  if (!json_text_equals(item, "schemaVersion", kPiBackedItemVersion)) return true;
  const TurnPiExecutionEvidence* evidence = pi_evidence(record);
  return json_text_equals(item, "runId", a.run_id) && json_text_equals(item, "piSessionId", a.pi_session_id) &&
         evidence != nullptr && json_text_equals(item, "piUserEntryId", evidence->user_entry_id) &&
         json_text_equals(item, "piAssistantEntryId", evidence->assistant_entry_id);
}

Result<ordered_json> normalize_legacy_enqueue_item(const std::filesystem::path& outbox_path,
                                                   const ordered_json& page_item, const ordered_json& pi_backed) {
  if (!legacy_outbox_item_matches_pi_backed_item(page_item, pi_backed)) {
    // Both versions go to the log before the refusal, because the caller receives just the code.
    record_solvan_append_conflict(outbox_path, kConflictSiteNormalizeLegacy, pi_backed, page_item);
    return code(kItemConflict);
  }
  // This function can be called with an item that did not come from the builder above, so the item
  // is checked again.
  if (Status checked = validate_solvan_append_item(pi_backed); !checked) return checked.failure();
  return pi_backed;
}

Result<ordered_json> pi_backed_enqueue_item(JourneyProjectionPersistenceState& stripes, BoundHome& home,
                                            const ordered_json& page_item, const RunAuthority& authority) {
  const TurnJournalAuthority wanted = journal_authority(authority);
  // Holds its own copy of the record, because the journal document it is found in goes away with
  // the block below.
  std::optional<TurnJournalRecord> record;
  {
    // The block's end releases the stripe, so the slower session read and the checks after it do
    // not hold up other users of this Journey's journal.
    PoisonMutex::Guard stripe = turn_journal_stripe(stripes, wanted.journey_id).lock();
    if (stripe.poisoned()) return fail("turn_journal_unavailable");
    Result<std::filesystem::path> journal = turn_journal_path(home, wanted.journey_id);
    if (!journal) return journal.failure();
    Result<TurnJournalDocument> document = read_turn_journal(*journal);
    if (!document) return document.failure();
    record = find_turn_journal_record(*document, wanted);
  }
  if (!record) return code(kPiRecoveryRecordMissing);
  // The builder would refuse such a record too, but with the evidence code; testing here gives the
  // recovery code and avoids reading the session.
  if (!completed_past_pi(*record)) return code(kPiRecoveryRecordIneligible);

  Result<PiSessionBranch> session = pi_session_for_journal_record(home, *record);
  if (!session) return session.failure();
  Result<ordered_json> pi_backed = create_pi_backed_solvan_append_item(*record, session->session_file, session->branch);
  if (!pi_backed) return pi_backed.failure();
  Result<std::filesystem::path> outbox = solvan_append_outbox_path(home);
  if (!outbox) return outbox.failure();
  Result<ordered_json> item = normalize_legacy_enqueue_item(*outbox, page_item, *pi_backed);
  if (!item) return item.failure();
  // The generation check comes last and is applied to the rebuilt item, the one the caller will
  // store.
  if (Status checked = validate_outbox_generation_authority(home, *item); !checked) return checked.failure();
  return item;
}

}  // namespace quillmar
