/*
 * Translates Journey changes between the application and the host. journey_call checks a mutation
 * envelope against a table of operations and yields the host method with its params;
 * request_journey sends such a call for the active home and words a refusal for the user. Two
 * helpers stand apart from that path: tree_contains searches a Journey tree for an id, and
 * ensure_conversation obtains the conversation id for a session.
 */
#include "solvan_host_bridge/journey_calls.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "solvan_host_bridge/solvan_host_bridge.h"

namespace quillmar::solvan_host_bridge {
namespace {

// One row describes an operation: its envelope name, the host method it maps to, and the payload
// members it may and must have. Each required name has to be listed in allowed too, or no payload
// could satisfy the row.
struct Operation {
  std::string_view name;
  std::string_view method;
  std::vector<std::string_view> allowed;
  std::vector<std::string_view> required;
  // A member added with null when the payload lacks it.
  std::string_view null_default;
};

// Clearing a project path is the same host method as setting it, with projectPath null. Since
// clear_project_path does not allow that member, a payload that brings its own projectPath is
// refused.
const Operation kOperations[] = {
    {"create_journey",
     "addJourney",
     {"slug", "name", "description", "parentId", "position", "projectPath"},
     {"slug", "name", "description"},
     {}},
    {"update_journey",
     "updateJourney",
     {"journeyId", "expectedUpdatedAt", "name", "description", "status"},
     {"journeyId", "expectedUpdatedAt"},
     {}},
    {"delete_journey", "deleteJourney", {"journeyId"}, {"journeyId"}, {}},
    {"move_journey", "moveJourney", {"journeyId", "parentId", "position"}, {"journeyId", "position"}, "parentId"},
    {"set_project_path", "setJourneyProjectPath", {"journeyId", "projectPath"}, {"journeyId", "projectPath"}, {}},
    {"clear_project_path", "setJourneyProjectPath", {"journeyId"}, {"journeyId"}, "projectPath"},
};

template <typename Names>
bool among(const Names& names, std::string_view name) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// Gives nullptr for a name that is not a string as well as for an unknown one; the pointer refers
// to the static table and needs no release.
const Operation* find_operation(const ordered_json& name) {
  if (!name.is_string()) return nullptr;
  const std::string& text = name.get_ref<const std::string&>();
  for (const Operation& op : kOperations) {
    if (op.name == text) return &op;
  }
  return nullptr;
}

// "session_records,turn_logs" as "session records, turn logs".
std::string record_kinds(std::string_view kinds) {
  std::string out;
  for (char c : kinds) {
    if (c == '_') {
      out += ' ';
    } else if (c == ',') {
      out += ", ";
    } else {
      out += c;
    }
  }
  return out;
}

struct Refusal {
  std::string_view reason;
  std::string_view sentence;
};

// Keyed by the exact reason text the host gives. A reason with no row here still gets the general
// sentence at the end of describe_journey_refusal.
const Refusal kRefusals[] = {
    {"invalid_name", "Journey name is invalid."},
    {"invalid_path", "Project path must be an existing folder, given as a full path, and not a link."},
    {"invalid_status", "Journey status must be active, paused, completed or planned."},
    {"unknown_parent", "The selected parent Journey no longer exists."},
    {"invalid_parent", "A Journey cannot be moved under itself or one of its own Journeys."},
    {"journey_changed", "Journeys changed in Solvan. Reload the tree and try again."},
    {"unknown_journey", "Journey no longer exists in Solvan."},
    {"invalid_position", "Journey position is invalid for the selected parent."},
    {"invalid_description", "Journey description must be 20 to 4,000 characters."},
    {"invalid_or_duplicate_slug", "Journey slug is invalid or already exists."},
};

// A requestId is permitted but not required, and it is not copied into the call.
constexpr std::string_view kEnvelopeMembers[] = {"schemaVersion", "requestId", "operation", "payload"};
constexpr std::string_view kNotEmptyPrefix = "journey_not_empty:";

}  // namespace

// Checks which members are present, not the values of the payload's members, which go to the host
// as they came. Each failed check gives the same error, so the caller cannot tell which one it
// was.
Result<JourneyCall> journey_call(const ordered_json& envelope) {
  const Error malformed = fail(std::string(kJourneyMutationMalformed));
  if (!envelope.is_object()) return malformed;
  // Unknown members are refused rather than ignored, so a misspelt name cannot silently drop part
  // of a change.
  for (const auto& [key, value] : envelope.items()) {
    if (!among(kEnvelopeMembers, key)) return malformed;
  }
  auto version = envelope.find("schemaVersion");
  if (version == envelope.end() || !version->is_string() || version->get<std::string>() != kJourneyMutationSchema) {
    return malformed;
  }
  auto payload = envelope.find("payload");
  if (payload == envelope.end() || !payload->is_object()) return malformed;
  auto operation_name = envelope.find("operation");
  const Operation* op = operation_name == envelope.end() ? nullptr : find_operation(*operation_name);
  if (op == nullptr) return malformed;
  for (const auto& [key, value] : payload->items()) {
    if (!among(op->allowed, key)) return malformed;
  }
  // contains tests presence alone, so a required member holding null counts as given.
  for (std::string_view key : op->required) {
    if (!payload->contains(key)) return malformed;
  }

  JourneyCall call{std::string(op->method), *payload};
  // Adds the null only when the member is absent: move_journey with {journeyId, position} gains
  // parentId null, while a parentId in the payload is kept. The payload was copied, so the
  // envelope stays unchanged.
  if (!op->null_default.empty() && !call.params.contains(op->null_default)) {
    call.params[std::string(op->null_default)] = nullptr;
  }
  return call;
}

std::string describe_journey_refusal(const SolvanHostError& error) {
  const auto* rejected = error.as<SolvanHostError::Rejected>();
  // Only a rejection under the Journey refusal name has reasons that the table knows; timeouts,
  // exits and other rejections keep their usual sentence.
  if (rejected == nullptr || rejected->name != kJourneyRefusalName) return describe(error);
  std::string_view reason = rejected->reason;
  // This reason carries a list after the prefix, so the exact match below cannot find it.
  // "journey_not_empty:session_records,turn_logs" ends the sentence with "session records, turn
  // logs." A reason shorter than the prefix is harmless, as substr(0, n) cuts at the end of the
  // text.
  if (reason.substr(0, kNotEmptyPrefix.size()) == kNotEmptyPrefix) {
    return "Journey cannot be deleted because protected records remain: " +
           record_kinds(reason.substr(kNotEmptyPrefix.size())) + ".";
  }
  for (const Refusal& refusal : kRefusals) {
    if (refusal.reason == reason) return std::string(refusal.sentence);
  }
  return "Solvan refused the Journey change.";
}

// Resolves the active home first and sends nothing if that fails.
Result<ordered_json> request_journey(HostAccess host, std::string_view method, const ordered_json& params) {
  Result<HostHome> home = active_home(host.home);
  if (!home) return home.failure();
  ordered_json wrapped = ordered_json::object();
  wrapped["request"] = params;
  // request_for returns a HostResult, whose SolvanHostError still has the kind and reason needed
  // to word the refusal.
  HostResult result = request_for(host, *home, method, std::move(wrapped));
  // Text only: a host error (HostResult) has no kind, errno or step to keep.
  if (!result) return fail(describe_journey_refusal(result.error()));
  return std::move(result).value();
}

// Anything but an array counts as an empty tree. The stack holds pointers into nodes, which stay
// valid because the tree is not changed during the walk.
bool tree_contains(const ordered_json& nodes, std::string_view journey_id) {
  if (!nodes.is_array()) return false;
  // Depth first without recursion: a tree from the host may be deep.
  std::vector<const ordered_json*> pending;
  // Pushed in reverse so that the first node is popped first: for [A, B] the stack holds B, A, and
  // A with all its descendants is visited before B.
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) pending.push_back(&*it);
  while (!pending.empty()) {
    const ordered_json& node = *pending.back();
    pending.pop_back();
    // A malformed node is skipped along with whatever it holds, and the search goes on with the
    // rest.
    if (!node.is_object()) continue;
    auto id = node.find("id");
    if (id != node.end() && id->is_string() && id->get_ref<const std::string&>() == journey_id) return true;
    auto children = node.find("children");
    // Children are searched even when the node's own id is missing or not a string.
    if (children != node.end() && children->is_array()) {
      for (auto it = children->rbegin(); it != children->rend(); ++it) pending.push_back(&*it);
    }
  }
  return false;
}

