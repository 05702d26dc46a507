/*
 * Carries a turn's journal record from admission through its phases to settlement or interruption,
 * each change being a read, edit and rewrite of the Journey's whole document. A step is judged
 * twice: check_transition looks at the request alone, then transition_in compares it with the
 * stored record and writes once its tests have passed. The expected revision and phase stop a
 * caller from acting on an old view, while the stored last receipt lets the latest step be
 * repeated without effect. Functions given a path work under a stripe already held;
 * lock_turn_journal_record takes it and hands it on inside its result, so the lock lasts as long
 * as that value.
 */
#include "turn_journal/turn_transitions.h"

#include <algorithm>
#include <limits>

#include "support/time.h"
#include "turn_identity/journal_identifier.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFullSentence =
    "This Journey's turn journal is full and no finished turn can be retired yet; it makes room when a running "
    "turn in this Journey finishes (turn_journal_full).";

// Looks at outcome and evidence alone. A cancellation intent or recovery disposition may still
// ride along with a plain step.
bool is_plain(const TurnTransitionRequest& r) { return !r.terminal_outcome && !r.terminal_evidence; }

// The terminal rows: outcome and valid evidence, and Pi execution for "completed".
bool valid_terminal_step(const TurnTransitionRequest& r) {
  if (!r.terminal_outcome || !r.terminal_evidence) return false;
  if (!valid_terminal_evidence(*r.terminal_evidence)) return false;
  // Outcomes other than completed pass without Pi execution evidence. The times and text of a
  // completed one are tested later in transition_in, because that needs the record's created_at.
  return *r.terminal_outcome != TurnTerminalOutcome::Completed || r.terminal_evidence->pi_execution.has_value();
}

// The step table.
bool step_allowed(const TurnTransitionRequest& r, bool inactive_interruption) {
  using P = TurnPhase;
  const P to = r.next_phase;
  const bool requests_cancellation = r.cancellation_intent == TurnCancellationIntent::Requested;
  switch (r.expected_phase) {
    case P::Admitted:
    case P::Running:
      if (to == P::TerminalDurable) return valid_terminal_step(r);
      if (to == P::Interrupted) return is_plain(r);
      // Staying in the same phase is legal just to record a cancellation request: running to
      // running with Requested passes, without it the step is refused.
      if (to == r.expected_phase) return is_plain(r) && requests_cancellation;
      // What is left is admitted to running. Running to admitted also arrives here and is refused,
      // so a turn cannot go back.
      return r.expected_phase == P::Admitted && to == P::Running && is_plain(r);
    case P::TerminalDurable:
      // Projected may be skipped on the way to the outbox. Evidence and outcome were stored by the
      // step into this phase, so a request that brings them again is refused.
      return (to == P::Projected || to == P::OutboxEnqueued || to == P::Interrupted) && is_plain(r);
    case P::Projected:
      if (to == P::OutboxEnqueued) return is_plain(r);
      // Needs the caller's flag and no cancellation intent at all, not even None. transition_in
      // adds a further test, refusing a completed turn whose proof holds.
      return to == P::Interrupted && inactive_interruption && is_plain(r) && !r.cancellation_intent;
    case P::OutboxEnqueued:
      // Once enqueued a turn can no longer be interrupted; settling is its one way on.
      return to == P::Settled && is_plain(r);
    case P::Settled:
    case P::Interrupted:
      return false;
  }
  // Reached by a phase value that matches no case above, which is refused.
  return false;
}

// Works on bytes and ignores the locale: 'C' is 67, and 67 - 65 + 97 gives 99, 'c'. Bytes outside
// A to Z, including those of multi-byte characters, stay as they are.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Compares the whole authority, so a record with the same run id but another field different
// counts as not found. The pointer leads into the document's records and is good only while they
// are neither changed nor moved.
const TurnJournalRecord* find_by_authority(const TurnJournalDocument& document, const TurnJournalAuthority& authority) {
  for (const TurnJournalRecord& record : document.records) {
    if (record.authority == authority) return &record;
  }
  return nullptr;
}

}  // namespace

