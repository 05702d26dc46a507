/*
 * Settles the journal records of a Journey that were left open, using Pi's own transcript as
 * evidence, and returns the Journey's outbox summaries. Each open record is matched by time to at
 * most one user entry of its session branch; a complete turn closes it as completed, and proof
 * that nothing complete followed closes it as interrupted. Where the transcript decides neither,
 * the record stays open and the reason is logged as a skip. Records are judged on a snapshot, but
 * each change is made on a fresh read under the journal stripe.
 */
#include "solvan_append_outbox/delivery_debt.h"

#include <algorithm>
#include <string>
#include <utility>

#include "journey_ids/journey_ids.h"
#include "pi_session/session_lookups.h"
#include "solvan_append_outbox/append_item.h"
#include "solvan_append_outbox/outbox_authority.h"
#include "solvan_append_outbox/outbox_listing.h"
#include "solvan_append_outbox/outbox_store.h"
#include "solvan_append_outbox/side_logs.h"
#include "support/time.h"
#include "support/unicode.h"
#include "turn_journal/turn_journal_store.h"
#include "turn_journal/turn_transitions.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;

Error code(std::string_view text) { return fail(std::string(text)); }

// Records of one thread generation and Pi session share a transcript, so they compete for the same
// user entries. The run id is left out, which means a record is also its own sibling.
bool siblings(const TurnJournalAuthority& a, const TurnJournalAuthority& b) {
  return a.thread_id == b.thread_id && a.generation == b.generation && a.pi_session_id == b.pi_session_id;
}

TurnTransitionRequest recovery_request(const DedicatedPiTranscriptTurn& turn) {
  TurnTerminalEvidence evidence = pi_recovery_evidence(turn);
  TurnTransitionRequest request;
  request.next_phase = TurnPhase::TerminalDurable;
  request.terminal_outcome = TurnTerminalOutcome::Completed;
  request.terminal_evidence = std::move(evidence);
  request.recovery_disposition = TurnRecoveryDisposition::ResumeOutbox;
  return request;
}

TurnTransitionRequest interruption_request() {
  TurnTransitionRequest request;
  request.next_phase = TurnPhase::Interrupted;
  request.recovery_disposition = TurnRecoveryDisposition::Interrupted;
  return request;
}

// Applies `request` to the record of `open` as it is now, under the stripe.
Status transition_open_record(TurnJournals journals, const TurnJournalRecord& open, TurnTransitionRequest request) {
  const std::string& journey_id = open.authority.journey_id;
  // Held until the function returns, so that the read, the checks and the transition form one step
  // for other holders of this stripe.
  PoisonMutex::Guard stripe = turn_journal_stripe(journals.stripes, journey_id).lock();
  if (stripe.poisoned()) return fail("turn_journal_unavailable");
  Result<fs::path> path = turn_journal_path(journals.home, journey_id);
  if (!path) return path.failure();
  Result<TurnJournalDocument> document = read_turn_journal(*path);
  if (!document) return document.failure();
  std::optional<TurnJournalRecord> current = find_turn_journal_record(*document, open.authority);
  if (!current) return fail("turn_journal_record_missing");
  // The record may have moved since the snapshot was taken; one that has left the two open phases
  // or gained an outcome is not overwritten.
  if ((current->phase != TurnPhase::Admitted && current->phase != TurnPhase::Running) || current->terminal_outcome) {
    return code(kRecoveryRecordStale);
  }
  // Built from the run id alone, so repeating the same recovery gives the same receipt id: run
  // "r1" gives "pi-delivery-recovery-r1" when completed and "pi-recovery-interrupted-r1" when
  // interrupted.
  request.receipt_id =
      (request.next_phase == TurnPhase::Interrupted ? "pi-recovery-interrupted-" : "pi-delivery-recovery-") +
      current->authority.run_id;
  // Taken from the record just read, not from `open`, whose phase and revision may be out of date.
  request.expected_phase = current->phase;
  request.expected_revision = current->revision;
  Result<TurnJournalRecord> moved = transition_turn_with_policy(*path, current->authority, request, false);
  if (!moved) return moved.failure();
  return {};
}

