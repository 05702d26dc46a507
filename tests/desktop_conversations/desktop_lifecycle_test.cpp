// Creation and restart up to their first outside effect: the names they
// reserve, the refusals made before the lease or the host, and the size and
// capacity checks made before anything is written. Pi and the host are
// never reached here.
#include "desktop_conversations/desktop_lifecycle.h"

#include <filesystem>
#include <string>
#include <vector>

#include "conversation_authority/catalog.h"
#include "conversation_authority/catalog_fixture.h"
#include "desktop_conversations/catalog_edits.h"
#include "desktop_conversations/offline_fixture.h"
#include "desktop_conversations/pending_records.h"
#include "gtest/gtest.h"
#include "runtime_channel/runtime_channel.h"
#include "solvan_host_bridge/conversation_calls.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using testing::catalog_entry;
using testing::catalog_generation;
using testing::catalog_of;
using testing::read_text;

TEST(DesktopNames, CreationIdsAndThePiSessionName) {
  // The last argument is nanoseconds since 1970. It ends the ids in hexadecimal
  // (1700000000123456789 is 17979cfe3d85cd15) and also gives created_at, where the part below a
  // millisecond is dropped: .123456789 becomes .123.
  const CreationNames alpha = desktop_creation_names("alpha", "Research", "Plan for Q3", 1700000000123456789ull);
  EXPECT_EQ(alpha.conversation_id, "desktop-conversation-alpha-17979cfe3d85cd15");
  EXPECT_EQ(alpha.requested_session_id, "desktop-alpha-17979cfe3d85cd15");
  EXPECT_EQ(alpha.thread_id, "desktop-thread-alpha-17979cfe3d85cd15");
  EXPECT_EQ(alpha.pi_session_name, "Research \u00B7 Plan for Q3 \u00B7 Quillmar");
  EXPECT_EQ(alpha.created_at, "2023-11-14T22:13:20.123Z");

  // This id has 70 characters; only the first 64 go into the names, so "tail70" disappears. The
  // time 1 gives the suffix "-1", without leading zeros.
  const std::string long_id = std::string(64, 'j') + "tail70";
  const CreationNames cut = desktop_creation_names(long_id, "Research", "Plan", 1);
  EXPECT_EQ(cut.conversation_id, "desktop-conversation-" + std::string(64, 'j') + "-1");
  EXPECT_EQ(cut.requested_session_id, "desktop-" + std::string(64, 'j') + "-1");

  // 35 letters and a blank are the first 36 characters of a 40-character title.
  const std::string title = std::string(35, 'a') + " bcde";
  EXPECT_EQ(desktop_creation_names("j", "R", title, 1).pi_session_name,
            "R \u00B7 " + std::string(35, 'a') + "  \u00B7 Quillmar");  // the cut keeps the blank
}

TEST(DesktopNames, GenerationIdsAndNames) {
  // Alternating two- and one-byte characters, so a cut by bytes would show.
  const auto first = [](size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += (i % 2 == 0 ? "\u00E9" : "x");
    return out;
  };
  // Each name has its own cut: 52 characters of the first argument in the session id, 48 of the
  // title in the Pi name and 72 in the Solvan name. The generation is written in decimal (100) and
  // the last argument in hexadecimal (2a).
  const GenerationNames names = desktop_generation_names(std::string(60, 'j'), first(100), 100, 0x2a);
  EXPECT_EQ(names.requested_session_id, "desktop-" + std::string(52, 'j') + "-g100-2a");
  EXPECT_EQ(names.pi_session_name, first(48) + " \u00B7 Quillmar \u00B7 Generation 100");
  EXPECT_EQ(names.solvan_name, first(72) + " \u00B7 Generation 100");
}

