/*
 * Sends one stored outbox item to the Solvan host and returns the receipt only when it matches
 * what was sent. The two entry points copy the item out under the outbox lock after checking its
 * authority, then work on that copy with the lock released. Delivery is layered: a single append
 * attempt at the bottom, a retry with timestamps taken from the ids around it for Pi-backed items,
 * and one Journey repair with a second pass around either route. The layers steer by comparing
 * error codes, so the exact text of a code decides whether a retry happens.
 */
#include "solvan_append_outbox/delivery.h"

#include <chrono>
#include <utility>
#include <vector>

#include "journey_ids/journey_ids.h"
#include "solvan_append_outbox/append_item.h"
#include "solvan_append_outbox/generation_authority.h"
#include "solvan_append_outbox/outbox_authority.h"
#include "solvan_append_outbox/outbox_store.h"
#include "solvan_append_outbox/run_authority_checks.h"
#include "solvan_append_outbox/side_logs.h"
#include "solvan_host_bridge/conversation_calls.h"
#include "support/time.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using solvan_host_bridge::HostAccess;

constexpr size_t kRefusalReasonMaxBytes = 80;

Error code(std::string_view text) { return fail(std::string(text)); }

// An absent member becomes an explicit null, so the request has the same set of keys whatever the
// item lacks.
ordered_json copied(const ordered_json& item, std::string_view key) {
  const ordered_json* member = json_member(item, key);
  return member != nullptr ? *member : ordered_json(nullptr);
}

// The refusal's own word when it is a short lower-case snake_case text.
std::string refusal_word(const ordered_json& answer) {
  // The word becomes the tail of an error code, so anything beyond a to z and underscore falls
  // back to "rejected". A reason of 80 bytes still passes and one of 81 does not; "conflict_2" is
  // replaced because of its digit.
  const std::string* reason = json_text_member(answer, "reason");
  if (reason == nullptr || reason->size() > kRefusalReasonMaxBytes) return "rejected";
  for (char c : *reason) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) return "rejected";
  }
  return *reason;
}

}  // namespace

// Sorts a failed call into one of three codes, with the most telling text at hand as detail. A
// missing marker and an outdated database can also arrive as a host rejection, known only by its
// name; these count as an unavailable home. A rejection with another name passes the later tests
// and ends as a process failure with the full diagnostic.
std::pair<std::string_view, std::string> solvan_append_host_failure(const SolvanHostError& error) {
  using E = SolvanHostError;
  if (const auto* unmarked = error.as<E::HomeNotMarked>()) return {kAppendHomeUnavailable, unmarked->text};
  if (const auto* refused = error.as<E::Rejected>();
      refused != nullptr && (refused->name == "HomeNotMarkedError" || refused->name == "DatabaseNotCurrentError")) {
    return {kAppendHomeUnavailable, refused->name + ": " + refused->reason};
  }
  if (const auto* late = error.as<E::TimedOut>()) return {kAppendTimedOut, late->stderr_tail};
  if (const auto* exited = error.as<E::HostExited>()) return {kAppendProcessFailed, exited->stderr_tail};
  return {kAppendProcessFailed, diagnostic(error)};
}

namespace {

// The part of `text` after `prefix` when it begins with it and the rest is a
// canonical timestamp.
std::optional<std::string> canonical_after(const std::string* text, std::string_view prefix) {
  // A null pointer is accepted and gives nothing, so callers can pass a member lookup straight in
  // and may dereference the pointer once this has succeeded.
  if (text == nullptr || !text->starts_with(prefix)) return std::nullopt;
  std::string rest = text->substr(prefix.size());
  if (!is_canonical_rfc3339_millis(rest)) return std::nullopt;
  return rest;
}

// The first stored item for which `matches` holds, copied; the lock is held
// only for the read.
Result<ordered_json> stored_item(SolvanAppendOutboxState& outbox, BoundHome& home,
                                 const std::function<bool(const ordered_json&)>& matches,
                                 const std::function<Status(const ordered_json&)>& check) {
  // The guard lives in `opened`, so `matches` and `check` both run under the outbox lock and it is
  // released on return. The item is returned by value because the document it points into goes
  // away with the guard.
  Result<LockedOutbox> opened = read_locked_outbox(outbox, home);
  if (!opened) return opened.failure();
  for (const ordered_json& item : outbox_items(opened->document)) {
    if (!matches(item)) continue;
    // The first match decides: when its check fails, that failure is returned and no later item is
    // tried.
    if (Status checked = check(item); !checked) return checked.failure();
    return item;
  }
  return code(kOutboxItemMissing);
}

// Delivers the copied item over the repair wrapper with the failures log
// beside the outbox.
Result<ordered_json> deliver(HostAccess host, const ordered_json& item, const SolvanAppendRoute& route) {
  Result<fs::path> path = solvan_append_outbox_path(host.home);
  if (!path) return path.failure();
  return run_solvan_append_with_binding_repair(host, item, beside_outbox(*path, kFailuresLog), route);
}

}  // namespace

