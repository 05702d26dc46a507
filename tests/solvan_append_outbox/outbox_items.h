// Builders for append items and outbox documents.
#pragma once

#include <string>
#include <vector>

#include "support/json.h"

namespace quillmar::testing {

// A valid "1.0.0" item of turn `item_id` (keys in byte order).
inline ordered_json legacy_item(const std::string& item_id = "turn-1", const std::string& journey_id = "journey-1",
                                uint64_t generation = 1) {
  // The generation and the item id are repeated in each message's metadata, so a test that changes
  // one of them on a finished item leaves the messages disagreeing with it.
  auto message = [&](const std::string& id, const std::string& role, const std::string& content) {
    return ordered_json{{"content", content},
                        {"createdAt", "2026-01-02T03:04:05.678Z"},
                        {"id", id},
                        {"metadata", {{"generation", generation}, {"sourceTurnId", item_id}}},
                        {"role", role}};
  };
  // `ordered_json` keeps insertion order, so the order written here is the order in the text. Keep
  // new members in byte order, or comparisons with canonical text will fail.
  return ordered_json{{"conversationId", "conversation-1"},
                      {"createdAt", "2026-01-02T03:04:06.000Z"},
                      {"generation", generation},
                      {"itemId", item_id},
                      {"journeyId", journey_id},
                      {"messages", ordered_json::array({message("user-" + item_id, "user", "Hello"),
                                                        message("assistant-" + item_id, "assistant", "Hi.")})},
                      {"schemaVersion", "1.0.0"},
                      {"sourceInterface", "quillmar-harness"},
                      {"threadId", "thread-1"}};
}

// The same turn's Pi-backed "1.1.0" item.
inline ordered_json pi_backed_item(const std::string& item_id = "turn-1", const std::string& journey_id = "journey-1") {
  // Starts from the legacy item so that both versions share the same messages, times and thread.
  // Only the version changes, and five members are added.
  ordered_json item = legacy_item(item_id, journey_id);
  item["schemaVersion"] = "1.1.0";
  item["runId"] = "run-" + item_id;
  item["piSessionId"] = "session-1";
  item["piSessionFile"] = "/tmp/session-1.jsonl";
  item["piUserEntryId"] = "entry-user";
  item["piAssistantEntryId"] = "entry-assistant";
  // The added members were appended at the end, so sorting is needed to restore byte order.
  return sorted_keys(item);
}

// Items go in as given, in the caller's order and unchecked, so tests can also build documents
// that the store must refuse.
inline ordered_json outbox_of(std::vector<ordered_json> items) {
  ordered_json document = {
      {"items", ordered_json::array()}, {"savedAt", "2026-01-02T03:04:05.000Z"}, {"schemaVersion", "1.0.0"}};
  for (ordered_json& item : items) document["items"].push_back(std::move(item));
  return document;
}

}  // namespace quillmar::testing