class DesktopLifecycle : public testing::OfflineDesktopTest {
 protected:
  // Only absent members are filled in, so a case names just the argument it tests, and an explicit
  // null or a wrong value reaches the command unchanged.
  Result<ordered_json> create(nlohmann::json args) {
    if (!args.contains("journeyId")) args["journeyId"] = "journey-1";
    if (!args.contains("journeyName")) args["journeyName"] = "Research";
    if (!args.contains("title")) args["title"] = "Plan";
    return run("create_desktop_conversation", args);
  }
  Result<ordered_json> restart(const std::string& conversation = "conversation-a") {
    return run("restart_desktop_conversation", {{"journeyId", "journey-1"}, {"conversationId", conversation}});
  }
  // Nothing was reserved and neither Pi nor the host was reached.
  void expect_untouched() {
    EXPECT_FALSE(fs::exists(space() / kPendingCreationFileName));
    EXPECT_FALSE(fs::exists(space() / kPendingResetFileName));
    EXPECT_FALSE(fs::exists(pi_log));
    EXPECT_EQ(host_uses, 0);
  }
  // A catalog of `entry`, padded through a member no writer names to `size`
  // bytes.
  static ordered_json padded(const ordered_json& entry, size_t size) {
    ordered_json catalog = catalog_of({entry});
    // The empty member goes in first so that its key, quotes and separators are already counted in
    // the size. After that each 'p' adds exactly one byte: a catalog of 1000 bytes padded to 1500
    // gets 500 of them. size must not be below the unpadded length, as the subtraction is
    // unsigned.
    catalog["padding"] = "";
    catalog["padding"] = std::string(size - serialize_desktop_conversation_catalog(catalog).size(), 'p');
    return catalog;
  }
};

TEST_F(DesktopLifecycle, CreationArgumentsAreJudgedBeforeTheLeaseAndTheHost) {
  const std::string handoff(kHandoffInvalid);
  const std::string host_refused(solvan_host_bridge::kCatalogRejected);
  struct Case {
    nlohmann::json args;
    std::string expected;
  };
  // A message limit is valid only together with a source conversation and only from 10 to 100, so
  // 9 and 101 are the nearest refused values. A missing limit and a null one are refused alike.
  // The blank title is a tab and a no-break space among blanks, which leaves nothing once
  // normalised.
  const std::vector<Case> cases = {
      {{{"sourceMessageLimit", 50}}, handoff},
      {{{"sourceConversationId", "conv-source"}, {"sourceMessageLimit", 9}}, handoff},
      {{{"sourceConversationId", "conv-source"}, {"sourceMessageLimit", 101}}, handoff},
      {{{"sourceConversationId", "conv-source"}, {"sourceMessageLimit", nullptr}}, handoff},
      {{{"sourceConversationId", "conv-source"}}, handoff},
      {{{"sourceConversationId", "a/b"}, {"sourceMessageLimit", 50}}, "Pi session id contains unsupported characters."},
      {{{"title", " \t\u00A0 "}}, std::string(kDesktopTitleInvalid)},
      {{{"journeyName", std::string(161, 'n')}}, std::string(kJourneyNameInvalid)},
      {{{"journeyId", "journey 1"}}, "Journey id contains unsupported characters."},
  };
  {
    // Another lifecycle operation holds the Journey meanwhile: these never
    // get as far as the lease.
    Result<JourneyProvisioningLease> lease =
        take_journey_lifecycle_lease(app.states().journey_provisioning, "journey-1", "poisoned", "present");
    ASSERT_TRUE(lease.ok());
    for (const Case& c : cases) EXPECT_EQ(text(create(c.args)), c.expected) << c.args.dump();
    expect_untouched();
    // Valid arguments do run into the held lease, which proves that the refusals above were
    // decided before it.
    EXPECT_EQ(text(create({})), kLifecycleBusy);
  }
  // 10 and 100 pass the provenance rule and go on to ask the host about the
  // source.
  for (int limit : {10, 100}) {
    // The host's refusal is the expected end here: it shows that both limits passed the argument
    // checks.
    EXPECT_EQ(text(create({{"sourceConversationId", "conv-source"}, {"sourceMessageLimit", limit}})), host_refused);
  }
  // Only Pi's log is checked, since this time the host was meant to be asked.
  EXPECT_FALSE(fs::exists(pi_log));
}

