/*
 * Checks the pending records that take a Desktop Conversation through creation, reset and
 * deletion: their stored bytes, the rules of their validators, and their effect on a catalog. A
 * creation or reset goes from "reserved" to "provisioned" once its Pi session and Solvan
 * conversation are filled in, and only then can it become a catalog entry or a new generation.
 * Validator tests start from a record that is accepted, change it and compare the resulting
 * sentence. The switch tests work on a shared catalog that is edited in place, so they also
 * compare the catalog as a whole.
 */
#include "desktop_conversations/pending_records.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/temp_folder.h"
#include "conversation_authority/catalog_fixture.h"
#include "desktop_conversations/pending_record_fixture.h"
#include "gtest/gtest.h"
#include "solvan_host_bridge/scripted_host_fixture.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using testing::catalog_entry;
using testing::catalog_generation;
using testing::catalog_of;
using testing::provisioned_creation;
using testing::provisioned_reset;
using testing::read_text;
using testing::reserved_creation;
using testing::reserved_reset;

// Turns a Status into one string, so that accepted and refused cases fit the same column of a
// table.
std::string sentence(const Status& s) { return s.ok() ? "ok" : s.error(); }

// Repeats a whole string and not a single char, as needed for characters that take more than one
// byte in UTF-8.
std::string repeated(const std::string& unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// The stored form: members in alphabetical order, two spaces of indentation, nulls written out,
// "·" as plain UTF-8 and no newline after the last brace.
constexpr const char* kReservedCreationBytes = R"({
  "conversationId": "desktop-conversation-journey-1-17979cfe3d85cd15",
  "createdAt": "2023-11-14T22:13:20.123Z",
  "journeyId": "journey-1",
  "journeyName": "Research",
  "kind": "desktop_conversation_creation",
  "phase": "reserved",
  "piSessionName": "Research · Plan · Quillmar",
  "requestedPiSessionId": "desktop-journey-1-17979cfe3d85cd15",
  "runtimeChannel": "user",
  "schemaVersion": "1.0.0",
  "solvanName": "Plan",
  "sourceConversationId": null,
  "sourceMessageLimit": null,
  "threadId": "desktop-thread-journey-1-17979cfe3d85cd15",
  "title": "Plan"
})";

// The three members added by provisioning stand in their alphabetical places, although the fixture
// appends them at the end; the writer has to sort.
constexpr const char* kProvisionedCreationBytes = R"({
  "conversationId": "desktop-conversation-journey-1-17979cfe3d85cd15",
  "createdAt": "2023-11-14T22:13:20.123Z",
  "journeyId": "journey-1",
  "journeyName": "Research",
  "kind": "desktop_conversation_creation",
  "phase": "provisioned",
  "piSessionFile": "/state/pi-sessions/desktop-journey-1.jsonl",
  "piSessionId": "desktop-journey-1-17979cfe3d85cd15",
  "piSessionName": "Research · Plan · Quillmar",
  "requestedPiSessionId": "desktop-journey-1-17979cfe3d85cd15",
  "runtimeChannel": "user",
  "schemaVersion": "1.0.0",
  "solvanConversationId": "conv-0123456789abcdef",
  "solvanName": "Plan",
  "sourceConversationId": null,
  "sourceMessageLimit": null,
  "threadId": "desktop-thread-journey-1-17979cfe3d85cd15",
  "title": "Plan"
})";

// Generations are stored as plain integers. The validator refuses 1.0, so their form matters as
// well as their value.
constexpr const char* kReservedResetBytes = R"({
  "activatedAt": "2026-02-03T04:05:06.789Z",
  "conversationId": "conversation-a",
  "journeyId": "journey-1",
  "kind": "desktop_conversation_reset",
  "nextGeneration": 2,
  "phase": "reserved",
  "piSessionName": "Notes · Quillmar · Generation 2",
  "priorGeneration": 1,
  "requestedPiSessionId": "desktop-journey-1-g2-abc",
  "runtimeChannel": "user",
  "schemaVersion": "1.0.0",
  "solvanName": "Notes · Generation 2",
  "threadId": "thread-a"
})";