// The record resolved, or the reason it stays open.
Status resolve_open_record(TurnJournals journals, const TurnJournalRecord& open,
                           const std::vector<TurnJournalRecord>& records) {
  Result<PiSessionBranch> session = pi_session_for_journal_record(journals.home, open);
  if (!session) return session.failure();
  // Two results are nested here: finding the session can fail with its own reason, while an
  // unreadable branch inside a found session is reported as an invalid transcript.
  const Result<std::vector<PiBranchEntry>>& branch = session->branch;
  if (!branch) return code(kRecoveryTranscriptInvalid);
  std::vector<DedicatedPiTranscriptTurn> turns = project_complete_pi_transcript_from_branch(*branch);
  Result<std::optional<DedicatedPiTranscriptTurn>> turn = attribute_stale_pi_record(open, records, *branch, turns);
  if (!turn) return turn.failure();
  // An empty attribution is a finding, not an error: it means the turn never completed, so the
  // record is interrupted.
  return transition_open_record(journals, open, *turn ? recovery_request(**turn) : interruption_request());
}

}  // namespace

// The assistant entry also serves as the leaf. The start and commit times come from the
// transcript, while captured_at is the moment of recovery. The text is cut to the bound of
// bounded_utf8, and the flag keeps a cut text recognisable.
TurnTerminalEvidence pi_recovery_evidence(const DedicatedPiTranscriptTurn& turn) {
  TurnPiExecutionEvidence pi;
  pi.user_entry_id = turn.user_entry_id;
  pi.assistant_entry_id = turn.assistant_entry_id;
  pi.leaf_entry_id = turn.assistant_entry_id;
  pi.entry_count = turn.entry_count;
  BoundedText text = bounded_utf8(turn.assistant_text);
  pi.assistant_text = std::move(text.text);
  pi.assistant_text_truncated = text.truncated;
  pi.started_at = turn.started_at;
  pi.committed_at = turn.committed_at;
  TurnTerminalEvidence evidence;
  evidence.captured_at = format_rfc3339_millis(now_utc());
  evidence.pi_execution = std::move(pi);
  return evidence;
}

// A record with a cancellation intent is not open in this sense, so recovery passes over it.
bool open_journal_record(const TurnJournalRecord& record) {
  return (record.phase == TurnPhase::Admitted || record.phase == TurnPhase::Running) && !record.terminal_outcome &&
         record.cancellation_intent == TurnCancellationIntent::None;
}

// Looks for the one user entry that can belong to `open`, in the time from its creation up to the
// creation of the next sibling. With records created at 10:00, 10:05 and 10:09, the first owns
// entries from 10:00 inclusive to 10:05 exclusive. Returns the turn, nothing when the record can
// be interrupted, or a code when it must stay open.
Result<std::optional<DedicatedPiTranscriptTurn>> attribute_stale_pi_record(
    const TurnJournalRecord& open, const std::vector<TurnJournalRecord>& records,
    const std::vector<PiBranchEntry>& branch, const std::vector<DedicatedPiTranscriptTurn>& turns) {
  // User entries already named in a sibling's terminal evidence are spoken for and cannot be
  // attributed twice.
  std::vector<std::string> claimed;
  for (const TurnJournalRecord& record : records) {
    if (!siblings(record.authority, open.authority) || !record.terminal_evidence) continue;
    if (record.terminal_evidence->pi_execution)
      claimed.push_back(record.terminal_evidence->pi_execution->user_entry_id);
  }
  Result<TimePoint> lower = parse_rfc3339(open.created_at);
  if (!lower) return code(kRecoveryTimestampInvalid);
  std::optional<TimePoint> successor;
  for (const TurnJournalRecord& record : records) {
    if (!siblings(record.authority, open.authority) || record.authority == open.authority) continue;
    Result<TimePoint> created = parse_rfc3339(record.created_at);
    if (!created) return code(kRecoveryTimestampInvalid);
    // Keeps the earliest sibling that is strictly later; one created at the same instant sets no
    // upper limit.
    if (*created > *lower && (!successor || *created < *successor)) successor = *created;
  }
  std::vector<const PiBranchEntry*> candidates;
  for (const PiBranchEntry& entry : branch) {
    // Blank and claimed entries are dropped before their time is parsed, so a bad timestamp on
    // them does no harm. On any other user entry it ends the attribution, even if the entry might
    // lie outside the window.
    if (entry.role != "user" || is_blank(entry.visible_text)) continue;
    if (std::find(claimed.begin(), claimed.end(), entry.id) != claimed.end()) continue;
    Result<TimePoint> at = parse_rfc3339(entry.timestamp);
    if (!at) return code(kRecoveryTimestampInvalid);
    if (*at < *lower || (successor && *at >= *successor)) continue;
    candidates.push_back(&entry);
  }
  // Two possible entries are not ranked by closeness; the record stays open instead of taking a
  // guess.
  if (candidates.size() > 1) return code(kRecoveryAmbiguous);
  if (candidates.empty()) {
    // A later sibling closes the window, so the missing entry is conclusive. For the newest record
    // the window has no end, and absence is reported as an error.
    if (successor) return std::optional<DedicatedPiTranscriptTurn>();
    return code(kRecoveryRequestMissing);
  }
  for (const DedicatedPiTranscriptTurn& turn : turns) {
    if (turn.user_entry_id != candidates[0]->id) continue;
    Result<TimePoint> committed = parse_rfc3339(turn.committed_at);
    if (!committed) return code(kRecoveryTimestampInvalid);
    // A turn committed after the next record was created contradicts the order of the records. A
    // commit at exactly that instant is accepted.
    if (successor && *committed > *successor) return code(kRecoveryFrontierMismatch);
    return std::optional<DedicatedPiTranscriptTurn>(turn);
  }
  // The user entry exists but no complete turn starts from it. As above, only a successor makes
  // that final.
  if (successor) return std::optional<DedicatedPiTranscriptTurn>();
  return code(kRecoveryRequestOpen);
}

