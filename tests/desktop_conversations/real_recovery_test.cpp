// The catalog load's recovery of pending creations and resets with the real
// Pi and the real host program.
#include <filesystem>
#include <string>
#include <vector>

#include "desktop_conversations/catalog_recovery.h"
#include "desktop_conversations/pending_record_fixture.h"
#include "desktop_conversations/pending_records.h"
#include "desktop_conversations/real_lifecycle_fixture.h"
#include "gtest/gtest.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using testing::read_text;

// A reserved creation for Journey "home" whose ids and title end in `tag`.
ordered_json reserved_for(const std::string& tag) {
  // Ids and titles all carry the tag, so several creations can follow one another in one home
  // without clashing: tag "first" gives session "desktop-home-first" and title "Plan first".
  ordered_json record = testing::reserved_creation("home");
  record["conversationId"] = "desktop-conversation-home-" + tag;
  record["requestedPiSessionId"] = "desktop-home-" + tag;
  record["threadId"] = "desktop-thread-home-" + tag;
  record["title"] = "Plan " + tag;
  record["solvanName"] = "Plan " + tag;
  return record;
}

// A catalog of Journey "home" holding `entry` and padded, through a member
// no writer names, to `size` bytes.
ordered_json padded_catalog(ordered_json entries, size_t size) {
  ordered_json catalog = testing::catalog_of(std::move(entries), "home");
  // The empty member goes in before measuring, so its key and quotes are already counted in
  // `bare`. Each ASCII 'p' then adds exactly one byte to the serialized text. `size` must be at
  // least `bare`, since the unsigned difference would otherwise wrap.
  catalog["padding"] = "";
  const size_t bare = serialize_desktop_conversation_catalog(catalog).size();
  catalog["padding"] = std::string(size - bare, 'p');
  return catalog;
}

// Writes pending records and catalogs into the test home and reads back what a load made of them;
// state on disk carries over from one load to the next.
class RealRecovery : public testing::RealLifecycleTest {
 protected:
  void write_creation(const ordered_json& record) {
    ASSERT_TRUE(write_desktop_conversation_creation(creation_file(), record, "home",
                                                    app.states().journey_projection_persistence)
                    .ok());
  }
  void write_catalog(const ordered_json& catalog) {
    fs::create_directories(space());
    testing::write_file(catalog_file(), serialize_desktop_conversation_catalog(catalog));
  }
  // The entry of the loaded catalog for `conversation_id`.
  static ordered_json entry_for(const ordered_json& catalog, const std::string& conversation_id) {
    for (const ordered_json& entry : catalog["entries"]) {
      if (entry["conversationId"] == conversation_id) return entry;
    }
    // Becomes a JSON null, which callers tell from a found entry with is_object().
    return nullptr;
  }
  // A real Pi session and Solvan conversation made as provisioning makes them.
  ProvisionedGeneration make_generation(const std::string& session_id, const std::string& title) {
    Result<ProvisionedGeneration> made = with_context([&](const DesktopLifecycleContext& context) {
      return provision_desktop_generation(context, "home", session_id, title, title, "diverged");
    });
    EXPECT_TRUE(made.ok()) << made.error();
    // The failure is recorded above and an empty generation handed back, so a caller goes on with
    // empty ids rather than stopping.
    return made.ok() ? *made : ProvisionedGeneration{};
  }
};

TEST_F(RealRecovery, AReservedCreationIsProvisionedWithItsIdsPublishedFirstAndRemoved) {
  write_catalog(testing::catalog_of({testing::catalog_entry("conversation-old", "thread-old", "home")}, "home"));
  const ordered_json record = reserved_for("first");
  write_creation(record);

  Result<ordered_json> catalog = load();
  ASSERT_TRUE(catalog.ok()) << catalog.error();
  ASSERT_EQ((*catalog)["entries"].size(), 2u);
  const ordered_json& entry = (*catalog)["entries"][0];
  EXPECT_EQ(entry["conversationId"], record["conversationId"]);
  EXPECT_EQ(entry["threadId"], record["threadId"]);
  EXPECT_EQ(entry["title"], "Plan first");
  EXPECT_EQ((*catalog)["entries"][1]["conversationId"], "conversation-old");
  const ordered_json& g1 = entry["authority"]["generations"][0];
  EXPECT_EQ(g1["piSessionId"], "desktop-home-first");
  const fs::path file = g1["piSessionFile"].get<std::string>();
  EXPECT_EQ(fs::canonical(file.parent_path()), fs::canonical(state / "pi-sessions"));
  // The text is cut at the first line feed because the header is a JSON value on a line of its
  // own; further lines would make the parse throw.
  const ordered_json header = ordered_json::parse(read_text(file).substr(0, read_text(file).find('\n')));
  EXPECT_EQ(header["id"], "desktop-home-first");

  const std::vector<std::string> bound = conversations_of(file.string());
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_EQ(bound[0], g1["solvanConversationId"]);
  EXPECT_EQ(conversation_title(bound[0]), "Plan first");
  // The pending record goes once the entry is published; left behind, it would be taken up again
  // by the next load.
  EXPECT_FALSE(fs::exists(creation_file()));
}