TEST_F(DesktopLifecycle, AFullCatalogRefusesACreationBeforeAnyOutsideEffect) {
  ordered_json entries = ordered_json::array();
  // Ids and threads are numbered so that the 100 entries stay distinct and only their number
  // stands in the way of another.
  for (int i = 0; i < 100; ++i) {
    entries.push_back(catalog_entry("conversation-" + std::to_string(i), "thread-" + std::to_string(i)));
  }
  save_catalog(catalog_of(entries));
  EXPECT_EQ(text(create({})), kCatalogFull);
  expect_untouched();
}

TEST_F(DesktopLifecycle, TheSizeBoundIsJudgedBeforeAnyOutsideEffect) {
  // A real entry would still fit; one with the largest session file and
  // Solvan id would not.
  save_catalog(padded(catalog_entry(), kCatalogMaxBytes - 3000));
  const std::string bytes = read_text(catalog_file());
  EXPECT_EQ(text(create({})), kCatalogFull);
  // The same lack of room has a different message for a restart, which adds a generation to an
  // existing entry instead of a new entry.
  EXPECT_EQ(text(restart()), kCannotReserveGeneration);
  // A refusal must not rewrite the catalog, not even with equivalent content.
  EXPECT_EQ(read_text(catalog_file()), bytes);
  expect_untouched();
}

TEST_F(DesktopLifecycle, RestartRefusalsBeforeAnythingIsReserved) {
  // Picks whichever channel this build is not, so the case holds in builds of either channel.
  const std::string other = channel_record_name(build_channel()) == "user" ? "development" : "user";
  ordered_json foreign = catalog_entry();
  foreign["authority"]["runtimeChannel"] = other;
  // The receipt is changed along with the authority so that the two agree and the entry differs
  // from a usable one only in its channel.
  foreign["authority"]["generations"][0]["activationReceipt"]["runtimeChannel"] = other;
  ordered_json full = catalog_entry();
  full["authority"]["generations"] = ordered_json::array();
  // Only the last of the 100 generations is ready, matching activeGeneration below, so the number
  // of generations is the only obstacle to a restart.
  for (uint64_t n = 1; n <= 100; ++n)
    full["authority"]["generations"].push_back(catalog_generation(n, n == 100 ? "ready" : "inactive"));
  full["authority"]["activeGeneration"] = 100;
  ordered_json broken = catalog_entry();
  // activeGeneration still points at this generation, so the entry contradicts itself.
  broken["authority"]["generations"][0]["status"] = "inactive";
  struct Case {
    const char* name;
    ordered_json entry;
    std::string conversation;
    std::string expected;
  };
  // The last two rows differ in kind: "conversation-x" is well formed but not in the catalog,
  // while "conversation.a" is refused for its dot before it could count as unknown.
  const std::vector<Case> cases = {
      {"another channel", foreign, "conversation-a", std::string(kOtherRuntimeChannel)},
      {"100 generations", full, "conversation-a", std::string(kCannotReserveGeneration)},
      {"active generation inactive", broken, "conversation-a", std::string(kCatalogGenerationInvalid)},
      {"unknown conversation", catalog_entry(), "conversation-x", "Desktop Conversation authority is unavailable."},
      {"dotted conversation id", catalog_entry(), "conversation.a", "Pi session id contains unsupported characters."},
  };
  for (const Case& c : cases) {
    save_catalog(catalog_of({c.entry}));
    EXPECT_EQ(text(restart(c.conversation)), c.expected) << c.name;
  }
  expect_untouched();
  // The refusals must not leave a record for the Journey in the provisioning state either.
  EXPECT_TRUE(app.states().journey_provisioning.journeys.empty());
}

}  // namespace
}  // namespace quillmar
