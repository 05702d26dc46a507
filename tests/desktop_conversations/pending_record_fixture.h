// Pending creation, reset and deletion records that their validators
// accept, for Journey "journey-1" unless told otherwise.
#pragma once

#include <string>

#include "conversation_authority/catalog_fixture.h"
#include "support/json.h"

namespace quillmar::testing {

// The byte literals in pending_records_test.cpp repeat this stamp, so the two have to change
// together.
inline constexpr const char* kCreationStamp = "2023-11-14T22:13:20.123Z";

// A creation in phase "reserved", without a handoff.
inline ordered_json reserved_creation(const std::string& journey = "journey-1") {
  // One tail ends all three ids, giving for example "desktop-thread-journey-1-17979cfe3d85cd15". A
  // record made for another Journey is therefore consistent in itself and is refused only when
  // checked against "journey-1".
  const std::string tail = journey + "-17979cfe3d85cd15";
  // A creation without a source holds null for both the source id and the message limit; the
  // validator wants the two set together or not at all.
  return ordered_json{{"conversationId", "desktop-conversation-" + tail},
                      {"createdAt", kCreationStamp},
                      {"journeyId", journey},
                      {"journeyName", "Research"},
                      {"kind", "desktop_conversation_creation"},
                      {"phase", "reserved"},
                      {"piSessionName", "Research \u00B7 Plan \u00B7 Quillmar"},
                      {"requestedPiSessionId", "desktop-" + tail},
                      {"runtimeChannel", "user"},
                      {"schemaVersion", "1.0.0"},
                      {"solvanName", "Plan"},
                      {"sourceConversationId", nullptr},
                      {"sourceMessageLimit", nullptr},
                      {"threadId", "desktop-thread-" + tail},
                      {"title", "Plan"}};
}

// The same creation once provisioned with `file` and `solvan`.
inline ordered_json provisioned_creation(const std::string& file = "/state/pi-sessions/desktop-journey-1.jsonl",
                                         const std::string& solvan = "conv-0123456789abcdef",
                                         const std::string& journey = "journey-1") {
  ordered_json record = reserved_creation(journey);
  // The new members go to the end of the object, while the stored form has them in alphabetical
  // place. Expected bytes can therefore not be taken from a plain dump of this record.
  record["phase"] = "provisioned";
  // Equal to the requested id, as a record with another session id counts as not provisioned.
  record["piSessionId"] = record["requestedPiSessionId"];
  record["piSessionFile"] = file;
  record["solvanConversationId"] = solvan;
  return record;
}

// A reset of catalog_entry() ("conversation-a", "thread-a") from generation
// `prior` to the next, in phase "reserved".
inline ordered_json reserved_reset(uint64_t prior = 1, const std::string& journey = "journey-1") {
  // For `prior` 1 this is "2", giving "Notes · Generation 2" and "desktop-journey-1-g2-abc". The
  // validator wants a prior of at least 1 and a next exactly one above it.
  const std::string next = std::to_string(prior + 1);
  return ordered_json{{"activatedAt", "2026-02-03T04:05:06.789Z"},
                      {"conversationId", "conversation-a"},
                      {"journeyId", journey},
                      {"kind", "desktop_conversation_reset"},
                      {"nextGeneration", prior + 1},
                      {"phase", "reserved"},
                      {"piSessionName", "Notes \u00B7 Quillmar \u00B7 Generation " + next},
                      {"priorGeneration", prior},
                      {"requestedPiSessionId", "desktop-" + journey + "-g" + next + "-abc"},
                      {"runtimeChannel", "user"},
                      {"schemaVersion", "1.0.0"},
                      {"solvanName", "Notes \u00B7 Generation " + next},
                      {"threadId", "thread-a"}};
}

// The defaults match the provisioned bytes in the test. Applying the result also needs a catalog
// entry whose active generation is `prior`.
inline ordered_json provisioned_reset(uint64_t prior = 1, const std::string& file = "/state/pi-sessions/next.jsonl",
                                      const std::string& solvan = "conv-next-generation",
                                      const std::string& journey = "journey-1") {
  ordered_json record = reserved_reset(prior, journey);
  record["phase"] = "provisioned";
  record["piSessionId"] = record["requestedPiSessionId"];
  record["piSessionFile"] = file;
  record["solvanConversationId"] = solvan;
  return record;
}

// A deletion of `entry` in `phase`.
inline ordered_json deletion_of(const ordered_json& entry, const std::string& phase = "solvan_deleted",
                                const std::string& journey = "journey-1") {
  // `entry` goes in unchanged, with the Journey it already names, and `phase` is not checked.
  // Tests can so build records whose entry belongs elsewhere or whose phase is unknown.
  return ordered_json{{"entry", entry},
                      {"journeyId", journey},
                      {"kind", "desktop_conversation_deletion"},
                      {"phase", phase},
                      {"schemaVersion", "1.0.0"}};
}

}  // namespace quillmar::testing