constexpr const char* kProvisionedResetBytes = R"({
  "activatedAt": "2026-02-03T04:05:06.789Z",
  "conversationId": "conversation-a",
  "journeyId": "journey-1",
  "kind": "desktop_conversation_reset",
  "nextGeneration": 2,
  "phase": "provisioned",
  "piSessionFile": "/state/pi-sessions/next.jsonl",
  "piSessionId": "desktop-journey-1-g2-abc",
  "piSessionName": "Notes · Quillmar · Generation 2",
  "priorGeneration": 1,
  "requestedPiSessionId": "desktop-journey-1-g2-abc",
  "runtimeChannel": "user",
  "schemaVersion": "1.0.0",
  "solvanConversationId": "conv-next-generation",
  "solvanName": "Notes · Generation 2",
  "threadId": "thread-a"
})";

TEST(PendingRecords, BothPhasesAreStoredAsTheirExactBytes) {
  testing::TempFolder temp;
  JourneyProjectionPersistenceState stripes;
  // Only the temporary folder exists at this point; the writer has to create "spaces/journey-1"
  // itself.
  const fs::path creation = temp / "spaces" / "journey-1" / kPendingCreationFileName;
  ASSERT_TRUE(write_desktop_conversation_creation(creation, reserved_creation(), "journey-1", stripes).ok());
  EXPECT_EQ(read_text(creation), kReservedCreationBytes);
  // Written over the reserved record at the same path: the second phase replaces the first in
  // full.
  ASSERT_TRUE(write_desktop_conversation_creation(creation, provisioned_creation(), "journey-1", stripes).ok());
  EXPECT_EQ(read_text(creation), kProvisionedCreationBytes);

  const fs::path reset = temp / "spaces" / "journey-1" / kPendingResetFileName;
  ASSERT_TRUE(write_desktop_conversation_reset(reset, reserved_reset(), "journey-1", stripes).ok());
  EXPECT_EQ(read_text(reset), kReservedResetBytes);
  ASSERT_TRUE(write_desktop_conversation_reset(reset, provisioned_reset(), "journey-1", stripes).ok());
  EXPECT_EQ(read_text(reset), kProvisionedResetBytes);

  // A refused record leaves the stored one as it was.
  ordered_json broken = reserved_reset();
  // Breaks two rules at once, as the prior generation must be at least 1 and the next, still 2
  // here, must be one above it.
  broken["priorGeneration"] = 0;
  EXPECT_EQ(sentence(write_desktop_conversation_reset(reset, broken, "journey-1", stripes)), kResetAuthorityInvalid);
  EXPECT_EQ(read_text(reset), kProvisionedResetBytes);
  // The record is sound for "journey-2"; it is refused because the caller names another Journey.
  EXPECT_EQ(
      sentence(write_desktop_conversation_creation(creation, reserved_creation("journey-2"), "journey-1", stripes)),
      kCreationAuthorityInvalid);
  EXPECT_EQ(read_text(creation), kProvisionedCreationBytes);
}

// One row of a validator table. `change` gets a fresh reserved record and may edit it or replace
// it altogether.
struct RecordCase {
  const char* name;
  std::function<void(ordered_json&)> change;
  std::string expected;  // "ok" or the sentence
};

