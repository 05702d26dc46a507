// Small Pi session texts for the segment tests: a header, then entries each
// linked to the one before it, ids "e1", "e2", … unless given.
#pragma once

#include <string>
#include <vector>

#include "support/json.h"

namespace quillmar::testing {

class SessionText {
 public:
  explicit SessionText(std::string session_id = "pi-session-1") {
    lines_.push_back(write_compact(ordered_json{{"type", "session"},
                                                {"version", 3},
                                                {"id", session_id},
                                                {"timestamp", "2026-01-02T03:04:05.000Z"},
                                                {"cwd", "/tmp"}}));
  }

  // An entry of `type` after the last one, with `extra` members; its id.
  std::string add(const std::string& type, ordered_json extra = ordered_json::object()) {
    const std::string id = extra.contains("id") ? extra["id"].get<std::string>() : "e" + std::to_string(++count_);
    ordered_json entry{{"type", type}, {"id", id}};
    if (!last_.empty()) entry["parentId"] = last_;
    entry["timestamp"] = "2026-01-02T03:04:" + std::to_string(10 + count_ % 50) + ".000Z";
    for (auto it = extra.begin(); it != extra.end(); ++it) entry[it.key()] = it.value();
    if (entry.contains("parentId") && entry["parentId"].is_null()) entry.erase("parentId");
    lines_.push_back(write_compact(entry));
    last_ = id;
    return id;
  }
  std::string message(const std::string& role, ordered_json extra = ordered_json::object()) {
    extra["message"] = {{"role", role}, {"content", role + " text"}};
    return add("message", std::move(extra));
  }
  // A checkpoint whose parent is the entry before it.
  std::string compaction(const std::string& first_kept, ordered_json extra = ordered_json::object()) {
    extra["firstKeptEntryId"] = first_kept;
    if (!extra.contains("summary")) extra["summary"] = "Summary " + std::to_string(count_ + 1);
    return add("compaction", std::move(extra));
  }

  std::string text(const std::string& line_end = "\n", bool final_line_end = true) const {
    std::string out;
    for (size_t i = 0; i < lines_.size(); ++i) {
      out += lines_[i];
      if (i + 1 < lines_.size() || final_line_end) out += line_end;
    }
    return out;
  }

 private:
  std::vector<std::string> lines_;
  std::string last_;
  int count_ = 0;
};

}  // namespace quillmar::testing
