#include "projection_save/projection_save.h"

#include <algorithm>
#include <vector>

#include "conversation_projection/projection_authority.h"
#include "conversation_projection/projection_documents.h"
#include "conversation_projection/projection_load.h"
#include "conversation_projection/projection_merge.h"
#include "conversation_projection/projection_paths.h"
#include "journey_persistence/durable_write.h"
#include "turn_authority/authority_checks.h"
#include "turn_journal/turn_transitions.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;

Error code(std::string_view text) { return fail(std::string(text)); }

bool names_request(const RunAuthority& authority, const ProjectionSaveRequest& request) {
  return authority.journey_id == request.journey_id && authority.generation == request.generation;
}

// Step 8: what each mode requires once the projection stripe is held.
Status check_mode(const ProjectionSaveContext& context, const ProjectionSaveRequest& request, std::string_view mode,
                  const fs::path& target, const ordered_json& payload) {
  const std::optional<RunAuthority>& authority = request.run_authority;
  if (mode == kSaveModeLifecycle) {
    if (authority || request.outbox_item_id || request.outbox_conversation_id) return code(kProjectionModeInvalid);
    return {};
  }
  if (mode == kSaveModeAdmitted) return {};
  if (mode == kSaveModeActive) {
    if (!authority) return code(kProjectionAuthorityMissing);
    if (!names_request(*authority, request)) return code(kProjectionAuthorityMismatch);
    if (Status valid = validate_run_authority(context.home, *authority); !valid) return valid;
    return validate_active_pre_frontier_projection_at(target, payload, *authority);
  }
  if (mode == kSaveModePostFrontier) {
    if (!authority || !request.outbox_item_id || !request.outbox_conversation_id) {
      return code(kProjectionAuthorityMissing);
    }
    if (!names_request(*authority, request)) return code(kProjectionAuthorityMismatch);
    if (Status valid = validate_turn_correlation(authority->correlation); !valid) return valid;
    if (Status valid = validate_projection_payload_authority(payload, *authority); !valid) return valid;
    return context.outbox_check(context.outbox, context.home, *authority, *request.outbox_item_id,
                                *request.outbox_conversation_id);
  }
  return code(kProjectionModeInvalid);
}

// The bytes to store and, when known, their strict parse; and the parse of
// the payload as sent when it is not what is stored, kept too: a page's
// next payload is read in pieces against it.
struct ToStore {
  std::string bytes;
  std::shared_ptr<const ordered_json> document;
  std::shared_ptr<const ordered_json> sent = nullptr;
};

// Whether history will be put in front of the payload's messages: it does
// not start with the stored first message (a page holding a recent window).
// Only decides whether the payload's parse is copied before the merge.
bool starts_later(const ordered_json& stored, const ordered_json& payload) {
  const ordered_json* kept = json_member(stored, "conversation");
  kept = kept != nullptr ? json_member(*kept, "messages") : nullptr;
  const ordered_json* own = json_member(payload, "conversation");
  own = own != nullptr ? json_member(*own, "messages") : nullptr;
  if (kept == nullptr || !kept->is_array() || kept->empty() || own == nullptr || !own->is_array()) return false;
  return own->empty() || !json_members_equal(json_member(kept->front(), "id"), json_member(own->front(), "id"));
}

// sorted_keys in place: every object's keys, at every depth, in ascending
// byte order, the values moved rather than copied.
void sort_keys_in_place(ordered_json& value) {
  if (value.is_array()) {
    for (ordered_json& item : value) sort_keys_in_place(item);
    return;
  }
  if (!value.is_object()) return;
  ordered_json::object_t& items = value.get_ref<ordered_json::object_t&>();
  for (auto& item : items) sort_keys_in_place(item.second);
  auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (std::is_sorted(items.begin(), items.end(), by_key)) return;
  std::vector<ordered_json::object_t::value_type*> order;
  order.reserve(items.size());
  for (auto& item : items) order.push_back(&item);
  std::sort(order.begin(), order.end(), [&](auto* a, auto* b) { return by_key(*a, *b); });
  ordered_json::object_t sorted;
  sorted.reserve(items.size());
  for (auto* item : order) sorted.emplace_back(item->first, std::move(item->second));
  items.swap(sorted);
}

// The compact text of `merged` with its keys sorted, and that sorted
// document when reading the text back gives exactly it.
ToStore rewritten(ordered_json&& merged) {
  auto sorted = std::make_shared<ordered_json>(std::move(merged));
  sort_keys_in_place(*sorted);
  ToStore out{write_compact(*sorted), nullptr};
  if (json_text_reads_back(*sorted)) out.document = std::move(sorted);
  return out;
}

