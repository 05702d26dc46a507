// Small Pi session files in the shape Pi writes them: a header, then one
// linear chain of entries (the first with "parentId" null).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/json.h"

namespace quillmar::testing {

inline std::string session_header(const std::string& id = "session-1") {
  return write_compact(ordered_json{{"type", "session"},
                                    {"version", 3},
                                    {"id", id},
                                    {"timestamp", "2026-01-02T03:04:05.678Z"},
                                    {"cwd", "/tmp/work"}}) +
         "\n";
}

// Builds the chain: each added entry's parent is the one added before.
class SessionBuilder {
 public:
  explicit SessionBuilder(std::string session_id = "session-1") : text_(session_header(session_id)) {}

  // A message entry; `text` becomes one text part, as Pi writes user text.
  SessionBuilder& message(const std::string& id, const std::string& role, const std::string& text,
                          std::optional<std::string> stop = std::nullopt, ordered_json extra = ordered_json::object()) {
    ordered_json message{{"role", role}, {"content", ordered_json::array({{{"type", "text"}, {"text", text}}})}};
    if (stop) message["stopReason"] = *stop;
    for (auto& [key, value] : extra.items()) message[key] = value;
    return entry(id, "message", {{"message", message}});
  }
  SessionBuilder& user(const std::string& id, const std::string& text) { return message(id, "user", text); }
  SessionBuilder& assistant(const std::string& id, const std::string& text,
                            std::optional<std::string> stop = std::string("stop")) {
    return message(id, "assistant", text, std::move(stop));
  }
  SessionBuilder& compaction(const std::string& id, std::optional<std::string> first_kept,
                             std::optional<std::string> summary = std::string("Summary."),
                             std::optional<std::string> timestamp = std::string("2026-01-02T04:00:00.000Z")) {
    ordered_json members = ordered_json::object();
    if (summary) members["summary"] = *summary;
    if (first_kept) members["firstKeptEntryId"] = *first_kept;
    return entry(id, "compaction", members, timestamp);
  }
  // Any entry; `members` are added after "type", "id", "parentId" and
  // "timestamp" (left out when `timestamp` is nullopt).
  SessionBuilder& entry(const std::string& id, const std::string& type, const ordered_json& members,
                        std::optional<std::string> timestamp = std::string("2026-01-02T03:05:00.000Z")) {
    ordered_json value{{"type", type}, {"id", id}, {"parentId", last_ ? ordered_json(*last_) : ordered_json(nullptr)}};
    if (timestamp) value["timestamp"] = *timestamp;
    for (auto& [key, member] : members.items()) value[key] = member;
    text_ += write_compact(value) + "\n";
    last_ = id;
    return *this;
  }

  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::optional<std::string> last_;
};

}  // namespace quillmar::testing