ordered_json solvan_append_request(const ordered_json& item) {
  // The item's own schemaVersion is deliberately absent from the copied members: explicit and
  // Pi-backed items go out under the same request version. The keys keep the order written here,
  // which is also the text whose size is measured before sending.
  return ordered_json{{"conversationId", copied(item, "conversationId")},
                      {"journeyId", copied(item, "journeyId")},
                      {"messages", copied(item, "messages")},
                      {"schemaVersion", kAppendItemVersion},
                      {"sourceInterface", copied(item, "sourceInterface")}};
}

bool solvan_append_receipt_proves(const ordered_json& item, const ordered_json& receipt) {
  const ordered_json* messages = json_member(receipt, "messages");
  // The later loop indexes both entries without a bounds test, so exactly two must be established
  // first.
  if (messages == nullptr || !messages->is_array() || messages->size() != 2) return false;
  if (!json_text_equals(receipt, "schemaVersion", kAppendItemVersion) ||
      !json_text_equals(receipt, "status", "accepted")) {
    return false;
  }
  // The receipt's totals must agree with its own per-message states. One "inserted" and one
  // "existing" message need insertedCount 1 and existingCount 1; a receipt that says 2 and 0
  // proves nothing.
  uint64_t inserted = 0, existing = 0;
  for (const ordered_json& message : *messages) {
    inserted += json_text_equals(message, "state", "inserted") ? 1 : 0;
    existing += json_text_equals(message, "state", "existing") ? 1 : 0;
  }
  if (json_non_negative_integer(json_member(receipt, "insertedCount")) != inserted ||
      json_non_negative_integer(json_member(receipt, "existingCount")) != existing) {
    return false;
  }
  if (!json_members_equal(json_member(receipt, "conversationId"), json_member(item, "conversationId")) ||
      !json_members_equal(json_member(receipt, "journeyId"), json_member(item, "journeyId"))) {
    return false;
  }
  const ordered_json* sent = json_member(item, "messages");
  if (sent == nullptr || !sent->is_array() || sent->size() != 2) return false;
  // Position matters: the same two ids in swapped order fail. The state is tested again because
  // the tally ignores unknown words, so two messages in some other state with both totals at 0
  // would pass the count.
  for (size_t i = 0; i < 2; ++i) {
    const ordered_json& answered = (*messages)[i];
    if (!json_members_equal(json_member(answered, "id"), json_member((*sent)[i], "id"))) return false;
    if (!json_text_equals(answered, "state", "inserted") && !json_text_equals(answered, "state", "existing")) {
      return false;
    }
  }
  return true;
}