bool valid_receipt_id(std::string_view receipt_id) { return is_journal_identifier(receipt_id, kMaxReceiptIdBytes); }

// Ids are built from the run id alone, with no clock or counter, so a retried step carries the
// same id and can be recognised as a replay.
std::string running_receipt_id(std::string_view run_id) { return "running-" + std::string(run_id); }
std::string cancellation_receipt_id(std::string_view run_id) { return "cancellation-" + std::string(run_id); }
std::string terminal_receipt_id(std::string_view run_id, TurnTerminalOutcome outcome) {
  // Lowers the run id too, so "Ab" and "aB" give the same receipt id. That causes no mix-up,
  // because transition_in finds the record by its exact run id and compares receipt ids within
  // that record.
  return ascii_lower("terminal-" + std::string(run_id) + "-" + std::string(compact_name(outcome)));
}
std::string inactive_interruption_receipt_id(std::string_view run_id) {
  return "inactive-interrupted-" + std::string(run_id);
}

TurnRecoveryDisposition default_recovery_disposition(TurnPhase next_phase) {
  switch (next_phase) {
    case TurnPhase::Admitted:
    case TurnPhase::Running:
      return TurnRecoveryDisposition::ResumeExecution;
    case TurnPhase::TerminalDurable:
      return TurnRecoveryDisposition::ResumeProjection;
    case TurnPhase::Projected:
      return TurnRecoveryDisposition::ResumeOutbox;
    // The outbox step already counts as complete for recovery, although the move to settled is
    // still to come.
    case TurnPhase::OutboxEnqueued:
    case TurnPhase::Settled:
      return TurnRecoveryDisposition::Complete;
    case TurnPhase::Interrupted:
      return TurnRecoveryDisposition::Interrupted;
  }
  return TurnRecoveryDisposition::None;
}

namespace {

// The completion proof, with the answer's cut front (assistantTextTruncated)
// allowed.
bool has_completion_evidence(const TurnJournalRecord& record) {
  if (!record.terminal_evidence || !record.terminal_evidence->pi_execution) return false;
  const TurnPiExecutionEvidence& execution = *record.terminal_evidence->pi_execution;
  Result<TimePoint> created = parse_rfc3339(record.created_at);
  Result<TimePoint> started = parse_rfc3339(execution.started_at);
  Result<TimePoint> committed = parse_rfc3339(execution.committed_at);
  // A time that cannot be parsed counts as no proof, and the values may not be read before this
  // test.
  if (!created || !started || !committed) return false;
  // Equal times pass: created and started at 10:00:00.000 and committed at 10:00:02.500 is a
  // proof, while started at 09:59:59.999 is not.
  if (*started < *created || *committed < *started) return false;
  return !execution.assistant_text.empty();
}

}  // namespace

bool has_current_completion_evidence(const TurnJournalRecord& record) {
  // The first call has shown that evidence and Pi execution are present, so the order of the two
  // operands must stay.
  return has_completion_evidence(record) && !record.terminal_evidence->pi_execution->assistant_text_truncated;
}

bool is_successor_eligible(const TurnJournalRecord& record) {
  switch (record.phase) {
    case TurnPhase::OutboxEnqueued:
    case TurnPhase::Settled:
    case TurnPhase::Interrupted:
      return true;
    case TurnPhase::Projected:
      // A missing outcome compares unequal to Completed, so it is not eligible. Neither is a turn
      // whose answer was cut, which leaves it open to inactive interruption.
      return record.terminal_outcome == TurnTerminalOutcome::Completed && has_current_completion_evidence(record);
    default:
      return false;
  }
}