TEST(PendingRecords, CreationValidator) {
  const std::string invalid(kCreationAuthorityInvalid);
  const std::string unsupported = "Pi session id contains unsupported characters.";
  auto source = [](ordered_json id, ordered_json limit) {
    // Captures by value: the parameters of the outer lambda are gone by the time the table runs
    // the inner one.
    return [id, limit](ordered_json& r) {
      r["sourceConversationId"] = id;
      r["sourceMessageLimit"] = limit;
    };
  };
  // The limits are tried on both sides: a source needs a message limit from 10 to 100, so 9 and
  // 101 fail, and a title may have 160 characters but not 161. A source without a limit, or a
  // limit without a source, is refused.
  const std::vector<RecordCase> cases = {
      {"source with limit 9", source("conv-source", 9), invalid},
      {"source with limit 10", source("conv-source", 10), "ok"},
      {"source with limit 100", source("conv-source", 100), "ok"},
      {"source with limit 101", source("conv-source", 101), invalid},
      {"source with a null limit", source("conv-source", nullptr), invalid},
      {"no source with limit 50", source(nullptr, 50), invalid},
      {"no source and no limit members",
       [](ordered_json& r) {
         // Leaving both members out counts the same as holding null in both.
         r.erase("sourceConversationId");
         r.erase("sourceMessageLimit");
       },
       "ok"},
      {"dotted source", source("conv.source", 50), unsupported},
      {"dotted source and a bad phase",
       [&](ordered_json& r) {
         // Two faults at once show the order of the checks: the phase is judged before the
         // characters of the source id, so the general sentence wins over the one about the Pi
         // session id.
         source("conv.source", 50)(r);
         r["phase"] = "done";
       },
       invalid},
      {"phase done", [](ordered_json& r) { r["phase"] = "done"; }, invalid},
      {"another Journey", [](ordered_json& r) { r["journeyId"] = "journey-2"; }, invalid},
      {"title of 160", [](ordered_json& r) { r["title"] = std::string(160, 't'); }, "ok"},
      {"title of 161", [](ordered_json& r) { r["title"] = std::string(161, 't'); }, invalid},
      {"empty Pi session name", [](ordered_json& r) { r["piSessionName"] = ""; }, invalid},
      {"channel evaluation", [](ordered_json& r) { r["runtimeChannel"] = "evaluation"; }, invalid},
      {"channel development", [](ordered_json& r) { r["runtimeChannel"] = "development"; }, "ok"},
      {"createdAt without a time", [](ordered_json& r) { r["createdAt"] = "2023-11-14"; }, invalid},
      {"thread id with a slash", [](ordered_json& r) { r["threadId"] = "a/b"; }, invalid},
      {"reserved without Pi members", [](ordered_json&) {}, "ok"},
      {"provisioned without a file",
       [](ordered_json& r) {
         // Replaces the whole record, since a missing file matters only in phase "provisioned"; a
         // reserved record passes without any Pi members.
         r = provisioned_creation();
         r.erase("piSessionFile");
       },
       invalid},
      {"provisioned with an empty file", [](ordered_json& r) { r = provisioned_creation(""); }, invalid},
      {"provisioned", [](ordered_json& r) { r = provisioned_creation(); }, "ok"},
  };
  for (const RecordCase& c : cases) {
    // Built anew for each case, so that no change carries over into the next one.
    ordered_json record = reserved_creation();
    c.change(record);
    EXPECT_EQ(sentence(validate_desktop_conversation_creation(record, "journey-1")), c.expected) << c.name;
  }
}

TEST(PendingRecords, ResetValidator) {
  const std::string invalid(kResetAuthorityInvalid);
  // Lengths are counted in characters and not bytes: 160 times "é" is 320 bytes and passes, 161
  // fails. The prior 1.0 equals 1 but is held as a floating-point number, which is refused.
  const std::vector<RecordCase> cases = {
      {"reserved", [](ordered_json&) {}, "ok"},
      {"prior 0",
       [](ordered_json& r) {
         // The next generation is lowered as well, so that it still is one above the prior and
         // only the prior's lower bound is broken.
         r["priorGeneration"] = 0;
         r["nextGeneration"] = 1;
       },
       invalid},
      {"next two past prior", [](ordered_json& r) { r["nextGeneration"] = 3; }, invalid},
      {"prior as a fraction", [](ordered_json& r) { r["priorGeneration"] = 1.0; }, invalid},
      {"channel evaluation", [](ordered_json& r) { r["runtimeChannel"] = "evaluation"; }, invalid},
      {"Pi session name of 160 multi-byte characters",
       [](ordered_json& r) { r["piSessionName"] = repeated("\u00E9", 160); }, "ok"},
      {"Pi session name of 161 characters", [](ordered_json& r) { r["piSessionName"] = repeated("\u00E9", 161); },
       invalid},
      {"another Journey", [](ordered_json& r) { r["journeyId"] = "journey-2"; }, invalid},
      {"activatedAt not a time", [](ordered_json& r) { r["activatedAt"] = "soon"; }, invalid},
      {"provisioned without a Solvan id",
       [](ordered_json& r) {
         r = provisioned_reset();
         r.erase("solvanConversationId");
       },
       invalid},
      {"provisioned under another session id",
       [](ordered_json& r) {
         // The validator lets a differing session id pass. It is applying the reset that compares
         // it with the requested one, as the generation switch tests below show.
         r = provisioned_reset();
         r["piSessionId"] = "other";
       },
       "ok"},
  };
  for (const RecordCase& c : cases) {
    ordered_json record = reserved_reset();
    c.change(record);
    EXPECT_EQ(sentence(validate_desktop_conversation_reset(record, "journey-1")), c.expected) << c.name;
  }
}

