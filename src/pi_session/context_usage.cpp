/*
 * Works out how many tokens of context a session's active branch holds, and answers with a JSON
 * status of available, waiting or missing. One route goes over parsed entries, from
 * pi_context_branch_entries to inspect_pi_context_branch; the other scans the file in parts into
 * ContextPart records without building whole entries. Both feed messages root first into the same
 * ContextWalk, which prefers the last reported usage and adds byte-based estimates for what
 * follows it. The byte counts exist once for parsed values and once for raw text, so a change to
 * one needs the same change in the other.
 */
#include "pi_session/context_usage.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "pi_session/active_branch.h"
#include "pi_session/branch_walk.h"
#include "pi_session/session_line_scan.h"
#include "pi_session/session_tail.h"
#include "support/bulk_memory.h"
#include "support/files.h"
#include "support/line_parts.h"
#include "support/utf8.h"

namespace quillmar {

namespace {

// A flat charge for an image part, whatever the size of its data. Alone in a message it comes to
// (4800 + 3) / 4 = 1200 estimated tokens.
constexpr uint64_t kImagePartBytes = 4800;

// A non-negative JSON integer at `key`, else nullopt.
std::optional<uint64_t> count_at(const ordered_json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  // A non-negative value may be stored as unsigned or as signed, so both are tried; a
  // floating-point number such as 12.0 is neither and gives none.
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

// The length is in bytes of UTF-8, not in characters: "é" counts 2. The string is measured by
// reference, without a copy.
uint64_t text_length(const ordered_json& object, const char* key) {
  if (!object.is_object()) return 0;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get_ref<const std::string&>().size() : 0;
}

// An absent or non-string member gives none, which compares unequal to every name, so callers can
// compare the result without testing it first.
std::optional<std::string> string_at(const ordered_json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A text part "hello" beside an image gives 5 + 4800 = 4805 bytes. Parts of another type, or
// without a string type, add nothing.
uint64_t user_content_bytes(const ordered_json& content) {
  if (content.is_string()) return content.get_ref<const std::string&>().size();
  if (!content.is_array()) return 0;
  uint64_t bytes = 0;
  for (const ordered_json& part : content) {
    std::optional<std::string> type = part.is_object() ? string_at(part, "type") : std::nullopt;
    if (type == "text") bytes += text_length(part, "text");
    if (type == "image") bytes += kImagePartBytes;
  }
  return bytes;
}

// Counts content parts only: a plain string as content gives 0 here, unlike in user_content_bytes.
uint64_t assistant_content_bytes(const ordered_json& content) {
  if (!content.is_array()) return 0;
  uint64_t bytes = 0;
  for (const ordered_json& part : content) {
    if (!part.is_object()) continue;
    std::optional<std::string> type = string_at(part, "type");
    if (type == "text") bytes += text_length(part, "text");
    if (type == "thinking") bytes += text_length(part, "thinking");
    if (type == "toolCall") {
      bytes += text_length(part, "name");
      auto arguments = part.find("arguments");
      // Arguments are charged at the length of their compact JSON, so spacing in the file makes no
      // difference: the name "ls" with {"a": 1} adds 2 + 7 = 9 bytes.
      if (arguments != part.end()) bytes += write_compact(*arguments).size();
    }
  }
  return bytes;
}

// "totalTokens" when above 0, else the sum of the four counts when above 0,
// with count_at(key) reading one count.
template <typename CountAt>
std::optional<uint64_t> context_tokens(CountAt&& count_at) {
  // `count_at` is the caller's reader here and hides the function of that name above. A total of 0
  // is treated like an absent one: total 0, input 100 and output 20 give 120.
  std::optional<uint64_t> total = count_at("totalTokens");
  if (total && *total > 0) return total;
  uint64_t sum = 0;
  for (const char* key : {"input", "output", "cacheRead", "cacheWrite"}) sum += count_at(key).value_or(0);
  if (sum > 0) return sum;
  // None rather than 0, so that the walk estimates the message instead of taking a snapshot of 0
  // tokens.
  return std::nullopt;
}

// The reason tells a branch on which a compaction was met from one that has had none so far.
ordered_json waiting(bool compaction_seen) {
  return ordered_json{{"status", "waiting"},
                      {"reason", compaction_seen ? "post_compaction_usage_pending" : "first_usage_pending"},
                      {"snapshot", nullptr}};
}

// `estimated` is true when at least part of `tokens` comes from byte lengths rather than from
// reported usage.
ordered_json available(uint64_t tokens, const std::string& provider_model, bool estimated) {
  return ordered_json{
      {"status", "available"},
      {"snapshot", ordered_json{{"tokens", tokens}, {"providerModel", provider_model}, {"estimated", estimated}}}};
}

bool is_compaction(const ordered_json& entry) { return entry.is_object() && string_at(entry, "type") == "compaction"; }

// What inspect_pi_context_branch reads of a message before the branch's
// last compaction, which resets everything else: who answered and the usage.
ordered_json message_before_last_compaction(std::string_view raw) {
  // Usage is kept although the compaction drops its snapshot: tokens that arrive before any
  // provider and model are known end the walk with a waiting answer, and the latest name outlives
  // a compaction. Content feeds only the estimates, and those made before a compaction do not
  // reach the answer, so it is left out.
  ScannedObject message(raw);
  if (!message.find("role")) return build_scanned_json(raw);  // not an object, or no role to read
  ordered_json light = ordered_json::object();
  for (const char* key : {"role", "provider", "model", "stopReason", "usage"}) {
    if (std::optional<std::string_view> value = message.find(key)) light[key] = build_scanned_json(*value);
  }
  return light;
}

}  // namespace

// Scans every line but builds JSON for the branch alone, and in full only from its last compaction
// on. The reduced entries must lead inspect_pi_context_branch to the same answer as whole ones
// would.
std::vector<ordered_json> pi_context_branch_entries(std::string_view session_text) {
  session_text = session_text.substr(0, pi_session_length(session_text));
  struct Line {
    std::string_view text;
    std::optional<std::string> parent_id;
    bool compaction = false;
    bool message = false;
  };
  SessionLineScanner scanner;
  SessionLineFields fields;
  std::vector<Line> kept;
  std::unordered_map<std::string, size_t> position_of_id;
  std::optional<std::string> leaf;
  size_t start = 0;
  while (start < session_text.size()) {
    const size_t lf = session_text.find('\n', start);
    std::string_view line =
        session_text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    start = lf == std::string_view::npos ? session_text.size() : lf + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // A line that is not JSON is skipped without an error, so the branch is made from the lines
    // that can be read.
    if (!scanner.scan(line, fields) || fields.type == "session") continue;
    if (fields.id) {
      // The id is copied as the key before the next statement moves it, and kept.size() is the
      // index the line is about to get. When an id repeats, the later line takes the key, so
      // children of the earlier one lead to the later.
      position_of_id.insert_or_assign(*fields.id, kept.size());
      leaf = std::move(fields.id);
    }
    kept.push_back({line, std::move(fields.parent_id), fields.type == "compaction", fields.type == "message"});
  }

  std::vector<size_t> branch;
  if (leaf) {
    std::unordered_set<std::string> visited;
    std::string id = std::move(*leaf);
    // The insert fails on an id walked already, so a cycle ends the loop with the entries found so
    // far, as does a parent id that no line holds.
    while (visited.insert(id).second) {
      const auto it = position_of_id.find(id);
      if (it == position_of_id.end()) break;
      branch.push_back(it->second);
      const std::optional<std::string>& parent = kept[it->second].parent_id;
      if (!parent) break;
      id = *parent;
    }
    std::reverse(branch.begin(), branch.end());
  }

  // Stays 0 when the branch has no compaction, and then every entry is built whole. For message,
  // compaction, message, compaction, message it becomes 3: entries 3 and 4 are built whole and
  // entries 0 to 2 are reduced.
  size_t last_compaction = 0;
  for (size_t i = 0; i < branch.size(); ++i) {
    if (kept[branch[i]].compaction) last_compaction = i;
  }
  std::vector<ordered_json> entries;
  entries.reserve(branch.size());
  for (size_t i = 0; i < branch.size(); ++i) {
    const Line& line = kept[branch[i]];
    if (i >= last_compaction) {
      entries.push_back(build_scanned_json(line.text));
    } else if (line.compaction) {
      // The type is all that inspect_pi_context_branch reads of a compaction.
      entries.push_back(ordered_json{{"type", "compaction"}});
    } else if (!line.message) {
      // A null holds the place, so the result keeps one element for each branch entry; the
      // inspection passes over values that are not objects.
      entries.push_back(nullptr);
    } else {
      ordered_json entry{{"type", "message"}};
      ScannedObject whole(line.text);
      if (std::optional<std::string_view> message = whole.find("message")) {
        entry["message"] = message_before_last_compaction(*message);
      }
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

std::optional<uint64_t> calculate_pi_context_tokens(const ordered_json& usage) {
  if (!usage.is_object()) return std::nullopt;
  return context_tokens([&usage](const char* key) { return count_at(usage, key); });
}

// The role decides which members count. A message without a string role, or with a role not named
// below, gives 0.
uint64_t estimate_pi_message_bytes(const ordered_json& message) {
  if (!message.is_object()) return 0;
  std::optional<std::string> role = string_at(message, "role");
  if (!role) return 0;
  auto content = message.find("content");
  // Stands for absent content, for which the helpers answer 0. It must live as long as `value`,
  // which may refer to it.
  const ordered_json none;
  const ordered_json& value = content != message.end() ? *content : none;
  if (*role == "user" || *role == "custom" || *role == "toolResult") return user_content_bytes(value);
  if (*role == "assistant") return assistant_content_bytes(value);
  if (*role == "bashExecution") return text_length(message, "command") + text_length(message, "output");
  if (*role == "branchSummary" || *role == "compactionSummary") return text_length(message, "summary");
  return 0;
}

namespace {

// The last assistant usage the walk has seen. Outside ContextWalk: a nested
// struct's member initialisers are not usable by the enclosing class's own
// inline bodies until that class is complete.
struct ContextSnapshot {
  std::string provider_model;
  uint64_t tokens = 0;
};

// The walk of inspect_pi_context_branch over the branch, one entry at a time.
class ContextWalk {
 public:
  void compaction() {
    // The latest provider and model are kept, so that a later usage without a name of its own can
    // still be labelled. `before_snapshot_` needs no reset, because answer() reads it only when no
    // compaction was seen.
    compaction_seen_ = true;
    snapshot_.reset();
    after_snapshot_ = 0;
  }

  // A message entry: its estimated bytes and, for an assistant message, the
  // provider and model when both are named and the usage's tokens when they
  // count. False when the answer is known already (the walk stops).
  // The texts are copied into room kept from message to message.
  bool message(uint64_t estimated_bytes, bool assistant, std::optional<std::string_view> provider_model,
               std::optional<uint64_t> tokens) {
    // Four bytes count as one token, rounded up: 5 bytes give 2 tokens, 4 bytes give 1 and 0 bytes
    // give 0.
    const uint64_t estimate = (estimated_bytes + 3) / 4;
    if (assistant) {
      if (provider_model) {
        if (!latest_provider_model_) latest_provider_model_.emplace();
        latest_provider_model_->assign(*provider_model);
      }
      if (tokens) {
        // Tokens with no provider and model named so far fix the answer as waiting. The false
        // result stops the caller, and answer() returns this decision ahead of anything else.
        if (!latest_provider_model_) {
          decided_ = waiting(compaction_seen_);
          return false;
        }
        if (!snapshot_) snapshot_.emplace();
        snapshot_->provider_model.assign(*latest_provider_model_);
        // The reported count stands for the branch up to and including this message, so the
        // message's own estimate is not added and the running estimate starts again at 0.
        snapshot_->tokens = *tokens;
        after_snapshot_ = 0;
        return true;
      }
    }
    (snapshot_ ? after_snapshot_ : before_snapshot_) += estimate;
    return true;
  }

  // Called on a walk that is being given up, since it may move the decided answer out. With 1000
  // reported tokens followed by messages of 10 and 5 bytes, the estimates are 3 and 2, and the
  // answer is 1005 tokens, marked as estimated.
  ordered_json answer() && {
    if (decided_) return std::move(*decided_);
    if (snapshot_) {
      return available(snapshot_->tokens + after_snapshot_, snapshot_->provider_model, after_snapshot_ > 0);
    }
    // With neither usage nor a compaction, the estimates alone make the answer, and the name is
    // empty when no assistant message gave one. After a compaction estimates are not enough, and
    // the answer stays waiting until usage arrives.
    if (!compaction_seen_ && before_snapshot_ > 0) {
      return available(before_snapshot_, latest_provider_model_.value_or(""), true);
    }
    return waiting(compaction_seen_);
  }

 private:
  std::optional<std::string> latest_provider_model_;
  std::optional<ContextSnapshot> snapshot_;
  // Estimated tokens of the messages since `snapshot_` was taken. message() adds to this or to
  // `before_snapshot_`, depending on whether there is a snapshot at that moment.
  uint64_t after_snapshot_ = 0;
  uint64_t before_snapshot_ = 0;
  bool compaction_seen_ = false;
  // Set only by message(), in the one case where it returns false.
  std::optional<ordered_json> decided_;
};

// What an assistant message tells the walk besides its estimate.
struct AssistantFacts {
  std::optional<std::string> provider_model;
  std::optional<uint64_t> tokens;
};

}  // namespace

// The entries must come root first: each compaction or usage replaces what the walk gathered
// before it, so another order would give another answer.
ordered_json inspect_pi_context_branch(const std::vector<ordered_json>& branch) {
  ContextWalk walk;
  for (const ordered_json& entry : branch) {
    if (is_compaction(entry)) {
      walk.compaction();
      continue;
    }
    if (!entry.is_object() || string_at(entry, "type") != "message") continue;
    auto found = entry.find("message");
    if (found == entry.end()) continue;
    const ordered_json& message = *found;
    const bool assistant = message.is_object() && string_at(message, "role") == "assistant";
    AssistantFacts facts;
    if (assistant) {
      std::optional<std::string> provider = string_at(message, "provider");
      std::optional<std::string> model = string_at(message, "model");
      // Both names are needed; a message with just one of them leaves the name seen earlier in
      // force.
      if (provider && model) facts.provider_model = *provider + "/" + *model;
      std::optional<std::string> stop = string_at(message, "stopReason");
      auto usage = message.find("usage");
      // A reply that stopped with "error" or "aborted" gives no snapshot, though its content is
      // still estimated and its name still noted. An absent stop reason differs from both, so its
      // usage counts.
      if (stop != "error" && stop != "aborted" && usage != message.end()) {
        facts.tokens = calculate_pi_context_tokens(*usage);
      }
    }
    // `message` gets a view of the name in `facts` and copies it, so `facts` may end with this
    // round of the loop.
    if (!walk.message(estimate_pi_message_bytes(message), assistant, facts.provider_model, facts.tokens)) {
      break;
    }
  }
  return std::move(walk).answer();
}

namespace {

// estimate_pi_message_bytes and the assistant's facts over the raw text of a
// scanned message value; each content part is read once.
uint64_t scanned_user_content_bytes(std::string_view content) {
  // Counterpart of user_content_bytes: a string counts whole, otherwise the text parts count by
  // length and each image by the flat charge.
  if (is_scanned_string(content)) return scanned_string_length(content);
  uint64_t bytes = 0;
  visit_scanned_objects(content, [&bytes](const ScannedObject& part) {
    const std::optional<std::string_view> type = part.find("type");
    if (!type) return;
    if (scanned_string_equals(*type, "text")) bytes += part.string_length("text");
    if (scanned_string_equals(*type, "image")) bytes += kImagePartBytes;
  });
  return bytes;
}

uint64_t scanned_assistant_content_bytes(std::string_view content) {
  uint64_t bytes = 0;
  visit_scanned_objects(content, [&bytes](const ScannedObject& part) {
    const std::optional<std::string_view> type = part.find("type");
    if (!type) return;
    if (scanned_string_equals(*type, "text")) bytes += part.string_length("text");
    if (scanned_string_equals(*type, "thinking")) bytes += part.string_length("thinking");
    if (scanned_string_equals(*type, "toolCall")) {
      bytes += part.string_length("name");
      if (const std::optional<std::string_view> arguments = part.find("arguments")) {
        // Text that is already compact is as long as what write_compact would give, so it is
        // measured in place; any other spelling is built and written out to be measured.
        bytes += is_compact_scanned_json(*arguments) ? arguments->size()
                                                     : write_compact(build_scanned_json(*arguments)).size();
      }
    }
  });
  return bytes;
}

uint64_t scanned_length(std::string_view value) { return is_scanned_string(value) ? scanned_string_length(value) : 0; }

uint64_t scanned_message_bytes(const SessionMessageFields& message, std::string_view role) {
  // Absent content is read as null, the counterpart of `none` in estimate_pi_message_bytes, so the
  // helpers below are handed a JSON value.
  const std::string_view content = message.content.empty() ? std::string_view("null") : message.content;
  if (role == "user" || role == "custom" || role == "toolResult") return scanned_user_content_bytes(content);
  if (role == "assistant") return scanned_assistant_content_bytes(content);
  if (role == "bashExecution") return scanned_length(message.command) + scanned_length(message.output);
  if (role == "branchSummary" || role == "compactionSummary") return scanned_length(message.summary);
  return 0;
}

// count_at over a scanned member value: a JSON integer of at least 0 ("-0"
// is 0); a fraction, an exponent or more than 64 bits is none.
std::optional<uint64_t> scanned_count(const ScannedObject& object, std::string_view key) {
  const std::optional<std::string_view> value = object.find(key);
  if (!value || value->empty()) return std::nullopt;
  std::string_view token = *value;
  if (token.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  if (token.front() == '-') {
    token.remove_prefix(1);
    // Only a negative zero goes on: "-0" leaves "0", while "-3" leaves "3" and gives none.
    if (token.empty() || token.find_first_not_of('0') != std::string_view::npos) return std::nullopt;
  }
  // Turns away members that are not numbers, such as null or a string, whose raw text begins with
  // a quote.
  if (token.front() < '0' || token.front() > '9') return std::nullopt;
  uint64_t number = 0;
  const std::from_chars_result r = std::from_chars(token.data(), token.data() + token.size(), number);
  // from_chars reports a range error for 18446744073709551616, one more than 64 bits hold, and the
  // pointer test makes sure the whole token was used.
  if (r.ec != std::errc() || r.ptr != token.data() + token.size()) return std::nullopt;
  return number;
}

// calculate_pi_context_tokens over a scanned usage value.
std::optional<uint64_t> scanned_context_tokens(std::string_view usage) {
  const ScannedObject object(usage);
  // Shares context_tokens with the parsed route, so the choice between the total and the sum is
  // made in one place.
  return context_tokens([&object](const char* key) { return scanned_count(object, key); });
}

// One line with an id, as the walk needs it.
struct ContextLine {
  // MessageWithoutBody, like Other, stays on the branch so that parent links through it still
  // work, but the final walk passes over it.
  enum Kind : uint8_t { Other, Compaction, Message, MessageWithoutBody };
  // Offsets rather than views, because `texts` may move its bytes as it grows.
  uint32_t id_at = 0, id_size = 0;  // in the part's texts
  uint32_t parent_at = 0, parent_size = 0;
  uint32_t provider_model = 0;  // 1 + its index in the part's provider_models; 0 for none
  uint64_t hash = 0;            // EntryIdTable::hash of the id
  Kind kind = Other;
  bool has_parent = false;
  bool assistant = false;
  bool has_tokens = false;
  uint64_t estimate = 0;
  uint64_t tokens = 0;
};

// What one part of the file yields. visit and read_message write only to their own part's members;
// the parts are joined later, when their lines are numbered as one sequence.
struct alignas(kPartStateAlignment) ContextPart {
  SessionLineScanner scanner;
  SessionLineFields fields;
  std::vector<ContextLine> lines;
  std::string texts;  // ids and parent ids
  std::vector<std::string> provider_models;
  bool not_utf8 = false;

  std::string_view id(const ContextLine& line) const {
    return std::string_view(texts).substr(line.id_at, line.id_size);
  }
  std::string_view parent(const ContextLine& line) const {
    return std::string_view(texts).substr(line.parent_at, line.parent_size);
  }

  // Returns the length and writes the start through `at`; the start has to be read before the
  // append changes the size.
  uint32_t keep(std::string_view text, uint32_t& at) {
    at = static_cast<uint32_t>(texts.size());
    texts.append(text);
    return static_cast<uint32_t>(text.size());
  }

  bool visit(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!scanner.scan(line, fields)) {
      // Not strict JSON, passed over; the file must still be UTF-8 (line
      // breaks are ASCII, so line by line is the same check).
      if (is_valid_utf8(line)) return true;
      // Carries the reason out to the caller, which turns it into the error text.
      not_utf8 = true;
      return false;
    }
    if (fields.type == "session" || !fields.id) return true;  // never on the walked branch
    // Room starts at 256 lines and doubles each time it is full: 256, 512, 1024.
    if (lines.size() == lines.capacity()) reserve_bulk(lines, std::max<size_t>(256, lines.capacity() * 2));
    // The reference holds for the rest of the call, as nothing more is added to `lines` before the
    // next line is visited.
    ContextLine& kept = lines.emplace_back();
    kept.id_size = keep(*fields.id, kept.id_at);
    kept.hash = EntryIdTable::hash(*fields.id);
    if (fields.parent_id) {
      kept.has_parent = true;
      kept.parent_size = keep(*fields.parent_id, kept.parent_at);
    }
    if (fields.type == "compaction") {
      kept.kind = ContextLine::Compaction;
    } else if (fields.type == "message") {
      kept.kind = fields.message.empty() ? ContextLine::MessageWithoutBody : ContextLine::Message;
      read_message(kept, fields.message_members);
    }
    return true;
  }

  void read_message(ContextLine& kept, const SessionMessageFields& message) {
    // Without a string role the estimate stays 0 and the message does not count as an assistant's,
    // the same outcome as on the parsed route.
    if (!is_scanned_string(message.role)) return;
    const std::string role = scanned_string(message.role);
    kept.estimate = scanned_message_bytes(message, role);
    if (role != "assistant") return;
    kept.assistant = true;
    if (is_scanned_string(message.provider) && is_scanned_string(message.model)) {
      std::string named = scanned_string(message.provider) + "/" + scanned_string(message.model);
      // A name is stored only when it differs from the last one, so a run of replies from one
      // model shares a string: a/x, a/x, b/y, a/x get the numbers 1, 1, 2, 3.
      if (provider_models.empty() || provider_models.back() != named) provider_models.push_back(std::move(named));
      kept.provider_model = static_cast<uint32_t>(provider_models.size());
    }
    // Leaves after the estimate and the name are recorded, so such a reply still adds to the
    // estimate but offers no tokens.
    if (scanned_string_equals(message.stop_reason, "error") || scanned_string_equals(message.stop_reason, "aborted") ||
        message.usage.empty()) {
      return;
    }
    if (const std::optional<uint64_t> tokens = scanned_context_tokens(message.usage)) {
      kept.has_tokens = true;
      kept.tokens = *tokens;
    }
  }
};

}  // namespace

// Scans the parts, numbers their lines as one sequence, places the ids, walks the branch from its
// leaf and then feeds the recorded facts to ContextWalk from the root. `parts` of 0 lets the
// file's size decide how many parts are read.
Result<ordered_json> read_pi_session_context_stats_in_parts(const std::filesystem::path& path, size_t parts) {
  struct stat st {};
  // A failing stat gives a "missing" answer, not an error. stat follows links, so a link whose
  // target is gone is answered the same way.
  if (::stat(path.c_str(), &st) != 0) {
    return ordered_json{{"status", "missing"}, {"reason", "session_file_missing"}, {"snapshot", nullptr}};
  }
  std::error_code ignored;
  // Links are resolved first because OpenedFile::open wants a regular file, not a link. With an
  // error code passed, a failure gives an empty path, and the path as given is tried instead.
  std::filesystem::path target = std::filesystem::canonical(path, ignored);
  if (target.empty()) target = path;
  const std::string failed = "Could not read the mapped Pi session: ";
  Result<OpenedFile> file = OpenedFile::open(target, kContextSessionMaxBytes);
  if (!file) return fail(failed + system_text(file.failure()));
  if (parts == 0) parts = line_part_count(file->size(), kContextPartBytes, 8);

  // The session ends before its torn tail, if it has one.
  Result<uint64_t> session_end = pi_session_length(*file);
  if (!session_end) return fail(failed + system_text(session_end.failure()));

  std::vector<ContextPart> read(parts);
  Status visited = visit_line_parts(
      *file, parts, [&read](size_t part, std::string_view line, uint64_t) { return read[part].visit(line); },
      *session_end);
  if (!visited) return fail(failed + system_text(visited.failure()));
  // One line of invalid bytes fails the whole call, even when it would not have been on the
  // branch.
  for (const ContextPart& part : read) {
    if (part.not_utf8) return fail(failed + path.string() + " is not valid UTF-8.");
  }

  // A later line replaces an earlier one of the same id; the leaf is the
  // last line with an id. Positions count the lines of all parts in order.
  std::vector<size_t> bases(read.size() + 1, 0);
  for (size_t p = 0; p < read.size(); ++p) bases[p + 1] = bases[p] + read[p].lines.size();
  const size_t total = bases.back();
  auto line_at = [&](uint32_t position) -> std::pair<const ContextPart&, const ContextLine&> {
    // Parts of 3, 0 and 2 lines have the bases 0, 3, 3, 5, so position 3 passes over the empty
    // part and is the first line of the third. The position must be below `total`, or the search
    // would run past the end of `bases`.
    size_t p = 0;
    while (bases[p + 1] <= position) ++p;
    return {read[p], read[p].lines[position - bases[p]]};
  };
  auto id_at = [&](uint32_t position) {
    auto [part, line] = line_at(position);
    return part.id(line);
  };
  // A line whose id a later line took is marked replaced.
  EntryIdTable positions(total);
  std::vector<char> replaced(total, 0);
  {
    // Gives each hash by index, where line_at would have to search the parts. The pointers hold
    // because `read` no longer changes, and the list is freed before the walk.
    std::vector<const ContextLine*> lines;
    reserve_bulk(lines, total);
    for (const ContextPart& part : read) {
      for (const ContextLine& line : part.lines) lines.push_back(&line);
    }
    // The result is not read: with `replaced` given, a repeated id is marked there and the
    // function returns true.
    place_pi_entry_ids(
        positions, static_cast<uint32_t>(total), id_at, [&lines](uint32_t position) { return lines[position]->hash; },
        &replaced);
  }

  // The branch, leaf first; a cycle or a missing parent ends it.
  std::vector<uint32_t> branch;
  // total - 1 would wrap around for a session without entries. The branch then stays empty, and
  // the answer is waiting for a first usage.
  if (total > 0) {
    auto parent_of = [&](uint32_t position) -> std::optional<std::string_view> {
      auto [part, line] = line_at(position);
      if (!line.has_parent) return std::nullopt;
      return part.parent(line);
    };
    (void)walk_pi_branch(positions, static_cast<uint32_t>(total), static_cast<uint32_t>(total - 1), parent_of, id_at,
                         &replaced, BranchFault::End, [&branch](uint32_t position) { branch.push_back(position); });
  }

  ContextWalk walk;
  // Goes backward because the branch was gathered leaf first, while ContextWalk needs the root
  // first.
  for (auto it = branch.rbegin(); it != branch.rend(); ++it) {
    auto [part, line] = line_at(*it);
    if (line.kind == ContextLine::Compaction) {
      walk.compaction();
      continue;
    }
    if (line.kind != ContextLine::Message) continue;
    std::optional<std::string_view> provider_model;
    // Takes off the 1 that was added when the name was stored, since 0 means that the line has
    // none.
    if (line.provider_model != 0) provider_model = part.provider_models[line.provider_model - 1];
    std::optional<uint64_t> tokens;
    if (line.has_tokens) tokens = line.tokens;
    // A false result means the answer is fixed, so the rest of the branch need not be read.
    if (!walk.message(line.estimate, line.assistant, provider_model, tokens)) break;
  }
  return std::move(walk).answer();
}

Result<ordered_json> read_exact_pi_session_context_stats(const std::filesystem::path& path) {
  return read_pi_session_context_stats_in_parts(path, 0);
}

}  // namespace quillmar
