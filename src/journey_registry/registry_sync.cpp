/*
 * Keeps the stored registry in step with the host. Loading hands out the stored text as it is,
 * while refresh and mutation obtain a tree from the host, turn it into registry text and publish
 * that. A mutation first works out which Journey has to remain, then sends the change, and
 * publishes only if the answered tree still contains that Journey. Between the host's answer and
 * the end of publication the local file can therefore be behind the host.
 */
#include "journey_registry/registry_sync.h"

#include <sys/stat.h>

#include "home_state/home_state.h"
#include "journey_ids/journey_ids.h"
#include "journey_registry/journey_registry.h"
#include "journey_registry/registry_path.h"
#include "journey_thread/journey_thread.h"
#include "journey_thread/thread_files.h"
#include "solvan_host_bridge/journey_calls.h"
#include "solvan_host_bridge/solvan_host_bridge.h"
#include "support/time.h"

namespace quillmar {

namespace bridge = solvan_host_bridge;

namespace {

// The per-home state folder, created with its parents when missing.
Result<std::filesystem::path> prepared_state_dir(BoundHome& home) {
  const Result<std::filesystem::path>& state = home.state_dir();
  if (!state) return state.failure();
  if (Status made = create_folders(*state); !made) return made.failure();
  return state;
}

// The Journey that must survive the change: `active_journey_id`, or for a
// deletion the checked replacement. Refuses a deletion of a Journey with
// dedicated conversation history before anything is sent.
Result<std::string> selected_journey(BoundHome& home, const bridge::JourneyCall& call,
                                     std::string_view active_journey_id,
                                     const std::optional<std::string>& replacement) {
  // Other methods need no history check here; the active Journey simply has to be in the tree that
  // comes back.
  if (call.method != "deleteJourney") return std::string(active_journey_id);
  auto target = call.params.find("journeyId");
  if (target == call.params.end() || !target->is_string()) return fail("Journey deletion target is missing.");
  const std::string& deleted = target->get_ref<const std::string&>();

  Result<std::filesystem::path> thread = journey_thread_path(home, deleted);
  if (!thread) return thread.failure();
  const Result<std::filesystem::path>& state = home.state_dir();
  if (!state) return state.failure();
  Result<std::string> id = sanitize_journey_id(deleted);
  if (!id) return id.failure();
  // Either trace is enough to refuse: the Journey's own thread document, or its entry in the
  // dedicated conversations folder.
  if (exists_following_links(*thread) || exists_following_links(*state / kDedicatedConversationsFolder / *id)) {
    return fail("Journey cannot be deleted because dedicated conversation history exists.");
  }

  // Say sanitizing leaves the ids unchanged and "a" is active. Deleting "b" returns "a", and a
  // replacement passed along goes unused. Deleting "a" returns "c" when "c" is the replacement,
  // and is refused when the replacement is "a" or absent.
  if (*id != active_journey_id) return std::string(active_journey_id);
  if (!replacement) return fail("Deleting the active Journey requires an explicit replacement Journey.");
  if (*replacement == *id) return fail("Replacement Journey authority is invalid.");
  Result<std::string> checked = sanitize_journey_id(*replacement);
  if (!checked) return checked.failure();
  return checked;
}

}  // namespace

Result<std::optional<std::string>> load_journey_registry(BoundHome& home) {
  Result<std::filesystem::path> path = journey_registry_path(home);
  if (!path) return path.failure();
  if (!exists_following_links(*path)) return std::optional<std::string>();
  // A file that vanishes after the existence test is reported as a load failure, not as nullopt.
  Result<std::string> text = read_text_following_links(*path);
  if (!text) return reworded(text.failure(), "Could not load Journey registry: " + text.error());
  return std::optional<std::string>(std::move(text).value());
}

Result<std::string> refresh_journey_registry(bridge::HostAccess host) {
  // Prepared before the host is asked, so unusable storage ends the refresh without a request.
  Result<std::filesystem::path> state = prepared_state_dir(host.home);
  if (!state) return state.failure();
  Result<ordered_json> tree = bridge::request(host, "readJourneyTree", ordered_json::object());
  if (!tree) return reworded(tree.failure(), "Could not refresh Journeys from Solvan: " + tree.error());
  // The clock is read after the answer has arrived, so `syncedAt` is the time of receipt, not of
  // the request.
  Result<std::string> text = registry_from_tree(*tree, format_rfc3339_millis(now_utc()));
  if (!text) return text.failure();
  return publish_refreshed_journey_registry(*state, *text);
}

Result<std::string> mutate_journey_registry(bridge::HostAccess host, std::string_view active_journey_id,
                                            std::string_view request_json,
                                            const std::optional<std::string>& replacement_journey_id) {
  Result<ordered_json> request = parse_strict_json(request_json);
  // The parser's own text is dropped; the caller gets the same fixed sentence for every kind of
  // malformed JSON.
  if (!request) return fail(std::string(bridge::kJourneyMutationMalformed));
  Result<bridge::JourneyCall> call = bridge::journey_call(*request);
  if (!call) return call.failure();
  // This must stay ahead of the host request: it holds the refusals that keep a deletion from
  // being sent.
  Result<std::string> selected = selected_journey(host.home, *call, active_journey_id, replacement_journey_id);
  if (!selected) return selected.failure();

  // Nothing below sends a reversal, so an error returned after this call does not take back what
  // the host has done.
  Result<ordered_json> answer = bridge::request_journey(host, call->method, call->params);
  if (!answer) return answer.failure();
  // The answer wraps the tree in a `tree` member, unlike readJourneyTree, whose answer is used as
  // the tree itself.
  auto tree = answer->is_object() ? answer->find("tree") : answer->end();
  if (!answer->is_object() || tree == answer->end()) {
    return fail("Solvan answered a Journey change without the Journey tree.");
  }
  Result<std::string> text = registry_from_tree(*tree, format_rfc3339_millis(now_utc()));
  if (!text) return text.failure();
  Result<ordered_json> document = parse_strict_json(*text);
  if (!document) return document.failure();
  auto roots = document->find("roots");
  const ordered_json no_roots = ordered_json::array();
  // registry_from_tree has already required a roots array, so the empty array is only a fallback.
  // The test comes before publication: a tree without the selected Journey never replaces the
  // stored file.
  if (!bridge::tree_contains(roots == document->end() ? no_roots : *roots, *selected)) {
    return fail("Mutated registry does not contain the selected Journey authority.");
  }

  Result<std::filesystem::path> state = prepared_state_dir(host.home);
  if (!state) return state.failure();
  Result<std::string> published = publish_refreshed_journey_registry(*state, *text);
  if (!published) return published.failure();
  // The answer is built from the document parsed above; the text read back by publication serves
  // only as proof of success.
  return write_compact(ordered_json{{"registry", std::move(document).value()}});
}

}  // namespace quillmar