TEST(PendingRecords, DeletionValidator) {
  // Swaps only the history of an otherwise accepted entry. An empty vector becomes an empty JSON
  // array, not null, so that case tests a history without generations.
  auto with_generations = [](std::vector<ordered_json> generations) {
    ordered_json entry = catalog_entry();
    entry["authority"]["generations"] = generations;
    return testing::deletion_of(entry);
  };
  std::vector<ordered_json> hundred_and_one;
  // Numbered from 1 without a gap, so the numbering gives no ground for the refusal.
  for (uint64_t n = 1; n <= 101; ++n) hundred_and_one.push_back(catalog_generation(n, "inactive"));
  ordered_json repeated = catalog_generation(2, "inactive");
  // The numbers 1 and 2 still follow each other, but both generations now claim the same Pi
  // session.
  repeated["piSessionId"] = catalog_generation(1, "inactive")["piSessionId"];
  // The record around this entry names "journey-1", so it is the target that is wrong and not the
  // record.
  ordered_json other_journey_entry = catalog_entry("conversation-a", "thread-a", "journey-2");
  const std::string generations(kDeletionGenerationsInvalid);
  // Three sentences tell where the fault lies: in the record's own members, in the entry it
  // targets, or in that entry's generations. The generations 1 and 3 fail because 2 is missing.
  const std::vector<std::pair<ordered_json, std::string>> cases = {
      {testing::deletion_of(catalog_entry()), "ok"},
      {testing::deletion_of(catalog_entry(), "reserved"), "ok"},
      {testing::deletion_of(catalog_entry(), "done"), std::string(kDeletionAuthorityInvalid)},
      {testing::deletion_of(catalog_entry(), "reserved", "journey-2"), std::string(kDeletionAuthorityInvalid)},
      {testing::deletion_of(other_journey_entry), std::string(kDeletionTargetInvalid)},
      {with_generations({catalog_generation(1, "inactive"), catalog_generation(3, "ready")}), generations},
      {with_generations({catalog_generation(1, "inactive"), repeated}), generations},
      {with_generations(hundred_and_one), generations},
      {with_generations({}), generations},
  };
  for (const auto& [record, expected] : cases) {
    // The rows have no names, so the record itself is printed when one fails.
    EXPECT_EQ(sentence(validate_desktop_conversation_deletion(record, "journey-1")), expected) << record.dump();
  }
}

TEST(PendingRecords, EntryFromAProvisionedCreation) {
  Result<ordered_json> entry = desktop_conversation_entry_from_creation(provisioned_creation(), "journey-1");
  ASSERT_TRUE(entry.ok()) << entry.error();
  // A reference into `entry`, valid only as long as `entry` lives and is not changed.
  const ordered_json& g1 = (*entry)["authority"]["generations"][0];
  EXPECT_EQ((*entry)["messageCount"], 0);
  EXPECT_EQ((*entry)["availability"], "ready");
  EXPECT_EQ((*entry)["authority"]["activeGeneration"], 1);
  for (const ordered_json& stamp :
       {(*entry)["updatedAt"], g1["createdAt"], g1["activatedAt"], g1["activationReceipt"]["activatedAt"]}) {
    // All four stamps are the record's createdAt and not the time of the call, so the same record
    // gives the same stamps whenever it is turned into an entry.
    EXPECT_EQ(stamp, testing::kCreationStamp);
  }
  // An open generation has no closedAt at all, while a missing source is kept as an explicit null.
  EXPECT_FALSE(g1.contains("closedAt"));
  EXPECT_TRUE((*entry)["sourceConversationId"].is_null());
  Result<ordered_json> reserved = desktop_conversation_entry_from_creation(reserved_creation(), "journey-1");
  ASSERT_FALSE(reserved.ok());
  EXPECT_EQ(reserved.error(), kCreationNotProvisioned);
}

