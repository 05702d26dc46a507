/*
 * Drives the rename, reconcile and delete commands of the desktop conversation catalog through the
 * command table, against a scripted host and real catalog files. A typical test saves a catalog
 * for a Journey, runs one edit, and compares the answer and the stored bytes with a copy changed
 * by hand, so an unwanted change to another member shows up too. Refused edits are checked by
 * comparing the bytes before and after. Each Journey has its own catalog file, which the tests for
 * foreign conversations and broken stripes rely on.
 */
#include "desktop_conversations/catalog_edits.h"

#include <filesystem>
#include <optional>
#include <string>

#include "conversation_authority/catalog.h"
#include "conversation_authority/catalog_fixture.h"
#include "desktop_conversations/conversation_titles.h"
#include "gtest/gtest.h"
#include "journey_ids/journey_ids.h"
#include "main/app_calls.h"
#include "main/command_table.h"
#include "main/dispatcher.h"
#include "solvan_host_bridge/conversation_calls.h"
#include "solvan_host_bridge/scripted_host_fixture.h"
#include "support/fault_injection.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using testing::catalog_entry;
using testing::catalog_generation;
using testing::catalog_of;
using testing::read_text;

class CatalogEdits : public testing::ScriptedHostTest {
 protected:
  void SetUp() override {
    ScriptedHostTest::SetUp();
    fs::create_directories(*app.bound_home().app_data());
    // An empty list means the host has no conversation whose title could clash with a rename. A
    // test that needs a clash gives the same call another answer.
    host.answer("listJourneyConversations", ordered_json::array());
  }

  // The answer of `command` as the page would get it (SERIAL held).
  Result<ordered_json> run(const std::string& command, const nlohmann::json& args) {
    // The lookup result is dereferenced unchecked, so the command has to be a name the table
    // holds.
    return run_command(app, *find_command(command), args);
  }
  // Folds an answer into one string, compact JSON on success and the error sentence otherwise, so
  // a refusal can be compared in one line and an unexpected success prints its content.
  static std::string text(const Result<ordered_json>& r) { return r.ok() ? write_compact(*r) : r.error(); }

  fs::path catalog_path(const std::string& journey = "journey-1") {
    BoundHome home = app.bound_home();
    return *desktop_conversation_catalog_path_at(*home.state_dir(), journey);
  }
  void save(const ordered_json& catalog, const std::string& journey = "journey-1") {
    // The file is written directly and not through an edit, so the Journey's folder has to be made
    // first.
    fs::create_directories(catalog_path(journey).parent_path());
    testing::write_file(catalog_path(journey), serialize_desktop_conversation_catalog(catalog));
  }
  std::string stored(const std::string& journey = "journey-1") { return read_text(catalog_path(journey)); }

  Result<ordered_json> rename(const std::string& title, const std::string& conversation = "conversation-a",
                              const std::string& journey = "journey-1") {
    return run("rename_desktop_conversation",
               {{"journeyId", journey}, {"conversationId", conversation}, {"title", title}});
  }
  Result<ordered_json> reconcile(uint64_t generation, const std::string& updated_at, uint64_t count,
                                 const std::string& thread = "thread-a", const std::string& journey = "journey-1") {
    return run("reconcile_desktop_conversation_catalog_entry", {{"journeyId", journey},
                                                                {"threadId", thread},
                                                                {"generation", generation},
                                                                {"updatedAt", updated_at},
                                                                {"messageCount", count}});
  }

  // Two entries, "Notes" (its thread at generation 2) and "Roses", with
  // members no writer names.
  static ordered_json two_entries() {
    ordered_json notes = catalog_entry("conversation-a", "thread-a");
    // Generation 2 is both active and ready, so it is the one a reconcile must name. Generation 1
    // exists but is inactive, which lets a test send an earlier number that the catalog does know.
    notes["authority"]["activeGeneration"] = 2;
    notes["authority"]["generations"] =
        ordered_json::array({catalog_generation(1, "inactive"), catalog_generation(2, "ready")});
    notes["messageCount"] = 5;
    // Inserted with zeta first, an order ordered_json keeps, so these members do not start out in
    // ascending order.
    notes["pinned"] = {{"zeta", 1}, {"alpha", 2}};
    ordered_json roses = catalog_entry("conversation-b", "thread-b");
    roses["title"] = "Roses";
    ordered_json catalog = catalog_of({notes, roses});
    catalog["layout"] = "list";
    return catalog;
  }
};

