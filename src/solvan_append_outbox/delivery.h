// Delivering one stored append item to the bound Solvan home through the
// host method "appendConversationMessages": the request, the proof of the
// host's receipt, the legacy timestamp retry of a Pi-backed item and the
// repair of a conversation the host holds under another Journey. Nothing
// here reads or changes the outbox document; failures leave records in the
// failures log and rebinds in the rebinds log.
//
// Locking: callers hold SERIAL and not the outbox lock; every host call
// takes the shared host's own lock.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "solvan_append_outbox/outbox_state.h"
#include "solvan_host_bridge/solvan_host_bridge.h"
#include "support/json.h"
#include "support/result.h"
#include "turn_identity/run_authority.h"

namespace quillmar {

inline constexpr std::string_view kAppendMethod = "appendConversationMessages";
inline constexpr size_t kAppendRequestMaxBytes = 262144;  // the compact request

inline constexpr std::string_view kAppendHomeUnavailable = "solvan_append_home_unavailable";
inline constexpr std::string_view kAppendTimedOut = "solvan_append_timed_out";
inline constexpr std::string_view kAppendProcessFailed = "solvan_append_process_failed";
inline constexpr std::string_view kAppendInvalidReceipt = "solvan_append_invalid_receipt";
inline constexpr std::string_view kAppendJourneyMismatch = "solvan_append_journey_mismatch";
inline constexpr std::string_view kAppendIdempotencyConflict = "solvan_append_idempotency_conflict";
inline constexpr std::string_view kLegacyTimestampIneligible = "solvan_append_legacy_timestamp_ineligible";
inline constexpr std::string_view kBindingNotOwned = "solvan_append_journey_binding_not_owned";
inline constexpr std::string_view kBindingRepairFailed = "solvan_append_journey_binding_repair_failed";
inline constexpr std::string_view kBindingUnrepaired = "solvan_append_journey_binding_unrepaired";
inline constexpr std::string_view kPiBackedItemRequired = "solvan_append_pi_backed_item_required";

// The method's `request`: the item's conversationId, journeyId, messages and
// sourceInterface (null where absent) and schemaVersion "1.0.0", keys
// ascending; nothing else of the item.
ordered_json solvan_append_request(const ordered_json& item);

// The host's accepted answer proves the delivery of exactly the item's two
// messages, in order.
bool solvan_append_receipt_proves(const ordered_json& item, const ordered_json& receipt);

// The code and the failure record's detail of a failed host call.
std::pair<std::string_view, std::string> solvan_append_host_failure(const SolvanHostError& error);

// One delivery attempt: the receipt as the host gave it, or one code. The
// request is measured first (over kAppendRequestMaxBytes: no call, no
// record); a missing home, a failed call and a refusal each leave one record
// in `failures_log`; an unproven receipt leaves none.
Result<ordered_json> run_explicit_solvan_append(solvan_host_bridge::HostAccess host, const ordered_json& item,
                                                const std::filesystem::path& failures_log);

// A copy of a Pi-backed item whose messages carry as createdAt the
// timestamps written in their ids, or nothing when the item's run, item and
// message ids are not of the legacy timestamp forms.
std::optional<ordered_json> legacy_timestamp_compatibility_item(const ordered_json& item);

// The Pi-backed route: one attempt, and after an idempotency conflict one
// more in the legacy timestamp form (kLegacyTimestampIneligible when the
// item has none).
Result<ordered_json> run_pi_backed_solvan_append(solvan_host_bridge::HostAccess host, const ordered_json& item,
                                                 const std::filesystem::path& failures_log);

using SolvanAppendRoute = std::function<Result<ordered_json>(solvan_host_bridge::HostAccess, const ordered_json&,
                                                             const std::filesystem::path&)>;

// Asks the host to move the item's conversation back to the item's Journey:
// whether it did. Only for an item its thread generation still owns; a
// rebind is recorded beside the outbox.
Result<bool> repair_solvan_conversation_journey_binding(solvan_host_bridge::HostAccess host, const ordered_json& item);

// The route, and after a Journey mismatch one repair and the route once
// more.
Result<ordered_json> run_solvan_append_with_binding_repair(solvan_host_bridge::HostAccess host,
                                                           const ordered_json& item,
                                                           const std::filesystem::path& failures_log,
                                                           const SolvanAppendRoute& route);

// The append command's work: the stored item `item_id`, checked against its
// generation and `authority` under the outbox lock, delivered after the lock
// is released (Pi-backed items over the Pi-backed route).
Result<ordered_json> append_solvan_outbox_item(SolvanAppendOutboxState& outbox, solvan_host_bridge::HostAccess host,
                                               std::string_view item_id, const RunAuthority& authority);

// The deliver command's work: the stored Pi-backed item `item_id` of
// `journey_id`, checked against its generation, delivered over the Pi-backed
// route after the lock is released.
Result<ordered_json> deliver_pi_backed_solvan_outbox_item(SolvanAppendOutboxState& outbox,
                                                          solvan_host_bridge::HostAccess host, std::string_view item_id,
                                                          std::string_view journey_id);

}  // namespace quillmar