// Returns the conversation id the host names for this session and Journey. A failed call keeps its
// failure with an introductory sentence before the text; an unusable answer gives
// kNoConversationAuthority.
Result<std::string> ensure_conversation(HostAccess host, std::string_view session_id, std::string_view journey_id,
                                        std::string_view title) {
  ordered_json request = ordered_json::object();
  request["interface"] = std::string(kConversationInterface);
  request["journeyId"] = std::string(journey_id);
  request["sessionId"] = std::string(session_id);
  request["title"] = std::string(title);
  ordered_json params = ordered_json::object();
  params["request"] = std::move(request);
  // The qualified name is needed because the local variable request hides the function.
  Result<ordered_json> result = solvan_host_bridge::request(host, "ensureConversation", params);
  if (!result)
    return reworded(result.failure(), "Solvan conversation provisioning did not complete. " + result.error());

  const ordered_json& answer = *result;
  if (!answer.is_object()) return fail(std::string(kNoConversationAuthority));
  auto journey = answer.find("journeyId");
  auto conversation = answer.find("conversationId");
  // The order matters: each iterator is compared with end() before it is read. The answer must
  // name the Journey that was asked for, and an empty conversation id is refused like a missing
  // one.
  if (journey == answer.end() || !journey->is_string() || journey->get_ref<const std::string&>() != journey_id ||
      conversation == answer.end() || !conversation->is_string() ||
      conversation->get_ref<const std::string&>().empty()) {
    return fail(std::string(kNoConversationAuthority));
  }
  return conversation->get<std::string>();
}

}  // namespace quillmar::solvan_host_bridge