TEST_F(CatalogEdits, RenameChangesOnlyTheTitleAndWritesPrettyWithKeysAscending) {
  ordered_json catalog = two_entries();
  save(catalog);
  // White space is trimmed at both ends and the inner tab becomes one space, which gives "Garden
  // notes".
  Result<ordered_json> renamed = rename("  Garden\tnotes ");
  ASSERT_TRUE(renamed.ok()) << renamed.error();

  catalog["entries"][0]["title"] = "Garden notes";
  // The expected file is the whole catalog with one title replaced, so losing the pinned or layout
  // member or the second entry would fail here.
  EXPECT_EQ(stored(), write_pretty(sorted_keys(catalog)));
  EXPECT_EQ(*renamed, sorted_keys(catalog["entries"][0]));
  EXPECT_LT(stored().find("\"availability\""), stored().find("\"title\""));
  // What the edit wrote has to pass the loader's own checks, or the next load would refuse the
  // catalog.
  EXPECT_TRUE(load_desktop_conversation_catalog_at(catalog_path(), "journey-1").ok());
  EXPECT_EQ(testing::entries(catalog_path().parent_path()), std::set<std::string>{"catalog.json"});
}

TEST_F(CatalogEdits, RenameRefusals) {
  save(two_entries());
  // A second Journey owns conversation-c, so asking for it under journey-1 shows that the search
  // stays within the named Journey's catalog.
  save(catalog_of({catalog_entry("conversation-c", "thread-c", "journey-2")}, "journey-2"), "journey-2");
  host.answer(
      "listJourneyConversations",
      ordered_json::array({{{"conversationId", "solvan-compost-1"}, {"messageCount", 1}, {"title", "Compost"}}}));
  struct Case {
    const char* name;
    std::string title;
    std::string conversation;
    std::string journey;
    std::string expected;  // "" for success
  };
  // The first case succeeds and leaves "NOTES" stored, and the others run on that catalog. Titles
  // are compared without regard to letter case, so "roses" meets "Roses" and "COMPOST" meets the
  // host's "Compost", while an entry does not clash with its own title.
  const Case cases[] = {
      {"its own title in another case", "NOTES", "conversation-a", "journey-1", ""},
      {"another entry's title", "roses", "conversation-a", "journey-1", std::string(kDesktopTitleTaken)},
      {"a Solvan conversation's title", "COMPOST", "conversation-a", "journey-1", std::string(kAssociatedTitleTaken)},
      {"white space only", " \t\xC2\xA0", "conversation-a", "journey-1", std::string(kDesktopTitleInvalid)},
      {"161 characters", std::string(161, 'x'), "conversation-a", "journey-1", std::string(kDesktopTitleInvalid)},
      {"another Journey's conversation", "Elsewhere", "conversation-c", "journey-1",
       std::string(kRenameTargetUnavailable)},
      {"a bad conversation id", "Elsewhere", "conversation/a", "journey-1", std::string(kSessionIdUnsupported)},
      {"a bad Journey id", "Elsewhere", "conversation-a", "journey.1", std::string(kJourneyIdUnsupported)},
  };
  for (const Case& c : cases) {
    const std::string before = stored();
    Result<ordered_json> r = rename(c.title, c.conversation, c.journey);
    EXPECT_EQ(r.ok() ? "" : r.error(), c.expected) << c.name;
    if (!c.expected.empty()) {
      EXPECT_EQ(stored(), before) << c.name;
    }
  }
}

// With an unreadable catalog in place, a bad title still gives the title error and a good one
// gives the catalog error, which shows the order of the two checks.
TEST_F(CatalogEdits, TheTitleIsJudgedBeforeTheCatalogIsRead) {
  fs::create_directories(catalog_path().parent_path());
  testing::write_file(catalog_path(), "not a catalog");
  std::string title;
  // Each pass adds one character of two bytes, giving 160 characters in 320 bytes. That length is
  // accepted and one more character is refused, so the limit counts characters and not bytes.
  for (int i = 0; i < 160; ++i) title += "\xC3\xA9";
  EXPECT_EQ(text(rename(title + "e")), kDesktopTitleInvalid);
  // The four outer spaces are trimmed before the count, as 164 characters would be too long. The
  // title passes and the broken catalog is what fails.
  EXPECT_EQ(text(rename("  " + title + "  ")), kCatalogInvalid);
  // Both renames end before the host is asked for its conversations.
  EXPECT_TRUE(host.requests().empty());
}