class ProvisionedCheck : public testing::ScriptedHostTest {};

TEST_F(ProvisionedCheck, AReservedRecordTouchesNeitherTheSessionFileNorTheHost) {
  BoundHome home = app.bound_home();
  const solvan_host_bridge::HostAccess access{app.states().solvan_host, home};
  ordered_json diverged = provisioned_creation();
  // The phase says "provisioned", but the session id is not the requested one, which counts as not
  // provisioned.
  diverged["piSessionId"] = "desktop-other";
  for (const ordered_json& record : {reserved_creation(), diverged}) {
    EXPECT_EQ(sentence(validate_provisioned_desktop_conversation_creation(access, record, "journey-1")),
              kCreationNotProvisioned);
  }
  // The refusal has to come before the first request, so the scripted host must have seen none for
  // either record.
  EXPECT_TRUE(host.requests().empty());
}

// --- The generation switch ---------------------------------------------------

class GenerationSwitch : public ::testing::Test {
 protected:
  // The target stands second, behind an unrelated entry, so a switch that simply took the first
  // entry would be noticed.
  ordered_json catalog = catalog_of({catalog_entry("conversation-z", "thread-z"), catalog_entry()});
  // Changes `catalog` itself when the reset succeeds; a test that needs the earlier state has to
  // copy it first.
  std::string apply(const ordered_json& record) {
    Result<ordered_json> entry = apply_desktop_conversation_reset(catalog, record, "journey-1");
    return entry.ok() ? "ok" : entry.error();
  }
};

TEST_F(GenerationSwitch, EveryStampIsTheRecordsActivationAndTheSecondApplyIsStale) {
  // Values unlike those expected of a new generation: the count must fall back to 0, while the pin
  // must survive the switch.
  catalog["entries"][1]["messageCount"] = 12;
  catalog["entries"][1]["pinned"] = true;
  const ordered_json record = provisioned_reset();
  Result<ordered_json> entry = apply_desktop_conversation_reset(catalog, record, "journey-1");
  ASSERT_TRUE(entry.ok()) << entry.error();
  // Comparing ordered_json depends on the order of members, and the returned entry has its keys
  // sorted, so the stored one is sorted before the comparison.
  EXPECT_EQ(*entry, sorted_keys(catalog["entries"][1]));
  EXPECT_EQ(catalog["entries"][0], catalog_entry("conversation-z", "thread-z"));
  const ordered_json& authority = (*entry)["authority"];
  ASSERT_EQ(authority["generations"].size(), 2u);
  // Generation n is at index n - 1: the new one is appended and the prior one stays in place.
  const ordered_json& prior = authority["generations"][0];
  const ordered_json& fresh = authority["generations"][1];
  const std::string at = record["activatedAt"];
  EXPECT_EQ(prior["status"], "inactive");
  for (const ordered_json& stamp : {prior["closedAt"], fresh["createdAt"], fresh["activatedAt"],
                                    fresh["activationReceipt"]["activatedAt"], (*entry)["updatedAt"]}) {
    // One moment closes the prior generation and opens the next, so the history has neither a gap
    // nor an overlap.
    EXPECT_EQ(stamp, at);
  }
  EXPECT_EQ((*entry)["messageCount"], 0);
  EXPECT_EQ((*entry)["pinned"], true);
  EXPECT_EQ(authority["activeGeneration"], 2);
  EXPECT_EQ(fresh["status"], "ready");
  EXPECT_EQ(fresh["piSessionFile"], record["piSessionFile"]);
  EXPECT_EQ(fresh["activationReceipt"]["generation"], 2);
  EXPECT_EQ(fresh["activationReceipt"]["threadId"], "thread-a");
  EXPECT_FALSE(fresh.contains("closedAt"));

  const ordered_json switched = catalog;
  // The active generation is now 2 while the record still names 1 as the prior, so applying it
  // again is refused and cannot add a third generation.
  EXPECT_EQ(apply(record), kResetTargetStale);
  EXPECT_EQ(catalog, switched);
}

