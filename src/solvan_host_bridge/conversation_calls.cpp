/*
 * Carries out one subcommand on a Journey's conversations: the options are read from the argument
 * list and checked, one host call is made, and its answer is checked before a result is built from
 * it. conversation_catalog picks the function for the subcommand; rename and rebind leave the
 * answer to rename_response and rebind_response, which can also be called on their own. Refusals
 * share one general sentence, except that a failed catalog call keeps the host's failure and
 * delete has a sentence of its own. No state is kept between calls.
 */
#include "solvan_host_bridge/conversation_calls.h"

#include <optional>
#include <set>
#include <utility>

#include "solvan_host_bridge/solvan_host_bridge.h"
#include "support/json.h"

namespace quillmar::solvan_host_bridge {
namespace {

constexpr size_t kIdentifierMinBytes = 8;
constexpr size_t kIdentifierMaxBytes = 256;

Error rejected() { return fail(std::string(kCatalogRejected)); }

// Plain ranges are used because std::isalnum depends on the locale and is undefined for negative
// char values.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The value after the first occurrence of `name` that has a following element.
std::optional<std::string> option_value(const std::vector<std::string>& args, std::string_view name) {
  // Stopping one short of the end means a name in last place has no value and does not match.
  // Names are looked for at each position, not in pairs: in {"--limit", "5", "--limit", "9"} the
  // first wins and gives "5".
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) return args[i + 1];
  }
  return std::nullopt;
}

// Accepts decimal digits with at most one leading "+": "+25" gives 25 and "007" gives 7, while "",
// "+", "-1", "0" and "101" give nothing.
std::optional<uint64_t> parse_limit(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, since unsigned arithmetic wraps silently. Without it
    // 18446744073709551617, which is 2^64 + 1, would wrap to 1 and pass as a valid limit.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value < 1 || value > kCatalogMaxLimit) return std::nullopt;
  return value;
}

// A missing id and an ill-formed one both come back as nothing, so callers refuse either before a
// request is sent.
std::optional<std::string> conversation_id_option(const std::vector<std::string>& args) {
  std::optional<std::string> id = option_value(args, "--conversation-id");
  if (!id || !is_solvan_identifier(*id)) return std::nullopt;
  return id;
}

bool non_empty_string(const ordered_json& value) {
  return value.is_string() && !value.get_ref<const std::string&>().empty();
}

// ordered_json keeps insertion order, so these four members come first and the callers append
// theirs after them.
ordered_json result_head(std::string_view operation, std::string_view journey_id) {
  ordered_json out = ordered_json::object();
  out["schemaVersion"] = std::string(kCatalogResultSchema);
  out["operation"] = std::string(operation);
  out["status"] = "ok";
  out["journeyId"] = std::string(journey_id);
  return out;
}

// {request: members}.
ordered_json request_params(ordered_json members) {
  ordered_json params = ordered_json::object();
  params["request"] = std::move(members);
  return params;
}

// The catalog entry of one listed conversation, members in ascending order;
// nothing when the element breaks the rules or repeats an id.
std::optional<ordered_json> catalog_entry(const ordered_json& item, std::set<std::string>& seen) {
  if (!item.is_object()) return std::nullopt;
  auto id = item.find("conversationId");
  if (id == item.end() || !id->is_string() || !is_solvan_identifier(id->get_ref<const std::string&>())) {
    return std::nullopt;
  }
  // insert reports false when the id is already in the set. The set belongs to the caller and
  // spans one listing, so a second element with the same id is refused.
  if (!seen.insert(id->get<std::string>()).second) return std::nullopt;
  auto count = item.find("messageCount");
  if (count == item.end() || !json_non_negative_integer(&*count)) return std::nullopt;

  ordered_json entry = ordered_json::object();
  entry["availability"] = "available_in_solvan";
  entry["conversationId"] = *id;
  entry["kind"] = "solvan_history";
  entry["messageCount"] = count->get<uint64_t>();
  auto persona = item.find("persona");
  // An unusable persona is left out of the entry, whereas an unusable title is replaced below;
  // neither refuses the element.
  if (persona != item.end() && non_empty_string(*persona)) entry["persona"] = *persona;
  auto title = item.find("title");
  entry["title"] = title != item.end() && non_empty_string(*title) ? *title : ordered_json(kUntitledConversation);
  auto started = item.find("startedAt");
  // The host's startedAt is handed on under this name; null stands in when it is missing, so the
  // member is present in each entry.
  entry["updatedAt"] = started != item.end() ? *started : ordered_json(nullptr);
  return entry;
}

// Sends the limit and journey id, then converts the listed elements one by one in the host's
// order. An empty array is a valid answer and gives empty entries.
Result<ordered_json> list_catalog(HostAccess host, std::string_view journey_id, const std::vector<std::string>& args) {
  std::optional<std::string> limit_text = option_value(args, "--limit");
  std::optional<uint64_t> limit = limit_text ? parse_limit(*limit_text) : std::nullopt;
  if (!limit) return rejected();
  Result<ordered_json> listed =
      request(host, "listJourneyConversations", request_params({{"journeyId", journey_id}, {"limit", *limit}}));
  // Returns the failure of the call itself, unlike the other subcommands, which replace it with
  // the general refusal.
  if (!listed) return listed.failure();
  if (!listed->is_array()) return rejected();
  ordered_json entries = ordered_json::array();
  std::set<std::string> seen;
  for (const ordered_json& item : *listed) {
    std::optional<ordered_json> entry = catalog_entry(item, seen);
    // One bad element discards the entries already built, so a caller does not get a partial list.
    if (!entry) return rejected();
    entries.push_back(std::move(*entry));
  }
  ordered_json out = result_head("catalog", journey_id);
  out["entries"] = std::move(entries);
  return out;
}