Result<TurnJournalRecord> admit_turn(const fs::path& path, const TurnJournalAuthority& authority) {
  // The run id length is limited here and not in check_transition, so that later steps can build
  // their receipt ids within the receipt limit.
  if (!validate_turn_journal_authority(authority) || authority.run_id.size() > kMaxAdmittedRunIdBytes) {
    return fail(std::string(kTurnJournalAuthorityInvalid));
  }
  Result<TurnJournalDocument> document = read_turn_journal(path);
  if (!document) return document.failure();
  for (const TurnJournalRecord& record : document->records) {
    // The run id is the key: a match ends the search either with the stored record or with a
    // conflict, so admission adds no second record for a run id.
    if (record.authority.run_id != authority.run_id) continue;
    if (record.authority == authority) return record;
    return fail(kTurnJournalAuthorityConflict);
  }

  TurnJournalRecord record;
  record.authority = authority;
  record.created_at = turn_journal_now();
  record.updated_at = record.created_at;
  document->records.push_back(record);
  // Appending is not enough, since a clock set back can stamp the new record earlier than stored
  // ones. Stamps are compared as text, which follows time for the fixed UTC format of
  // turn_journal_now; equal stamps fall back to the run id.
  std::stable_sort(document->records.begin(), document->records.end(),
                   [](const TurnJournalRecord& a, const TurnJournalRecord& b) {
                     if (a.created_at != b.created_at) return a.created_at < b.created_at;
                     return a.authority.run_id < b.authority.run_id;
                   });
  // The scope makes admitted records of this thread retirable, and the new record is one of them.
  // Naming its run id as protected keeps the write from evicting the very turn being admitted.
  Status written = write_turn_journal(path, *document, authority.run_id,
                                      TurnJournalAdmissionScope{authority.journey_id, authority.thread_id});
  if (!written) return written.failure();
  return record;
}