Result<ordered_json> reconcile_pi_backed_solvan_delivery_debt(DebtReconciliation parts, std::string_view journey_id) {
  if (Result<std::string> valid = sanitize_journey_id(journey_id); !valid) return valid.failure();
  {
    // The block limits this lock to the lease check; it is released before any journal or outbox
    // work.
    PoisonMutex::Guard lock = parts.processes.mutex.lock();
    if (lock.poisoned()) return code(kRecoveryOccupancyUnavailable);
    for (const PiInvocationLeaseInspection& entry : parts.processes.registry().inspect().entries) {
      // A lease blocks recovery only if all of these hold: it is open, not yet finalizing and
      // still holds process capacity. Such a run may still write its own outcome.
      if (entry.authority.journey_id == journey_id && entry.terminal_state == TerminalState::Open &&
          entry.lease_phase != LeasePhase::Finalizing &&
          entry.process_capacity_state != ProcessCapacityState::Released) {
        return code(kRecoveryActiveLease);
      }
    }
  }
  TurnJournals journals{parts.stripes, parts.home};
  Result<std::vector<TurnJournalRecord>> records = read_journal_records(journals, journey_id);
  if (!records) return records.failure();

  std::vector<RecoverySkip> skips;
  uint64_t resolved = 0;
  for (const TurnJournalRecord& record : *records) {
    if (!open_journal_record(record)) continue;
    // One unresolved record does not stop the others. With three open records of which one fails,
    // `resolved` ends at 2 and a single skip is recorded.
    if (Status done = resolve_open_record(journals, record, *records); !done) {
      skips.push_back({record.authority.run_id, done.error()});
    } else {
      ++resolved;
    }
  }
  Result<fs::path> path = solvan_append_outbox_path(parts.home);
  if (!path) return path.failure();
  if (!skips.empty()) record_solvan_append_recovery_skips(*path, journey_id, skips, resolved);
  // Runs after the loop so that turns just closed as completed are included. If it fails, the
  // transitions already made remain.
  if (Status debt = materialize_completed_journal_delivery_debt(journals, parts.outbox, journey_id); !debt) {
    return debt.failure();
  }
  // Read afresh after the step above, so the summaries reflect the outbox as that step left it.
  Result<LockedOutbox> opened = read_locked_outbox(parts.outbox, parts.home);
  if (!opened) return opened.failure();
  return journey_outbox_summaries(opened->document, journey_id);
}

}  // namespace quillmar