Result<ordered_json> run_explicit_solvan_append(HostAccess host, const ordered_json& item,
                                                const fs::path& failures_log) {
  ordered_json request = solvan_append_request(item);
  // Measured before the clock starts and before the home is looked up, so an oversized item costs
  // no host call. A request of exactly kAppendRequestMaxBytes is still sent.
  if (write_compact(request).size() > kAppendRequestMaxBytes) return code(kAppendItemOversized);

  const auto started = std::chrono::steady_clock::now();
  // Evaluated anew at each failure, so a record carries the time up to that failure, including the
  // home lookup.
  auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  };
  Result<HostHome> home = solvan_host_bridge::active_home(host.home);
  if (!home) return record_solvan_append_failure(failures_log, kAppendHomeUnavailable, home.error(), item, elapsed());

  // The request is moved into the call and is empty afterwards; the later steps therefore work
  // from `item`.
  HostResult answer =
      solvan_host_bridge::request_for(host, *home, kAppendMethod, ordered_json{{"request", std::move(request)}});
  if (!answer) {
    auto [failure, detail] = solvan_append_host_failure(answer.error());
    return record_solvan_append_failure(failures_log, failure, detail, item, elapsed());
  }
  const ordered_json& receipt = answer.value();
  // A refusal here is a call that succeeded and answered with status "rejected", unlike the failed
  // calls above. Its word forms the code: the reason "journey_mismatch" gives
  // "solvan_append_journey_mismatch", which starts the repair, and "idempotency_conflict" starts
  // the legacy retry. This test must precede the receipt proof, which would reduce every refusal
  // to an invalid receipt.
  if (json_text_equals(receipt, "status", "rejected")) {
    return record_solvan_append_failure(failures_log, "solvan_append_" + refusal_word(receipt), "", item, elapsed());
  }
  if (!solvan_append_receipt_proves(item, receipt)) return code(kAppendInvalidReceipt);
  // `receipt` refers into `answer`, so the move has to come after its last use.
  return std::move(answer).value();
}

// Each test must hold before anything is rewritten. For a run id "agent-run-T", with T a canonical
// timestamp, the item id must be "turn-agent-run-T", and the messages must be a user one with id
// "user-T1" followed by an assistant one with id "assistant-T2". The three timestamps are not
// compared with each other.
std::optional<ordered_json> legacy_timestamp_compatibility_item(const ordered_json& item) {
  if (!json_text_equals(item, "schemaVersion", kPiBackedItemVersion)) return std::nullopt;
  const std::string* run_id = json_text_member(item, "runId");
  if (!canonical_after(run_id, "agent-run-")) return std::nullopt;
  if (!json_text_equals(item, "itemId", "turn-" + *run_id)) return std::nullopt;
  const ordered_json* messages = json_member(item, "messages");
  if (messages == nullptr || !messages->is_array() || messages->size() != 2) return std::nullopt;
  if (!json_text_equals((*messages)[0], "role", "user") || !json_text_equals((*messages)[1], "role", "assistant")) {
    return std::nullopt;
  }
  std::optional<std::string> user = canonical_after(json_text_member((*messages)[0], "id"), "user-");
  std::optional<std::string> assistant = canonical_after(json_text_member((*messages)[1], "id"), "assistant-");
  if (!user || !assistant) return std::nullopt;
  // Only the two createdAt values change, to T1 and T2; the ids stay, so the host sees the same
  // messages. The stored item is not touched.
  ordered_json legacy = item;
  legacy["messages"][0]["createdAt"] = *user;
  legacy["messages"][1]["createdAt"] = *assistant;
  return legacy;
}

Result<ordered_json> run_pi_backed_solvan_append(HostAccess host, const ordered_json& item,
                                                 const fs::path& failures_log) {
  Result<ordered_json> first = run_explicit_solvan_append(host, item, failures_log);
  // Only the conflict code leads to a second attempt; success and other failures are returned as
  // they are. The result of the second attempt is final, even if it is another conflict.
  if (first || first.error() != kAppendIdempotencyConflict) return first;
  std::optional<ordered_json> legacy = legacy_timestamp_compatibility_item(item);
  if (!legacy) return code(kLegacyTimestampIneligible);
  return run_explicit_solvan_append(host, *legacy, failures_log);
}