namespace {

// What a step's request must be before the journal is read.
Status check_transition(const TurnJournalAuthority& authority, const TurnTransitionRequest& request,
                        bool inactive_interruption) {
  if (Status valid = validate_turn_journal_authority(authority); !valid) return valid.failure();
  if (!valid_receipt_id(request.receipt_id)) return fail(kTurnJournalTransitionInvalid);
  // Judges the phase the request claims. Whether the record really is in that phase is tested in
  // transition_in.
  if (!step_allowed(request, inactive_interruption)) return fail(kTurnJournalTransitionInvalid);
  return {};
}

// One checked step of the record of `authority.runId` in `document`, the
// journal at `path` as read; written back there when it changes.
Result<TurnJournalRecord> transition_in(const fs::path& path, TurnJournalDocument* document,
                                        const TurnJournalAuthority& authority, const TurnTransitionRequest& request,
                                        bool inactive_interruption) {
  const TurnTransitionReceipt receipt = build_receipt(request);

  // Searches by run id alone, unlike find_by_authority, so that a differing authority is reported
  // as a conflict and not as a missing record.
  auto found = std::find_if(document->records.begin(), document->records.end(),
                            [&](const TurnJournalRecord& r) { return r.authority.run_id == authority.run_id; });
  if (found == document->records.end()) return fail(kTurnJournalRecordMissing);
  TurnJournalRecord& record = *found;
  if (!(record.authority == authority)) return fail(kTurnJournalAuthorityConflict);

  // Replay precedes the revision test, so the latest step can be repeated
  // after it took effect.
  if (record.last_receipt && record.last_receipt->receipt_id == request.receipt_id) {
    // Example: a step sent at revision 4 is stored and raises it to 5; sent again, it still says 4
    // but is answered here with the stored record. Just the latest receipt is kept, so repeating
    // an older step falls through to the stale test. The same id with different contents is a
    // conflict.
    if (*record.last_receipt == receipt) return record;
    return fail(kTurnJournalReceiptConflict);
  }
  if (record.revision != request.expected_revision || record.phase != request.expected_phase) {
    return fail(kTurnJournalTransitionStale);
  }
  // In this phase, eligible means completed with full proof. Such a turn already lets a successor
  // start, so interrupting it is refused even with the policy flag.
  if (request.expected_phase == TurnPhase::Projected && request.next_phase == TurnPhase::Interrupted &&
      is_successor_eligible(record)) {
    return fail(kTurnJournalTransitionInvalid);
  }
  if (request.next_phase == TurnPhase::TerminalDurable && request.terminal_outcome == TurnTerminalOutcome::Completed) {
    // The evidence is tried on a copy because the proof compares it with this record's created_at.
    TurnJournalRecord proposed = record;
    proposed.terminal_evidence = request.terminal_evidence;
    // An answer past the evidence bound is kept as its cut front: the turn
    // completed all the same, and its delivery rebuilds the message from it.
    if (!has_completion_evidence(proposed)) return fail(kTurnJournalTransitionInvalid);
  }
  // A revision that cannot rise would be stored as 0, which no reader accepts.
  if (record.revision == std::numeric_limits<uint64_t>::max()) return fail(kTurnJournalInvalid);

  // From here the document in memory is edited before the last conflict tests. An early return is
  // harmless to the journal: both callers pass a document of their own that is dropped, and the
  // file has not been written.
  record.phase = request.next_phase;
  if (request.terminal_outcome) {
    // An outcome may be given again but not changed; the evidence below follows the same rule.
    if (record.terminal_outcome && *record.terminal_outcome != *request.terminal_outcome) {
      return fail(kTurnJournalTerminalConflict);
    }
    record.terminal_outcome = request.terminal_outcome;
  }
  if (request.terminal_evidence) {
    if (record.terminal_evidence && !(*record.terminal_evidence == *request.terminal_evidence)) {
      return fail(kTurnJournalTerminalConflict);
    }
    record.terminal_evidence = request.terminal_evidence;
  }
  if (request.cancellation_intent) {
    // A request without an intent leaves the stored one alone, and an explicit None cannot
    // withdraw a cancellation already requested.
    if (*request.cancellation_intent == TurnCancellationIntent::None &&
        record.cancellation_intent == TurnCancellationIntent::Requested) {
      return fail(kTurnJournalCancellationConflict);
    }
    record.cancellation_intent = *request.cancellation_intent;
  }
  record.recovery_disposition = request.recovery_disposition.value_or(default_recovery_disposition(request.next_phase));
  record.revision += 1;
  record.updated_at = turn_journal_now();
  record.last_receipt = receipt;

  // Copied before the write, which may evict other records from the document and so leave the
  // reference pointing at another element.
  TurnJournalRecord changed = record;
  // No admission scope is given, so an ordinary step does not make the thread's other admitted or
  // running turns retirable.
  Status written = write_turn_journal(path, *document, authority.run_id, std::nullopt);
  if (!written) return written.failure();
  return changed;
}

}  // namespace

Result<TurnJournalRecord> transition_turn_with_policy(const fs::path& path, const TurnJournalAuthority& authority,
                                                      const TurnTransitionRequest& request,
                                                      bool inactive_interruption) {
  if (Status checked = check_transition(authority, request, inactive_interruption); !checked) {
    return checked.failure();
  }
  Result<TurnJournalDocument> document = read_turn_journal(path);
  if (!document) return document.failure();
  return transition_in(path, &*document, authority, request, inactive_interruption);
}

Result<TurnJournalRecord> transition_locked_turn(LockedTurnJournalRecord& locked, const TurnJournalAuthority& authority,
                                                 const TurnTransitionRequest& request) {
  if (Status checked = check_transition(authority, request, false); !checked) return checked.failure();
  // Moved only after the request has passed its check, so a request refused there leaves the
  // document usable. After this line another step needs a fresh lock and read; the stripe itself
  // stays with the caller's value.
  TurnJournalDocument document = std::move(locked.document);
  return transition_in(locked.path, &document, authority, request, false);
}

