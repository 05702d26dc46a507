// Desktop Conversation catalogs that the reader accepts, for the tests of
// the catalog and of what edits it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "support/json.h"

namespace quillmar::testing {

inline constexpr const char* kCatalogStamp = "2026-01-02T03:04:05.678Z";

// Generation `n` of `thread`, "ready" or "inactive" (with its closedAt).
inline ordered_json catalog_generation(uint64_t n, const std::string& status, const std::string& thread = "thread-a",
                                       const std::string& journey = "journey-1") {
  const std::string session = "pi-" + thread + "-" + std::to_string(n);
  const std::string solvan = "solvan-" + thread + "-" + std::to_string(n);
  ordered_json g = {{"generation", n},
                    {"status", status},
                    {"piSessionId", session},
                    {"piSessionFile", "/sessions/" + session + ".jsonl"},
                    {"solvanConversationId", solvan},
                    {"createdAt", kCatalogStamp},
                    {"activatedAt", kCatalogStamp},
                    {"activationReceipt",
                     {{"schemaVersion", "1.0.0"},
                      {"journeyId", journey},
                      {"threadId", thread},
                      {"generation", n},
                      {"piSessionId", session},
                      {"solvanConversationId", solvan},
                      {"mode", "solvan"},
                      {"commandAuthority", "installed"},
                      {"runtimeChannel", "user"},
                      {"activatedAt", kCatalogStamp}}}};
  if (status == "inactive") g["closedAt"] = kCatalogStamp;
  return g;
}

// An entry titled "Notes" whose one generation is ready.
inline ordered_json catalog_entry(const std::string& conversation = "conversation-a",
                                  const std::string& thread = "thread-a", const std::string& journey = "journey-1") {
  return ordered_json{{"schemaVersion", "1.0.0"},
                      {"journeyId", journey},
                      {"kind", "desktop_conversation"},
                      {"conversationId", conversation},
                      {"threadId", thread},
                      {"title", "Notes"},
                      {"updatedAt", kCatalogStamp},
                      {"messageCount", 0},
                      {"availability", "ready"},
                      {"authority",
                       {{"activeGeneration", 1},
                        {"runtimeChannel", "user"},
                        {"generations", ordered_json::array({catalog_generation(1, "ready", thread, journey)})}}},
                      {"sourceConversationId", nullptr},
                      {"sourceMessageLimit", nullptr}};
}

inline ordered_json catalog_of(ordered_json entries, const std::string& journey = "journey-1") {
  return ordered_json{{"schemaVersion", "1.0.0"}, {"journeyId", journey}, {"entries", std::move(entries)}};
}
// The entries as an array whatever their count: compilers differ on whether
// an ordered_json braced from one ordered_json is that value or an array of it.
inline ordered_json catalog_of(std::initializer_list<ordered_json> entries, const std::string& journey = "journey-1") {
  ordered_json array = ordered_json::array();
  for (const ordered_json& entry : entries) array.push_back(entry);
  return catalog_of(std::move(array), journey);
}

}  // namespace quillmar::testing