TEST_F(CatalogEdits, ReconcileStoresWhatIsSentWithinItsBounds) {
  struct Case {
    const char* name;
    uint64_t generation;
    std::string updated_at;
    uint64_t count;
    std::string thread;
    std::string expected;  // "" for success
  };
  const std::string stamp = testing::kCatalogStamp;
  // The thread's active generation is 2, so both 1 and 3 are refused. A count of 1 is accepted
  // over the stored 5, so a reconcile sets the value and does not only raise it. A time with an
  // offset is stored as sent, without conversion to UTC.
  const Case cases[] = {
      {"the largest count", 2, stamp, 1000000, "thread-a", ""},
      {"one more", 2, stamp, 1000001, "thread-a", std::string(kCatalogMetadataInvalid)},
      {"an offset kept as sent", 2, "2026-01-02T03:04:05+02:00", 7, "thread-a", ""},
      {"a date without a time", 2, "2026-01-02", 7, "thread-a", std::string(kCatalogMetadataInvalid)},
      {"a smaller count", 2, stamp, 1, "thread-a", ""},
      {"an earlier generation", 1, stamp, 9, "thread-a", std::string(kCatalogGenerationMismatch)},
      {"a later generation", 3, stamp, 9, "thread-a", std::string(kCatalogGenerationMismatch)},
      {"an unknown thread", 2, stamp, 9, "thread-x", std::string(kCatalogAuthorityUnavailable)},
      {"a bad thread id", 2, stamp, 9, "thread a", std::string(kSessionIdUnsupported)},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh catalog, so a success does not carry its count or time into
    // the next one.
    ordered_json catalog = two_entries();
    save(catalog);
    const std::string before = stored();
    Result<ordered_json> r = reconcile(c.generation, c.updated_at, c.count, c.thread);
    EXPECT_EQ(r.ok() ? "" : r.error(), c.expected) << c.name;
    if (!c.expected.empty()) {
      EXPECT_EQ(stored(), before) << c.name;
      continue;
    }
    // Only these two members may differ from the saved catalog; the title and the generations stay
    // as they were.
    catalog["entries"][0]["updatedAt"] = c.updated_at;
    catalog["entries"][0]["messageCount"] = c.count;
    EXPECT_EQ(stored(), write_pretty(sorted_keys(catalog))) << c.name;
    EXPECT_EQ(*r, sorted_keys(catalog["entries"][0])) << c.name;
  }
  EXPECT_EQ(text(reconcile(2, stamp, 1, "thread-a", "journey 1")), kJourneyIdUnsupported);
}

// A reconcile adds no time or counter of its own, so repeating it with the same values leaves the
// file byte for byte the same.
TEST_F(CatalogEdits, ReconcilingTheSameTwiceWritesTheSameBytes) {
  save(two_entries());
  ASSERT_TRUE(reconcile(2, testing::kCatalogStamp, 3).ok());
  const std::string once = stored();
  ASSERT_TRUE(reconcile(2, testing::kCatalogStamp, 3).ok());
  EXPECT_EQ(stored(), once);
}

// Without a catalog file both edits answer as if the entry were not found, not with a read error,
// and they do not create the Journey's folder either.
TEST_F(CatalogEdits, EditsOfAMissingCatalogCreateNothing) {
  EXPECT_EQ(text(reconcile(1, testing::kCatalogStamp, 1)), kCatalogAuthorityUnavailable);
  EXPECT_EQ(text(rename("Notes")), kRenameTargetUnavailable);
  EXPECT_FALSE(fs::exists(catalog_path().parent_path()));
}

TEST_F(CatalogEdits, DeleteIsRefusedWhateverTheArguments) {
  save(two_entries());
  const std::string before = stored();
  // The second set has an unusable Journey id and an empty conversation id, yet gets the same
  // sentence as the first, so the refusal does not depend on judging them.
  for (const nlohmann::json& args : {nlohmann::json{{"journeyId", "journey-1"}, {"conversationId", "conversation-a"}},
                                     nlohmann::json{{"journeyId", "../../etc"}, {"conversationId", ""}}}) {
    EXPECT_EQ(text(run("delete_desktop_conversation", args)), solvan_host_bridge::kConversationDeleteUnavailable);
  }
  EXPECT_EQ(stored(), before);
}