Result<TurnJournalRecord> interrupt_inactive_turn(const fs::path& path, const TurnJournalAuthority& authority,
                                                  const TurnTransitionRequest& request, uint64_t active_generation,
                                                  bool journey_occupies_registry) {
  // The journal is read here for the tests and again in transition_turn_with_policy. The caller's
  // stripe is what keeps both reads the same.
  Result<TurnJournalDocument> document = read_turn_journal(path);
  if (!document) return document.failure();
  const TurnJournalRecord* record = find_by_authority(*document, authority);
  if (record == nullptr) return fail(kTurnJournalRecordMissing);
  if (record->revision != request.expected_revision) return fail(kTurnJournalInactiveRevisionStale);
  // With active generation 4 a record of generation 5 is refused, while 4 or lower goes on. An
  // occupied registry refuses whatever the generation.
  if (journey_occupies_registry || record->authority.generation > active_generation) {
    return fail(kTurnJournalInactiveInterruptionUnsafe);
  }
  switch (record->phase) {
    case TurnPhase::Admitted:
    case TurnPhase::Running:
    case TurnPhase::TerminalDurable:
      break;
    case TurnPhase::Projected:
      // transition_in would refuse this turn as well, but with the general transition error;
      // testing here gives the caller the specific one.
      if (record->terminal_outcome == TurnTerminalOutcome::Completed && has_current_completion_evidence(*record)) {
        return fail(kTurnJournalInactiveInterruptionUnsafe);
      }
      break;
    default:
      // Covers enqueued, settled and already interrupted turns, so a repeated interruption ends
      // here and does not reach the replay test.
      return fail(kTurnJournalInactiveInterruptionUnsafe);
  }
  return transition_turn_with_policy(path, authority, request, /*inactive_interruption=*/true);
}

Result<TurnJournalRecord> admit_turn_journal(TurnJournals journals, const TurnJournalAuthority& authority) {
  // The guard lives until return and so covers both the read and the write inside admit_turn.
  PoisonMutex::Guard guard = turn_journal_stripe(journals.stripes, authority.journey_id).lock();
  if (guard.poisoned()) return fail(kTurnJournalUnavailable);
  Result<fs::path> path = turn_journal_path(journals.home, authority.journey_id);
  if (!path) return path.failure();
  return admit_turn(*path, authority);
}

std::string describe_turn_journal_admission_failure(std::string_view error) {
  if (error == kTurnJournalFull) return kFullSentence;
  return std::string(error);
}

Result<LockedTurnJournalRecord> lock_turn_journal_record(TurnJournals journals, std::string_view journey_id,
                                                         const TurnJournalAuthority& authority) {
  PoisonMutex::Guard guard = turn_journal_stripe(journals.stripes, journey_id).lock();
  if (guard.poisoned()) return fail(kTurnJournalUnavailable);
  Result<fs::path> path = turn_journal_path(journals.home, journey_id);
  if (!path) return path.failure();
  Result<TurnJournalDocument> document = read_turn_journal(*path);
  if (!document) return document.failure();
  const TurnJournalRecord* record = find_by_authority(*document, authority);
  if (record == nullptr) return fail(kTurnJournalRecordMissing);
  // Copied before the document is moved away below, since the pointer leads into it.
  TurnJournalRecord copy = *record;
  // Moving the guard into the result keeps the stripe held after return. On each failure above,
  // the guard is destroyed here and the stripe is released.
  return LockedTurnJournalRecord{std::move(guard), std::move(*path), std::move(*document), std::move(copy)};
}