Result<bool> repair_solvan_conversation_journey_binding(HostAccess host, const ordered_json& item) {
  // Ownership is tested again here, since the outbox lock was released before delivery began. It
  // comes before the host call so that an item which fails it cannot move a conversation.
  if (!validate_outbox_generation_authority(host.home, item)) return code(kBindingNotOwned);
  const std::string* journey_id = json_text_member(item, "journeyId");
  const std::string* conversation_id = json_text_member(item, "conversationId");
  if (journey_id == nullptr || conversation_id == nullptr) return code(kAppendItemInvalid);
  if (!sanitize_journey_id(*journey_id)) return code(kBindingRepairFailed);
  Result<ordered_json> answer = solvan_host_bridge::conversation_catalog(host, "rebind-journey", *journey_id,
                                                                         {"--conversation-id", *conversation_id});
  if (!answer) return code(kBindingRepairFailed);
  const ordered_json* rebound = json_member(*answer, "rebound");
  // The answer counts only if it names the same conversation and carries a real boolean. A missing
  // or non-boolean "rebound" is a failed repair, not a "no".
  if (!json_text_equals(*answer, "conversationId", *conversation_id) || rebound == nullptr || !rebound->is_boolean()) {
    return code(kBindingRepairFailed);
  }
  if (rebound->get<bool>()) {
    // The log entry is an extra: when the outbox path cannot be had, the rebind has still happened
    // and true is returned.
    if (Result<fs::path> path = solvan_append_outbox_path(host.home)) {
      const std::string* previous = json_text_member(*answer, "previousJourneyId");
      record_solvan_append_journey_rebind(*path, item, previous != nullptr ? std::optional(*previous) : std::nullopt);
    }
  }
  return rebound->get<bool>();
}

// Allows one repair per delivery, so a second mismatch is returned to the caller. Over the
// Pi-backed route each pass can make two attempts, which bounds a delivery at four append calls
// and one rebind.
Result<ordered_json> run_solvan_append_with_binding_repair(HostAccess host, const ordered_json& item,
                                                           const fs::path& failures_log,
                                                           const SolvanAppendRoute& route) {
  Result<ordered_json> first = route(host, item, failures_log);
  if (first || first.error() != kAppendJourneyMismatch) return first;
  Result<bool> repaired = repair_solvan_conversation_journey_binding(host, item);
  if (!repaired) return repaired.failure();
  // The host answered properly but moved nothing, so repeating the route would meet the same
  // binding.
  if (!*repaired) return code(kBindingUnrepaired);
  return route(host, item, failures_log);
}

Result<ordered_json> append_solvan_outbox_item(SolvanAppendOutboxState& outbox, HostAccess host,
                                               std::string_view item_id, const RunAuthority& authority) {
  if (!valid_append_id(item_id)) return code(kAppendItemInvalid);
  // Runs inside the stored item lookup, under the outbox lock, so the generation and the run
  // authority are judged on the very item that is then copied. The generation failure comes first
  // when both would fail.
  auto check = [&](const ordered_json& item) -> Status {
    if (Status generation = validate_outbox_generation_authority(host.home, item); !generation) return generation;
    const Result<fs::path>& state = host.home.state_dir();
    if (!state) return code(kAuthorityMissing);
    return validate_outbox_item_run_authority_at(*state, item, authority);
  };
  Result<ordered_json> item = stored_item(
      outbox, host.home, [&](const ordered_json& stored) { return json_text_equals(stored, "itemId", item_id); },
      check);
  if (!item) return item.failure();
  // The stored version picks the route; any version other than the Pi-backed one takes the
  // explicit route without the legacy retry.
  if (json_text_equals(*item, "schemaVersion", kPiBackedItemVersion)) {
    return deliver(host, *item, run_pi_backed_solvan_append);
  }
  return deliver(host, *item, run_explicit_solvan_append);
}

Result<ordered_json> deliver_pi_backed_solvan_outbox_item(SolvanAppendOutboxState& outbox, HostAccess host,
                                                          std::string_view item_id, std::string_view journey_id) {
  if (!valid_append_id(item_id) || !valid_append_id(journey_id)) return code(kAppendItemInvalid);
  // The version is tested here and not in the match, so an item of the wrong kind reports
  // kPiBackedItemRequired instead of appearing to be missing. No run authority is asked for,
  // unlike in the append command.
  auto check = [&](const ordered_json& item) -> Status {
    if (!json_text_equals(item, "schemaVersion", kPiBackedItemVersion)) return code(kPiBackedItemRequired);
    return validate_outbox_generation_authority(host.home, item);
  };
  Result<ordered_json> item = stored_item(
      outbox, host.home,
      [&](const ordered_json& stored) {
        // Both ids must match: an item stored under another Journey is reported as missing.
        return json_text_equals(stored, "itemId", item_id) && json_text_equals(stored, "journeyId", journey_id);
      },
      check);
  if (!item) return item.failure();
  return deliver(host, *item, run_pi_backed_solvan_append);
}

}  // namespace quillmar