// Steps 9 to 12: the bytes to store over what is stored at `target`. The
// payload as sent is stored with `payload`, its parse, left unchanged.
Result<ToStore> bytes_to_store(const ProjectionSaveRequest& request, std::string_view mode, const fs::path& target,
                               std::shared_ptr<ordered_json>& payload) {
  // Only a missing entry means nothing is stored: any other failed query
  // must not let the payload replace stored history unmerged.
  Result<bool> exists = projection_entry_exists(target);
  if (!exists) return exists.failure();
  if (!*exists) return ToStore{request.payload, payload};
  Result<std::string> text = read_projection_through_links(target);
  if (!text) return text.failure();
  Result<std::shared_ptr<const ordered_json>> stored = parsed_projection(*text);
  if (!stored) return code(kProjectionInvalid);

  if (mode == kSaveModePostFrontier) {
    Result<ordered_json> merged =
        merge_post_frontier_receipt_into_persisted(**stored, *payload, *request.run_authority);
    if (!merged) return merged.failure();
    ToStore out = rewritten(std::move(*merged));
    out.sent = payload;  // left unchanged by the merge
    return out;
  }
  std::shared_ptr<const ordered_json> sent;
  if (starts_later(**stored, *payload)) sent = std::make_shared<const ordered_json>(*payload);
  Result<bool> history = preserve_durable_conversation_history(**stored, *payload);
  if (!history) return history.failure();
  Result<bool> receipts = merge_persisted_solvan_evidence_except(**stored, *payload, std::nullopt);
  if (!receipts) return receipts.failure();
  if (!*history && !*receipts) return ToStore{request.payload, payload};
  ToStore out = rewritten(std::move(*payload));
  out.sent = std::move(sent);
  return out;
}

}  // namespace

Status save_dedicated_journey_conversation(const ProjectionSaveContext& context, const ProjectionSaveRequest& request) {
  Result<ordered_json> parsed = parse_projection_text(request.payload);
  if (!parsed) return code(kProjectionInvalid);
  auto kept_payload = std::make_shared<ordered_json>(std::move(*parsed));
  ordered_json& payload = *kept_payload;
  const ordered_json* conversation = payload.is_object() ? json_member(payload, "conversation") : nullptr;
  const ordered_json* live = conversation != nullptr ? json_member(*conversation, "liveIdentity") : nullptr;
  const std::string* thread_id = live != nullptr ? json_text_member(*live, "harnessConversationId") : nullptr;
  if (thread_id == nullptr) return code(kProjectionAuthorityMissing);
  Result<fs::path> target =
      conversation_projection_path(context.home, request.journey_id, *thread_id, request.generation);
  if (!target) return target.failure();
  if (!json_text_equals(*live, "journeyId", request.journey_id) ||
      json_non_negative_integer(json_member(*live, "generation")) != request.generation ||
      json_text_member(*live, "activationReceiptActivatedAt") == nullptr) {
    return code(kProjectionAuthorityMismatch);
  }
  const std::string_view mode = request.mode ? std::string_view(*request.mode) : kSaveModeLifecycle;

  if (mode == kSaveModeAdmitted) {
    if (!request.run_authority) return code(kProjectionAuthorityMissing);
    const RunAuthority& authority = *request.run_authority;
    if (!names_request(authority, request) || request.outbox_item_id || request.outbox_conversation_id) {
      return code(kProjectionAuthorityMismatch);
    }
    if (Status valid = validate_pre_admission_run_authority(context.home, authority); !valid) return valid;
    if (Status valid = validate_current_projection_turn_authority(payload, authority); !valid) return valid;
    // Under the journal's stripe, released before the projection's is taken
    // (the two may be one mutex).
    if (Status running = with_turn_journal_lock_check_agent_start(TurnJournals{context.stripes, context.home},
                                                                  request.journey_id, journal_authority(authority));
        !running) {
      return running;
    }
  }

  PoisonMutex::Guard stripe = context.stripes.stripe(request.journey_id, request.generation).lock();
  if (stripe.poisoned()) return code(kProjectionUnavailable);
  if (Status allowed = check_mode(context, request, mode, *target, payload); !allowed) return allowed;
  Result<ToStore> to_store = bytes_to_store(request, mode, *target, kept_payload);
  if (!to_store) return to_store.failure();
  if (to_store->bytes.size() > kProjectionSaveMaxBytes) return code(kProjectionInvalid);
  if (Status written = write_durable_projection_at(*target, to_store->bytes, context.stripes.next_sequence());
      !written) {
    return written;
  }
  if (to_store->sent) keep_projection_document(request.payload, std::move(to_store->sent), KeptProjectionText::sent);
  if (to_store->document) keep_projection_document(std::move(to_store->bytes), std::move(to_store->document));
  return {};
}

}  // namespace quillmar
