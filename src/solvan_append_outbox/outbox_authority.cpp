/*
 * Repairs and checks the link between the turn journal and the outbox. The repair takes a snapshot
 * of a Journey's records and, for each completed one, first makes sure the outbox holds its
 * Pi-backed item and only then advances the journal record. Journal stripe and outbox lock are
 * taken in turn, so each step reads its file again under its own lock instead of relying on the
 * snapshot. The separate post-frontier check finds one stored item and tests it against its
 * generation and the run.
 */
#include "solvan_append_outbox/outbox_authority.h"

#include <optional>
#include <string>
#include <vector>

#include "pi_session/session_lookups.h"
#include "solvan_append_outbox/append_item.h"
#include "solvan_append_outbox/enqueue.h"
#include "solvan_append_outbox/generation_authority.h"
#include "solvan_append_outbox/pi_backed_items.h"
#include "solvan_append_outbox/run_authority_checks.h"
#include "solvan_append_outbox/side_logs.h"
#include "turn_journal/turn_journal_store.h"
#include "turn_journal/turn_transitions.h"

namespace quillmar {
namespace {

// REQUIRES: the outbox lock. Puts `pi_backed` in the place of the stored
// "1.0.0" item of its turn when both describe one exchange.
Status replace_legacy_item(const std::filesystem::path& path, const ordered_json& pi_backed) {
  Result<ordered_json> document = read_solvan_append_outbox(path);
  if (!document) return document.failure();
  ordered_json& items = (*document)["items"];
  if (!items.is_array()) return fail(std::string(kOutboxInvalid));
  for (ordered_json& stored : items) {
    // Only the first item with this id is considered: it is found equal, replaced, or reported as
    // a conflict, and the loop never goes on past it.
    if (!json_members_equal(json_member(stored, "itemId"), json_member(pi_backed, "itemId"))) continue;
    if (json_values_equal(stored, pi_backed)) return {};
    // An upgrade may change the item's form but not the exchange it describes. On a mismatch the
    // stored item stays untouched and both versions go to the conflict log.
    if (!legacy_outbox_item_matches_pi_backed_item(stored, pi_backed)) {
      record_solvan_append_conflict(path, kConflictSiteReplaceLegacy, stored, pi_backed);
      return fail(std::string(kItemConflict));
    }
    // Assigning through the reference changes the loaded document in place, so the item keeps its
    // position in the outbox and the others keep their order.
    stored = pi_backed;
    return write_solvan_append_outbox(path, std::move(*document));
  }
  return fail(std::string(kOutboxItemMissing));
}

// Makes sure the outbox holds the record's Pi-backed item; false leaves the
// record as it is.
bool settle_outbox_item(TurnJournals journals, SolvanAppendOutboxState& outbox, const TurnJournalRecord& record,
                        const std::optional<ordered_json>& stored) {
  // The session is read and the item built before the outbox lock is taken, which keeps that
  // slower work out of the locked part. It also means that a record whose session cannot be
  // resolved is left alone even when an item is stored.
  Result<PiSessionBranch> session = pi_session_for_journal_record(journals.home, record);
  if (!session) return false;
  Result<ordered_json> pi_backed = create_pi_backed_solvan_append_item(record, session->session_file, session->branch);
  if (!pi_backed) return false;
  // An item that is not "1.0.0" is only confirmed, never rewritten: it must match the journal
  // record and pass the generation check.
  if (stored && !json_text_equals(*stored, "schemaVersion", kAppendItemVersion)) {
    return outbox_item_matches_journal_record(*stored, record) &&
           validate_outbox_generation_authority(journals.home, *stored).ok();
  }
  Result<PoisonMutex::Guard> lock = lock_outbox(outbox);
  if (!lock) return false;
  Result<std::filesystem::path> path = solvan_append_outbox_path(journals.home);
  if (!path) return false;
  // `stored` was copied under an earlier lock and may be out of date, so both calls read the
  // outbox again. If an equal item was added meanwhile, the enqueue succeeds without writing; if
  // the old item has gone, the replacement fails and the record waits for a later run.
  if (!stored) return enqueue_solvan_append_item_at(*path, *pi_backed).ok();
  return replace_legacy_item(*path, *pi_backed).ok();
}

// Moves the record to "outbox_enqueued" unless it is there already.
void move_to_outbox_enqueued(TurnJournals journals, const TurnJournalRecord& record) {
  const std::string& journey_id = record.authority.journey_id;
  PoisonMutex::Guard stripe = turn_journal_stripe(journals.stripes, journey_id).lock();
  if (stripe.poisoned()) return;
  Result<std::filesystem::path> path = turn_journal_path(journals.home, journey_id);
  if (!path) return;
  Result<TurnJournalDocument> document = read_turn_journal(*path);
  if (!document) return;
  std::optional<TurnJournalRecord> current = find_turn_journal_record(*document, record.authority);
  // The record is looked up afresh under the stripe, since the caller's copy may be old. One
  // already in "outbox_enqueued" needs no transition.
  if (!current || current->phase == TurnPhase::OutboxEnqueued) return;
  TurnTransitionRequest request;
  // Derived from the run id alone, so every attempt for a run uses the same receipt: run "r1"
  // gives "delivery-materialized-r1".
  request.receipt_id = "delivery-materialized-" + record.authority.run_id;
  request.expected_phase = current->phase;
  request.next_phase = TurnPhase::OutboxEnqueued;
  request.recovery_disposition = TurnRecoveryDisposition::Complete;
  // Phase and revision come from the copy just read under the stripe, which is still held during
  // the transition, so the request describes the record as it stands. The outcome is dropped; a
  // record that did not move is met again by the next run.
  request.expected_revision = current->revision;
  (void)transition_turn_with_policy(*path, current->authority, request, false);
}

}  // namespace

Result<std::vector<TurnJournalRecord>> read_journal_records(TurnJournals journals, std::string_view journey_id) {
  PoisonMutex::Guard stripe = turn_journal_stripe(journals.stripes, journey_id).lock();
  if (stripe.poisoned()) return fail("turn_journal_unavailable");
  Result<std::filesystem::path> path = turn_journal_path(journals.home, journey_id);
  if (!path) return path.failure();
  Result<TurnJournalDocument> document = read_turn_journal(*path);
  if (!document) return document.failure();
  return std::move(document->records);
}

Status materialize_completed_journal_delivery_debt(TurnJournals journals, SolvanAppendOutboxState& outbox,
                                                   std::string_view journey_id) {
  Result<std::vector<TurnJournalRecord>> records = read_journal_records(journals, journey_id);
  if (!records) return records.failure();
  for (const TurnJournalRecord& record : *records) {
    // Records already in "outbox_enqueued" pass this test too. If such a record's item is absent
    // from the outbox, it is added again, and the later move then finds nothing to do.
    if (!completed_past_pi(record)) continue;
    std::optional<ordered_json> stored;
    {
      Result<LockedOutbox> opened = read_locked_outbox(outbox, journals.home);
      if (!opened) return opened.failure();
      for (const ordered_json& item : outbox_items(opened->document)) {
        if (json_text_equals(item, "itemId", record.authority.turn_id)) {
          // Copied, not pointed to, because the document and its lock end with this block. The
          // lock must be released here, as settle_outbox_item takes it again.
          stored = item;
          break;
        }
      }
    }
    // The item comes first and the phase second. If the process stops between the two, the next
    // run confirms the item and finishes the move; the reverse order could leave a record marked
    // as enqueued with no item behind it.
    if (settle_outbox_item(journals, outbox, record, stored)) move_to_outbox_enqueued(journals, record);
  }
  return {};
}

Status validate_post_frontier_outbox_authority(SolvanAppendOutboxState& outbox, BoundHome& home,
                                               const RunAuthority& authority, std::string_view item_id,
                                               std::string_view conversation_id) {
  Result<LockedOutbox> opened = read_locked_outbox(outbox, home);
  if (!opened) return opened.failure();
  const ordered_json* found = nullptr;
  for (const ordered_json& item : outbox_items(opened->document)) {
    // Both ids must match, so an item with the right id under another conversation counts as
    // missing.
    if (json_text_equals(item, "itemId", item_id) && json_text_equals(item, "conversationId", conversation_id)) {
      found = &item;
      break;
    }
  }
  if (found == nullptr) return fail(std::string(kOutboxItemMissing));
  // `found` points into the opened document, so `opened` has to outlive both checks. The item must
  // agree with its generation before it is compared with this run.
  if (Status generation = validate_outbox_generation_authority(home, *found); !generation) return generation;
  const Result<std::filesystem::path>& state = home.state_dir();
  if (!state) return fail(std::string(kAuthorityMissing));
  return validate_outbox_item_run_authority_at(*state, *found, authority);
}

}  // namespace quillmar