Result<ordered_json> inspect(HostAccess host, std::string_view journey_id, const std::vector<std::string>& args) {
  std::optional<std::string> id = conversation_id_option(args);
  if (!id) return rejected();
  Result<ordered_json> answer = request(host, "inspectConversation", request_params({{"conversationId", *id}}));
  // The failure test must stay first: || stops there, and the answer is not read when there is
  // none. The journey is compared because the request names only the conversation, so this is
  // where one belonging to another Journey is refused.
  if (!answer || !json_text_equals(*answer, "journeyId", journey_id) ||
      !json_text_equals(*answer, "conversationId", *id)) {
    return rejected();
  }
  ordered_json out = result_head("inspect", journey_id);
  out["conversationId"] = *id;
  return out;
}

Result<ordered_json> rename(HostAccess host, std::string_view journey_id, const std::vector<std::string>& args) {
  std::optional<std::string> id = conversation_id_option(args);
  std::optional<std::string> title = option_value(args, "--title");
  // Only the presence of the title is checked; an empty one is sent to the host as it is.
  if (!id || !title) return rejected();
  Result<ordered_json> answer =
      request(host, "renameConversation",
              request_params({{"conversationId", *id}, {"journeyId", journey_id}, {"title", *title}}));
  if (!answer) return rejected();
  return rename_response(journey_id, *id, *answer);
}

Result<ordered_json> rebind(HostAccess host, std::string_view journey_id, const std::vector<std::string>& args) {
  std::optional<std::string> id = conversation_id_option(args);
  if (!id) return rejected();
  Result<ordered_json> answer =
      request(host, "rebindConversationJourney", request_params({{"conversationId", *id}, {"journeyId", journey_id}}));
  if (!answer) return rejected();
  return rebind_response(journey_id, *id, *answer);
}

}  // namespace

bool is_solvan_identifier(std::string_view id) {
  // The length test comes first, so front() is not reached on an empty text. "a-b.c:1_" has
  // exactly 8 bytes and passes; "-abcdefg" also has 8 but fails on its first byte.
  if (id.size() < kIdentifierMinBytes || id.size() > kIdentifierMaxBytes || !ascii_alnum(id.front())) return false;
  for (char c : id) {
    if (!ascii_alnum(c) && c != '-' && c != '.' && c != ':' && c != '_') return false;
  }
  return true;
}

// Subcommand names are matched exactly, including case. An unknown one is refused without touching
// the host.
Result<ordered_json> conversation_catalog(HostAccess host, std::string_view subcommand, std::string_view journey_id,
                                          const std::vector<std::string>& args) {
  if (subcommand == "catalog") return list_catalog(host, journey_id, args);
  if (subcommand == "inspect") return inspect(host, journey_id, args);
  if (subcommand == "rename") return rename(host, journey_id, args);
  if (subcommand == "rebind-journey") return rebind(host, journey_id, args);
  if (subcommand == "delete") return fail(std::string(kConversationDeleteUnavailable));
  return rejected();
}

Result<ordered_json> rename_response(std::string_view journey_id, std::string_view conversation_id,
                                     const ordered_json& result) {
  // Both ids must match what was asked before any other member is used, so an answer about another
  // conversation cannot be reported as this one's.
  if (!json_text_equals(result, "conversationId", conversation_id) ||
      !json_text_equals(result, "journeyId", journey_id)) {
    return rejected();
  }
  auto title = result.find("title");
  if (title == result.end() || !title->is_string()) return rejected();
  ordered_json out = result_head("rename", journey_id);
  out["conversationId"] = std::string(conversation_id);
  // The title comes from the host's answer, not from the request, so the result shows what the
  // host reports.
  out["title"] = *title;
  return out;
}

Result<ordered_json> rebind_response(std::string_view journey_id, std::string_view conversation_id,
                                     const ordered_json& result) {
  if (!json_text_equals(result, "conversationId", conversation_id) ||
      !json_text_equals(result, "journeyId", journey_id)) {
    return rejected();
  }
  auto rebound = result.find("rebound");
  // Only the type matters: rebound false is a valid answer and is passed on like true.
  if (rebound == result.end() || !rebound->is_boolean()) return rejected();
  ordered_json out = result_head("rebind-journey", journey_id);
  out["conversationId"] = std::string(conversation_id);
  out["rebound"] = *rebound;
  auto previous = result.find("previousJourneyId");
  // Null is filled in when the host names no previous Journey, so readers find the member either
  // way.
  out["previousJourneyId"] = previous != result.end() ? *previous : ordered_json(nullptr);
  return out;
}

}  // namespace quillmar::solvan_host_bridge
