#include "pi_session/context_usage.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "pi_session/active_branch.h"
#include "pi_session/session_line_scan.h"
#include "support/files.h"
#include "support/utf8.h"

namespace quillmar {

namespace {

constexpr uint64_t kImagePartBytes = 4800;

// A non-negative JSON integer at `key`, else nullopt.
std::optional<uint64_t> count_at(const ordered_json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

uint64_t text_length(const ordered_json& object, const char* key) {
  if (!object.is_object()) return 0;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get_ref<const std::string&>().size() : 0;
}

std::optional<std::string> string_at(const ordered_json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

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
      if (arguments != part.end()) bytes += write_compact(*arguments).size();
    }
  }
  return bytes;
}

ordered_json waiting(bool compaction_seen) {
  return ordered_json{{"status", "waiting"},
                      {"reason", compaction_seen ? "post_compaction_usage_pending" : "first_usage_pending"},
                      {"snapshot", nullptr}};
}

ordered_json available(uint64_t tokens, const std::string& provider_model, bool estimated) {
  return ordered_json{
      {"status", "available"},
      {"snapshot", ordered_json{{"tokens", tokens}, {"providerModel", provider_model}, {"estimated", estimated}}}};
}

bool is_compaction(const ordered_json& entry) {
  return entry.is_object() && string_at(entry, "type") == "compaction";
}

// What inspect_pi_context_branch reads of a message before the branch's
// last compaction, which resets everything else: who answered and the usage.
ordered_json message_before_last_compaction(std::string_view raw) {
  ScannedObject message(raw);
  if (!message.find("role")) return build_scanned_json(raw);  // not an object, or no role to read
  ordered_json light = ordered_json::object();
  for (const char* key : {"role", "provider", "model", "stopReason", "usage"}) {
    if (std::optional<std::string_view> value = message.find(key)) light[key] = build_scanned_json(*value);
  }
  return light;
}

}  // namespace

std::vector<ordered_json> pi_context_branch_entries(std::string_view session_text) {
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
    std::string_view line = session_text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    start = lf == std::string_view::npos ? session_text.size() : lf + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!scanner.scan(line, fields) || fields.type == "session") continue;
    if (fields.id) {
      position_of_id.insert_or_assign(*fields.id, kept.size());
      leaf = std::move(fields.id);
    }
    kept.push_back({line, std::move(fields.parent_id), fields.type == "compaction", fields.type == "message"});
  }

  std::vector<size_t> branch;
  if (leaf) {
    std::unordered_set<std::string> visited;
    std::string id = std::move(*leaf);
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
      entries.push_back(ordered_json{{"type", "compaction"}});
    } else if (!line.message) {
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
  std::optional<uint64_t> total = count_at(usage, "totalTokens");
  if (total && *total > 0) return total;
  uint64_t sum = 0;
  for (const char* key : {"input", "output", "cacheRead", "cacheWrite"}) sum += count_at(usage, key).value_or(0);
  if (sum > 0) return sum;
  return std::nullopt;
}

uint64_t estimate_pi_message_bytes(const ordered_json& message) {
  if (!message.is_object()) return 0;
  std::optional<std::string> role = string_at(message, "role");
  if (!role) return 0;
  auto content = message.find("content");
  const ordered_json none;
  const ordered_json& value = content != message.end() ? *content : none;
  if (*role == "user" || *role == "custom" || *role == "toolResult") return user_content_bytes(value);
  if (*role == "assistant") return assistant_content_bytes(value);
  if (*role == "bashExecution") return text_length(message, "command") + text_length(message, "output");
  if (*role == "branchSummary" || *role == "compactionSummary") return text_length(message, "summary");
  return 0;
}

ordered_json inspect_pi_context_branch(const std::vector<ordered_json>& branch) {
  struct Snapshot {
    std::string provider_model;
    uint64_t tokens = 0;
  };
  std::optional<std::string> latest_provider_model;
  std::optional<Snapshot> snapshot;
  uint64_t after_snapshot = 0;
  uint64_t before_snapshot = 0;
  bool compaction_seen = false;

  for (const ordered_json& entry : branch) {
    if (is_compaction(entry)) {
      compaction_seen = true;
      snapshot.reset();
      after_snapshot = 0;
      continue;
    }
    if (!entry.is_object() || string_at(entry, "type") != "message") continue;
    auto found = entry.find("message");
    if (found == entry.end()) continue;
    const ordered_json& message = *found;
    uint64_t estimate = (estimate_pi_message_bytes(message) + 3) / 4;

    if (message.is_object() && string_at(message, "role") == "assistant") {
      std::optional<std::string> provider = string_at(message, "provider");
      std::optional<std::string> model = string_at(message, "model");
      if (provider && model) latest_provider_model = *provider + "/" + *model;
      std::optional<std::string> stop = string_at(message, "stopReason");
      bool usage_ignored = stop == "error" || stop == "aborted";
      auto usage = message.find("usage");
      std::optional<uint64_t> tokens =
          !usage_ignored && usage != message.end() ? calculate_pi_context_tokens(*usage) : std::nullopt;
      if (tokens) {
        if (!latest_provider_model) return waiting(compaction_seen);
        snapshot = Snapshot{*latest_provider_model, *tokens};
        after_snapshot = 0;
        continue;
      }
    }
    (snapshot ? after_snapshot : before_snapshot) += estimate;
  }

  if (snapshot) return available(snapshot->tokens + after_snapshot, snapshot->provider_model, after_snapshot > 0);
  if (!compaction_seen && before_snapshot > 0) return available(before_snapshot, latest_provider_model.value_or(""), true);
  return waiting(compaction_seen);
}

Result<ordered_json> read_exact_pi_session_context_stats(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return ordered_json{{"status", "missing"}, {"reason", "session_file_missing"}, {"snapshot", nullptr}};
  }
  std::error_code ignored;
  std::filesystem::path target = std::filesystem::canonical(path, ignored);
  if (target.empty()) target = path;
  Result<std::string> text = read_bounded_file(target, kContextSessionMaxBytes);
  if (!text) return fail("Could not read the mapped Pi session: " + system_text(text.failure()));
  if (!is_valid_utf8(*text)) {
    return fail("Could not read the mapped Pi session: " + path.string() + " is not valid UTF-8.");
  }
  return inspect_pi_context_branch(pi_context_branch_entries(*text));
}

}  // namespace quillmar