TEST_F(GenerationSwitch, RefusalsLeaveTheCatalogAsItWas) {
  ordered_json other_session = provisioned_reset();
  // No longer the requested session id; the phase alone does not make a reset provisioned.
  other_session["piSessionId"] = "desktop-other";
  ordered_json other_thread = provisioned_reset();
  // "thread-z" is in the catalog but belongs to "conversation-z": conversation and thread have to
  // match in the same entry.
  other_thread["threadId"] = "thread-z";
  ordered_json other_channel = provisioned_reset();
  other_channel["runtimeChannel"] = "development";
  // `arrange` edits the target entry before the reset in `record` is applied; cases whose fault is
  // in the record leave the entry alone.
  struct Case {
    const char* name;
    std::function<void(ordered_json& entry)> arrange;
    ordered_json record;
    std::string_view expected;
  };
  ordered_json hundred = ordered_json::array();
  // A full history: 1 to 99 inactive and 100 ready. The switch would add a 101st generation, a
  // number for which the deletion validator refuses a history too.
  for (uint64_t n = 1; n <= 100; ++n) hundred.push_back(catalog_generation(n, n == 100 ? "ready" : "inactive"));
  // The sentences separate the causes: a history that is no array is "unavailable", one of the
  // wrong length is "invalid", and a prior generation that is not "ready" has a sentence of its
  // own.
  const std::vector<Case> cases = {
      {"reserved", [](ordered_json&) {}, reserved_reset(), kResetNotProvisioned},
      {"another session id", [](ordered_json&) {}, other_session, kResetNotProvisioned},
      {"another thread", [](ordered_json&) {}, other_thread, kResetTargetUnavailable},
      {"another channel", [](ordered_json&) {}, other_channel, kResetTargetStale},
      {"no authority", [](ordered_json& e) { e.erase("authority"); }, provisioned_reset(), kResetTargetNoAuthority},
      {"100 generations",
       [&](ordered_json& e) {
         e["authority"]["generations"] = hundred;
         // Matches the record's prior of 100. Otherwise the reset would be stale, which is found
         // before the history is judged.
         e["authority"]["activeGeneration"] = 100;
       },
       provisioned_reset(100), kResetHistoryInvalid},
      {"count other than the prior",
       [](ordered_json& e) {
         // The active generation agrees with the record's prior of 2, but the history holds one
         // generation where it should hold two.
         e["authority"]["activeGeneration"] = 2;
         e["authority"]["generations"] = ordered_json::array({catalog_generation(1, "inactive")});
       },
       provisioned_reset(2), kResetHistoryInvalid},
      {"history not an array", [](ordered_json& e) { e["authority"]["generations"] = "none"; }, provisioned_reset(),
       kResetHistoryUnavailable},
      {"inactive prior", [](ordered_json& e) { e["authority"]["generations"][0]["status"] = "inactive"; },
       provisioned_reset(), kResetPriorUnavailable},
  };
  for (const Case& c : cases) {
    // Rebuilt for each case, as `arrange` damages the entry in a different way each time.
    catalog = catalog_of({catalog_entry("conversation-z", "thread-z"), catalog_entry()});
    c.arrange(catalog["entries"][1]);
    // Copied after `arrange`, so the comparison shows only what the refused reset did: every check
    // has to come before the first edit.
    const ordered_json before = catalog;
    EXPECT_EQ(apply(c.record), c.expected) << c.name;
    EXPECT_EQ(catalog, before) << c.name;
  }
}

}  // namespace
}  // namespace quillmar