TEST_F(RealRecovery, AKillAfterEachDurableStepIsFinishedByTheNextLoadWithTheSameIds) {
  for (std::string_view step : {kStepPiSessionMade, kStepConversationMade, kStepProvisionedRecordWritten,
                                kStepCatalogWritten, kStepPendingRecordRemoved}) {
    SCOPED_TRACE(std::string(step));
    // The tag is the step's name up to its first underscore, or the whole name when it has none.
    // The rounds share one home, so step names must differ in that part for the ids to stay
    // distinct.
    const std::string tag(step.substr(0, step.find('_')));
    const ordered_json record = reserved_for(tag);
    write_creation(record);
    // Counted before the child starts, so a conversation made by the child and a second one made
    // by the recovering load would both show, as before + 2.
    const size_t before = journey_conversations().size();
    ASSERT_TRUE(killed_after(step, [](App& child, const DesktopLifecycleContext& context) {
      (void)load_desktop_conversation_catalog(context, child.states().journey_provisioning, "home");
    }));

    Result<ordered_json> catalog = load();
    ASSERT_TRUE(catalog.ok()) << catalog.error();
    const ordered_json entry = entry_for(*catalog, record["conversationId"]);
    ASSERT_TRUE(entry.is_object());
    // Recovery leaves the entry first whichever step the kill followed, also where the catalog had
    // already been written.
    EXPECT_EQ((*catalog)["entries"][0], entry);
    const ordered_json& g1 = entry["authority"]["generations"][0];
    EXPECT_EQ(g1["piSessionId"], record["requestedPiSessionId"]);
    const std::vector<std::string> bound = conversations_of(g1["piSessionFile"]);
    ASSERT_EQ(bound.size(), 1u);
    EXPECT_EQ(bound[0], g1["solvanConversationId"]);
    EXPECT_EQ(journey_conversations().size(), before + 1);  // none made twice
    EXPECT_FALSE(fs::exists(creation_file()));
  }
}

TEST_F(RealRecovery, AFullCatalogKeepsTheProvisionedRecordOnEveryLoad) {
  ordered_json entries = ordered_json::array();
  // A hundred entries fill the catalog. The creation can still be provisioned, but its entry has
  // no place to go.
  for (int i = 0; i < 100; ++i) {
    entries.push_back(
        testing::catalog_entry("conversation-" + std::to_string(i), "thread-" + std::to_string(i), "home"));
  }
  write_catalog(testing::catalog_of(entries, "home"));
  const std::string catalog_bytes = read_text(catalog_file());
  write_creation(reserved_for("full"));

  Result<ordered_json> first = load();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), kCatalogFullDuringRecovery);
  // The first load got as far as provisioning and saved the new ids in the record. Identical bytes
  // after the second load show that those ids were kept and not replaced by a new set.
  const std::string record_bytes = read_text(creation_file());
  EXPECT_EQ(ordered_json::parse(record_bytes)["phase"], "provisioned");
  Result<ordered_json> second = load();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), kCatalogFullDuringRecovery);
  EXPECT_EQ(read_text(creation_file()), record_bytes);
  EXPECT_EQ(read_text(catalog_file()), catalog_bytes);
}

TEST_F(RealRecovery, TheSizeBoundAtBothPublishStepsKeepsRecordAndCatalog) {
  // Creation: one more entry would pass 1,048,576 bytes.
  const ProvisionedGeneration made = make_generation("desktop-home-sized", "Sized");
  ordered_json creation = reserved_for("sized");
  // Set up by hand as already provisioned, with the ids of a real session and conversation, so the
  // load has the publish step left to do.
  creation["phase"] = "provisioned";
  creation["piSessionId"] = made.pi_session_id;
  creation["piSessionFile"] = made.pi_session_file;
  creation["solvanConversationId"] = made.solvan_conversation_id;
  write_creation(creation);
  // Room for 600 bytes is left, which makes the catalog 1,047,976 bytes long. The case depends on
  // a new entry taking more than that.
  write_catalog(padded_catalog(ordered_json::array({testing::catalog_entry("conversation-a", "thread-a", "home")}),
                               kCatalogMaxBytes - 600));
  const std::string catalog_bytes = read_text(catalog_file());
  const std::string creation_bytes = read_text(creation_file());
  Result<ordered_json> refused = load();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kCatalogFullDuringRecovery);
  EXPECT_EQ(read_text(catalog_file()), catalog_bytes);
  EXPECT_EQ(read_text(creation_file()), creation_bytes);
  // With the creation out of the way, the next refusal can come from the reset alone.
  fs::remove(creation_file());

  // Reset: one more generation would pass it.
  const ProvisionedGeneration next = make_generation("desktop-home-g2-sized", "Notes \u00B7 Generation 2");
  ordered_json reset = testing::provisioned_reset(1, next.pi_session_file, next.solvan_conversation_id, "home");
  // The record's session ids are replaced by those of the session made above, so that record,
  // session file and conversation agree.
  reset["requestedPiSessionId"] = next.pi_session_id;
  reset["piSessionId"] = next.pi_session_id;
  ASSERT_TRUE(
      write_desktop_conversation_reset(reset_file(), reset, "home", app.states().journey_projection_persistence).ok());
  // A generation adds less than a whole entry, so the gap is narrower here: 300 bytes, for a
  // catalog of 1,048,276.
  write_catalog(padded_catalog(ordered_json::array({testing::catalog_entry("conversation-a", "thread-a", "home")}),
                               kCatalogMaxBytes - 300));
  const std::string reset_catalog_bytes = read_text(catalog_file());
  const std::string reset_bytes = read_text(reset_file());
  refused = load();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kCannotReserveGeneration);
  EXPECT_EQ(read_text(catalog_file()), reset_catalog_bytes);
  EXPECT_EQ(read_text(reset_file()), reset_bytes);
}

}  // namespace
}  // namespace quillmar