Status adopt_terminal_journal(TurnJournals journals, const TurnJournalAuthority& authority,
                              std::optional<TurnTerminalOutcome> terminal_state, const TurnTerminalEvidence& evidence) {
  if (!terminal_state) return fail(kTurnJournalTerminalInvalid);
  const TurnTerminalOutcome outcome = *terminal_state;
  Result<LockedTurnJournalRecord> locked = lock_turn_journal_record(journals, authority.journey_id, authority);
  if (!locked) return locked.failure();
  const TurnJournalRecord& record = locked->record;
  // Compares phase and outcome alone; the evidence stored by the first adoption stays.
  if (record.phase == TurnPhase::TerminalDurable && record.terminal_outcome == outcome) return {};
  // A record with no outcome goes on, and step_allowed then refuses it unless it is admitted or
  // running.
  if (record.terminal_outcome) return fail(kTurnJournalTerminalConflict);

  TurnTransitionRequest request;
  request.receipt_id = terminal_receipt_id(authority.run_id, outcome);
  // Revision and phase come from the record read under the stripe still held, so the stale test in
  // transition_in cannot fail on them.
  request.expected_revision = record.revision;
  request.expected_phase = record.phase;
  request.next_phase = TurnPhase::TerminalDurable;
  request.terminal_outcome = outcome;
  request.terminal_evidence = evidence;
  request.recovery_disposition = TurnRecoveryDisposition::ResumeProjection;
  Result<TurnJournalRecord> moved = transition_locked_turn(*locked, authority, request);
  if (!moved) return moved.failure();
  return {};
}

Result<TurnJournalRecord> with_turn_journal_lock_interrupt_inactive(TurnJournals journals, std::string_view journey_id,
                                                                    const TurnJournalAuthority& authority,
                                                                    uint64_t expected_revision,
                                                                    uint64_t active_generation,
                                                                    bool journey_occupies_registry) {
  Result<LockedTurnJournalRecord> locked = lock_turn_journal_record(journals, journey_id, authority);
  if (!locked) return locked.failure();
  const TurnJournalRecord& record = locked->record;
  // The caller's revision is tested here, because the request below is filled from the record
  // itself and would agree with it in any case.
  if (record.revision != expected_revision) return fail(kTurnJournalInactiveRevisionStale);

  TurnTransitionRequest request;
  request.receipt_id = inactive_interruption_receipt_id(authority.run_id);
  request.expected_revision = record.revision;
  request.expected_phase = record.phase;
  request.next_phase = TurnPhase::Interrupted;
  request.recovery_disposition = TurnRecoveryDisposition::Interrupted;
  // Calls the variant that takes a path, since the stripe is held by this function's locked value
  // and is not reentrant.
  return interrupt_inactive_turn(locked->path, authority, request, active_generation, journey_occupies_registry);
}

Status with_turn_journal_lock_check_agent_start(TurnJournals journals, std::string_view journey_id,
                                                const TurnJournalAuthority& authority) {
  Result<LockedTurnJournalRecord> locked = lock_turn_journal_record(journals, journey_id, authority);
  if (!locked) return locked.failure();
  const TurnJournalRecord& record = locked->record;
  // The answer holds for the moment of the check: the stripe is released on return, and the turn
  // may move on after that.
  if (record.phase == TurnPhase::Running) return {};
  if (record.phase == TurnPhase::TerminalDurable && record.terminal_outcome == TurnTerminalOutcome::Completed &&
      record.terminal_evidence && record.terminal_evidence->pi_execution) {
    return {};
  }
  return fail(kTurnJournalAgentStartNotRunning);
}

std::optional<TurnJournalRecord> find_turn_journal_record(const TurnJournalDocument& document,
                                                          const TurnJournalAuthority& authority) {
  const TurnJournalRecord* record = find_by_authority(document, authority);
  if (record == nullptr) return std::nullopt;
  // Returns a copy, which stays valid when the document is changed or destroyed.
  return *record;
}

std::vector<TurnJournalRecord> turns_owed_execution_outcome(const TurnJournalDocument& document) {
  std::vector<TurnJournalRecord> owed;
  for (const TurnJournalRecord& record : document.records) {
    if ((record.phase == TurnPhase::Admitted || record.phase == TurnPhase::Running) && !record.terminal_outcome &&
        record.cancellation_intent == TurnCancellationIntent::None) {
      owed.push_back(record);
    }
  }
  return owed;
}

}  // namespace quillmar