TEST_F(CatalogEdits, ABrokenStripeStopsEditsOfItsJourneysOnly) {
  JourneyProjectionPersistenceState& stripes = app.states().journey_projection_persistence;
  std::string other = "journey-2";
  // Different Journeys can fall on the same stripe. Names are tried until the index differs from
  // that of journey-1, otherwise the poisoned stripe would stop both Journeys and the last two
  // checks would fail.
  for (int i = 2; JourneyProjectionPersistenceState::stripe_index(other, 0) ==
                  JourneyProjectionPersistenceState::stripe_index("journey-1", 0);
       ++i) {
    other = "journey-" + std::to_string(i);
  }
  save(two_entries());
  save(catalog_of({catalog_entry("conversation-a", "thread-a", other)}, other), other);
  stripes.stripe("journey-1", kCatalogStripeKey).poison();

  const std::string before = stored();
  EXPECT_EQ(text(rename("Fresh")), kCatalogMutationUnavailable);
  EXPECT_EQ(text(reconcile(2, testing::kCatalogStamp, 1)), kCatalogMutationUnavailable);
  EXPECT_EQ(stored(), before);
  EXPECT_TRUE(rename("Fresh", "conversation-a", other).ok());
  EXPECT_TRUE(reconcile(1, testing::kCatalogStamp, 1, "thread-a", other).ok());
}

TEST_F(CatalogEdits, AFailedWriteIsTheEditsOwnSentence) {
  struct Case {
    FaultPoint point;
    bool landed;  // the new catalog is in place all the same
  };
  // The first four faults strike before the new file takes the catalog's name, so the old bytes
  // stay. The folder is synced after the rename, so that failure is reported although the new
  // catalog is already in place.
  const Case cases[] = {{FaultPoint::CreateTemporary, false},
                        {FaultPoint::Write, false},
                        {FaultPoint::FsyncFile, false},
                        {FaultPoint::Rename, false},
                        {FaultPoint::FsyncFolder, true}};
  for (const Case& c : cases) {
    save(two_entries());
    const std::string before = stored();
    {
      // The fault ends with this block, so the reads and saves outside it work normally.
      ScopedFault fault(c.point, EIO);
      EXPECT_EQ(text(rename("Fresh")), kRenameWriteFailed);
    }
    EXPECT_EQ(stored() != before, c.landed);
    // Puts the first catalog back after a rename that landed, so the bytes read before are also
    // the right measure for the reconcile half.
    save(two_entries());
    {
      ScopedFault fault(c.point, EIO);
      EXPECT_EQ(text(reconcile(2, testing::kCatalogStamp, 1)), kReconcileWriteFailed);
    }
    EXPECT_EQ(stored() != before, c.landed);
    EXPECT_EQ(testing::entries(catalog_path().parent_path()), std::set<std::string>{"catalog.json"});
  }
}

TEST_F(CatalogEdits, ACatalogIsNeverWrittenPastItsBound) {
  // A catalog one byte short of the bound, padded by a member no writer names.
  ordered_json base = catalog_of({catalog_entry()});
  // The empty member goes in first so that its name and punctuation are already counted in the
  // size. After that each x adds exactly one byte.
  base["padding"] = "";
  base["padding"] = std::string(kCatalogMaxBytes - 1 - serialize_desktop_conversation_catalog(base).size(), 'x');
  ASSERT_EQ(serialize_desktop_conversation_catalog(base).size(), kCatalogMaxBytes - 1);

  struct Case {
    const char* name;
    std::function<Result<ordered_json>()> edit;  // grows the catalog by `growth` bytes
    int growth;
  };
  // The entry starts with the title "Notes" and a count of one digit. A count of 10 adds one byte
  // and 100 adds two, as do "Notes!" and "Notes!!". From one byte below the bound, a growth of 1
  // just fits and a growth of 2 is one byte over.
  const Case cases[] = {
      {"reconcile to the bound", [&] { return reconcile(1, testing::kCatalogStamp, 10); }, 1},
      {"reconcile past the bound", [&] { return reconcile(1, testing::kCatalogStamp, 100); }, 2},
      {"rename to the bound", [&] { return rename("Notes!"); }, 1},
      {"rename past the bound", [&] { return rename("Notes!!"); }, 2},
  };
  for (const Case& c : cases) {
    save(base);
    const std::string before = stored();
    Result<ordered_json> r = c.edit();
    if (c.growth == 1) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
      EXPECT_EQ(stored().size(), kCatalogMaxBytes) << c.name;
      // A catalog of exactly the bound must also load, so the writer and the loader agree on the
      // limit.
      EXPECT_TRUE(load_desktop_conversation_catalog_at(catalog_path(), "journey-1").ok()) << c.name;
    } else {
      EXPECT_EQ(text(r), kCatalogFull) << c.name;
      EXPECT_EQ(stored(), before) << c.name;
    }
  }
}

}  // namespace
}  // namespace quillmar
