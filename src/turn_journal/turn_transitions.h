// The turn phase machine: admission, idempotent transitions named by
// receipt ids, the interruption of inactive turns and the adoption of a
// finished run's terminal state.
//
// admit_turn, transition_turn_with_policy and interrupt_inactive_turn
// REQUIRE the caller to hold the Journey's journal stripe
// (turn_journal_stripe). admit_turn_journal, adopt_terminal_journal and the
// with_turn_journal_lock_* functions take it themselves and must be called
// without it held. Every refusal leaves the journal file as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/poison_mutex.h"
#include "support/result.h"
#include "turn_journal/turn_journal_record.h"
#include "turn_journal/turn_journal_store.h"

namespace quillmar {

inline constexpr size_t kMaxReceiptIdBytes = 160;
// The longest run id whose core receipt ids all fit kMaxReceiptIdBytes
// ("inactive-interrupted-" and "terminal-…-spawnfailed" add 21 bytes).
inline constexpr size_t kMaxAdmittedRunIdBytes = 139;

// 1 to 160 bytes of the identifier alphabet (no white space anywhere).
bool valid_receipt_id(std::string_view receipt_id);

// Receipt ids of the core's own steps.
std::string running_receipt_id(std::string_view run_id);       // "running-<runId>"
std::string cancellation_receipt_id(std::string_view run_id);  // "cancellation-<runId>"
// "terminal-<runId>-<CompactName>" in ASCII lower case.
std::string terminal_receipt_id(std::string_view run_id, TurnTerminalOutcome outcome);
std::string inactive_interruption_receipt_id(std::string_view run_id);  // "inactive-interrupted-<runId>"

// The disposition a step to `next_phase` stores when the request gives none.
TurnRecoveryDisposition default_recovery_disposition(TurnPhase next_phase);

// The completion proof: Pi execution evidence whose startedAt is not before
// the record's createdAt and whose committedAt is not before startedAt (all
// three RFC 3339), with a non-empty, untruncated assistant text. The step to
// "terminal_durable" with "completed" takes the same proof with a cut text.
bool has_current_completion_evidence(const TurnJournalRecord& record);
// Outbox-enqueued, settled or interrupted; or projected, completed and proven.
bool is_successor_eligible(const TurnJournalRecord& record);

// Admits the turn, or returns its stored record unchanged when the same
// authority is already admitted. A run id longer than kMaxAdmittedRunIdBytes
// is refused as "turn_journal_authority_invalid" before anything is written.
Result<TurnJournalRecord> admit_turn(const std::filesystem::path& path, const TurnJournalAuthority& authority);

// One step of the record of `authority.runId`. A request whose receipt equals
// the record's latest receipt is a replay: the stored record is returned and
// nothing is written. `inactive_interruption` admits the step "projected" to
// "interrupted"; only interrupt_inactive_turn sets it.
Result<TurnJournalRecord> transition_turn_with_policy(const std::filesystem::path& path,
                                                      const TurnJournalAuthority& authority,
                                                      const TurnTransitionRequest& request, bool inactive_interruption);

// Moves a turn that no Pi process runs any more to "interrupted". The caller
// has checked the thread's active generation and measured whether the
// Journey occupies the process registry.
Result<TurnJournalRecord> interrupt_inactive_turn(const std::filesystem::path& path,
                                                  const TurnJournalAuthority& authority,
                                                  const TurnTransitionRequest& request, uint64_t active_generation,
                                                  bool journey_occupies_registry);

// admit_turn under the stripe of the authority's Journey, at turn_journal_path.
// Takes the journal authority the caller derived from the run authority.
Result<TurnJournalRecord> admit_turn_journal(TurnJournals journals, const TurnJournalAuthority& authority);

// The user's sentence for exactly "turn_journal_full"; any other text unchanged.
std::string describe_turn_journal_admission_failure(std::string_view error);

// A record read under its Journey's journal stripe, which stays held while
// this lives: the journal file, the journal as read and a copy of the record.
struct LockedTurnJournalRecord {
  PoisonMutex::Guard stripe;
  std::filesystem::path path;
  TurnJournalDocument document;
  TurnJournalRecord record;
};

// Takes the stripe of `journey_id`, reads its journal and finds the record
// whose whole authority equals `authority`. Fails with
// kTurnJournalUnavailable (a poisoned stripe), the path's or the reader's
// text, or kTurnJournalRecordMissing.
Result<LockedTurnJournalRecord> lock_turn_journal_record(TurnJournals journals, std::string_view journey_id,
                                                         const TurnJournalAuthority& authority);

// transition_turn_with_policy (no inactive interruption) on the journal
// `locked` read, which the stripe has kept unchanged since; its document is
// used up.
Result<TurnJournalRecord> transition_locked_turn(LockedTurnJournalRecord& locked, const TurnJournalAuthority& authority,
                                                 const TurnTransitionRequest& request);

// Records the end of a run. `terminal_state` is the registry's terminal state
// as an outcome, none for "open" (refused with "turn_journal_terminal_invalid"
// before the journal is touched). A second adoption of the same end succeeds
// without writing.
Status adopt_terminal_journal(TurnJournals journals, const TurnJournalAuthority& authority,
                              std::optional<TurnTerminalOutcome> terminal_state, const TurnTerminalEvidence& evidence);

// Under the stripe of `journey_id`: the inactive interruption of the record
// whose whole authority equals `authority`, at `expected_revision`.
Result<TurnJournalRecord> with_turn_journal_lock_interrupt_inactive(TurnJournals journals, std::string_view journey_id,
                                                                    const TurnJournalAuthority& authority,
                                                                    uint64_t expected_revision,
                                                                    uint64_t active_generation,
                                                                    bool journey_occupies_registry);
// Under the stripe of `journey_id`: succeeds when the turn's record is
// "running", or "terminal_durable" completed with Pi execution evidence;
// else "turn_journal_agent_start_not_running". Writes nothing.
Status with_turn_journal_lock_check_agent_start(TurnJournals journals, std::string_view journey_id,
                                                const TurnJournalAuthority& authority);

// Lookups on a document the caller has read.
// The first record whose whole authority equals `authority`.
std::optional<TurnJournalRecord> find_turn_journal_record(const TurnJournalDocument& document,
                                                          const TurnJournalAuthority& authority);
// Records in "admitted" or "running" with no outcome and no cancellation
// requested, in document order.
std::vector<TurnJournalRecord> turns_owed_execution_outcome(const TurnJournalDocument& document);

}  // namespace quillmar
