/*
 * Checks how a Desktop Conversation catalog is read from disk: which files and documents are
 * accepted, and which sentence each refusal gives. Most tests start from a valid document of the
 * catalog fixture, change one thing and hand it to judge(), which writes it to a temporary
 * catalog.json and loads it back. The storage tests write raw text instead, because they need
 * oversized, cut-off or badly encoded files. An accepted catalog is judged as "", so that
 * acceptance and refusal are compared in the same way.
 */
#include "conversation_authority/catalog.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/temp_folder.h"
#include "conversation_authority/catalog_fixture.h"
#include "gtest/gtest.h"
#include "support/fault_injection.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;

using testing::catalog_entry;
using testing::catalog_generation;
using testing::catalog_of;
constexpr const char* kStamp = testing::kCatalogStamp;

class ThreadAuthorityCatalog : public ::testing::Test {
 protected:
  // The journey is fixed to "journey-1", the default of the fixture's builders, so a document
  // built without naming a journey matches what is asked for.
  Result<ordered_json> load() const { return load_desktop_conversation_catalog_at(path, "journey-1"); }
  void save(const ordered_json& value) const { testing::write_file(path, write_pretty(value)); }

  // The sentence for `value`, or "" when it reads.
  std::string judge(const ordered_json& value) const {
    // Each call overwrites the file, so several documents can be judged in one test without one
    // affecting the next.
    save(value);
    Result<ordered_json> read = load();
    return read.ok() ? "" : read.error();
  }

  // Declared before `path`, which is made from it; members are initialized in the order of their
  // declaration.
  testing::TempFolder temp;
  const fs::path path = temp / "catalog.json";
};

TEST_F(ThreadAuthorityCatalog, MissingFileIsTheEmptyCatalog) {
  Result<ordered_json> read = load();
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, catalog_of(ordered_json::array()));
  // symlink_status looks at the path itself, so even a dangling link would count as existing:
  // loading a missing catalog must leave nothing behind.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

TEST_F(ThreadAuthorityCatalog, StorageMustBeABoundedRegularFileOfJson) {
  testing::write_file(temp / "real.json", write_pretty(catalog_of(ordered_json::array())));
  // The link leads to a valid catalog, so the refusal can only come from the link itself.
  fs::create_symlink(temp / "real.json", path);
  EXPECT_EQ(load().error(), kCatalogStorageInvalid);
  fs::remove(path);
  fs::create_directory(path);
  EXPECT_EQ(load().error(), kCatalogStorageInvalid);
  fs::remove(path);

  std::string text = write_compact(catalog_of(ordered_json::array({catalog_entry()})));
  // Spaces after the JSON value keep it valid, so this file of exactly kCatalogMaxBytes must read.
  // One more space below takes it a byte over the limit, and only the size can be the reason for
  // that refusal.
  text.append(kCatalogMaxBytes - text.size(), ' ');
  testing::write_file(path, text);
  EXPECT_TRUE(load().ok());
  testing::write_file(path, text + " ");
  EXPECT_EQ(load().error(), kCatalogTooLarge);

  testing::write_file(path, "{\"schemaVersion\": ");
  EXPECT_EQ(load().error(), kCatalogInvalid);
  // The byte FF never occurs in UTF-8. Such text is refused as a failed read, with a sentence of
  // its own, while the cut-off JSON above is refused as an invalid catalog.
  testing::write_file(path, "{\"journeyId\": \"\xFF\"}");
  EXPECT_TRUE(load().error().starts_with("Could not read Desktop Conversation catalog: ")) << load().error();
}

TEST_F(ThreadAuthorityCatalog, AFailedReadGivesTheSystemsTextAlone) {
  testing::write_file(path, write_pretty(catalog_of(ordered_json::array())));
  // The file is present and valid, so the error can come only from the injected fault. The
  // sentence must end with the system's text for EIO, with no path or number added.
  ScopedFault fault(FaultPoint::Read, EIO);
  EXPECT_EQ(load().error(), "Could not read Desktop Conversation catalog: Input/output error");
}

TEST_F(ThreadAuthorityCatalog, RootNamesTheJourneyAndAtMostAHundredEntries) {
  ordered_json hundred = ordered_json::array();
  // Every entry gets its own conversation and thread id; repeated ids would be refused with the
  // entry sentence before the count could be tested.
  for (int i = 0; i < 100; ++i) hundred.push_back(catalog_entry("c" + std::to_string(i), "t" + std::to_string(i)));
  EXPECT_EQ(judge(catalog_of(hundred)), "");
  hundred.push_back(catalog_entry("c100", "t100"));
  EXPECT_EQ(judge(catalog_of(hundred)), kCatalogJourneyInvalid);

  ordered_json other = catalog_of(ordered_json::array());
  other["journeyId"] = "journey-2";
  EXPECT_EQ(judge(other), kCatalogJourneyInvalid);
  other = catalog_of(ordered_json::array());
  other["schemaVersion"] = "1.0.1";
  EXPECT_EQ(judge(other), kCatalogJourneyInvalid);
  // A root that is an array rather than an object gets the same sentence as a wrong journey or
  // version.
  EXPECT_EQ(judge(ordered_json::array()), kCatalogJourneyInvalid);
}

// One row of a table test. `change` edits a valid value in place and `expected` is what judge()
// must return, "" for acceptance. GenerationRules uses the same type with a generation in place of
// the entry.
struct EntryCase {
  std::string name;
  std::function<void(ordered_json& entry)> change;
  std::string expected;
};

TEST_F(ThreadAuthorityCatalog, EntryRules) {
  const std::string incomplete(kCatalogEntryIncomplete);
  const std::vector<EntryCase> cases = {
      {"valid", [](ordered_json&) {}, ""},
      {"other kind", [](ordered_json& e) { e["kind"] = "journey_thread"; }, incomplete},
      {"other journey", [](ordered_json& e) { e["journeyId"] = "journey-2"; }, incomplete},
      {"title of only spaces", [](ordered_json& e) { e["title"] = "   "; }, incomplete},
      {"title with surrounding spaces", [](ordered_json& e) { e["title"] = "  Notes  "; }, ""},
      {"not ready", [](ordered_json& e) { e["availability"] = "pending"; }, incomplete},
      {"active generation 0", [](ordered_json& e) { e["authority"]["activeGeneration"] = 0; }, incomplete},
      {"no authority", [](ordered_json& e) { e.erase("authority"); }, incomplete},
      {"no generations", [](ordered_json& e) { e["authority"]["generations"] = ordered_json::array(); }, incomplete},
      {"evaluation channel", [](ordered_json& e) { e["authority"]["runtimeChannel"] = "evaluation"; }, incomplete},
      {"limit 10 with a source",
       [](ordered_json& e) {
         // The limit is tried on both sides of each bound: 10 and 100 read, 9 and 101 are refused.
         // The source id is set along with it because the fixture leaves both null, and a source
         // without a limit is refused too.
         e["sourceConversationId"] = "source-1";
         e["sourceMessageLimit"] = 10;
       },
       ""},
      {"limit 100 with a source",
       [](ordered_json& e) {
         e["sourceConversationId"] = "source-1";
         e["sourceMessageLimit"] = 100;
       },
       ""},
      {"limit 9",
       [](ordered_json& e) {
         e["sourceConversationId"] = "source-1";
         e["sourceMessageLimit"] = 9;
       },
       incomplete},
      {"limit 101",
       [](ordered_json& e) {
         e["sourceConversationId"] = "source-1";
         e["sourceMessageLimit"] = 101;
       },
       incomplete},
      {"source without limit", [](ordered_json& e) { e["sourceConversationId"] = "source-1"; }, incomplete},
      {"conversation id with a dot", [](ordered_json& e) { e["conversationId"] = "c.1"; }, incomplete},
      {"thread id missing", [](ordered_json& e) { e.erase("threadId"); }, incomplete},
  };
  for (const EntryCase& c : cases) {
    // A fresh entry for each case, so that no change carries over into the next one.
    ordered_json e = catalog_entry();
    c.change(e);
    EXPECT_EQ(judge(catalog_of(ordered_json::array({e}))), c.expected) << c.name;
  }
}

TEST_F(ThreadAuthorityCatalog, TitleIsCountedInCharacters) {
  std::string title;
  // At two bytes each these letters would break a limit of 160 bytes, yet the title must read. The
  // "a" added below makes 161 characters, one too many.
  for (int i = 0; i < 160; ++i) title += "\xC3\xA9";  // 160 characters, 320 bytes
  ordered_json e = catalog_entry();
  e["title"] = title;
  EXPECT_EQ(judge(catalog_of(ordered_json::array({e}))), "");
  e["title"] = title + "a";
  EXPECT_EQ(judge(catalog_of(ordered_json::array({e}))), kCatalogEntryIncomplete);
}

TEST_F(ThreadAuthorityCatalog, IdsAreUniquePerKind) {
  EXPECT_EQ(judge(catalog_of(ordered_json::array({catalog_entry("c1", "t1"), catalog_entry("c2", "t1")}))),
            kCatalogEntryIncomplete);
  EXPECT_EQ(judge(catalog_of(ordered_json::array({catalog_entry("c1", "t1"), catalog_entry("c1", "t2")}))),
            kCatalogEntryIncomplete);
  // "c1" and "t1" each occur twice here, but once as a conversation id and once as a thread id, so
  // neither kind has a duplicate.
  EXPECT_EQ(judge(catalog_of(ordered_json::array({catalog_entry("c1", "t1"), catalog_entry("t1", "c1")}))), "");
}

TEST_F(ThreadAuthorityCatalog, GenerationRules) {
  const std::string invalid(kCatalogGenerationInvalid);
  // Puts the given generations and active number into an otherwise valid entry. The two are set
  // separately so that a test can make them disagree.
  auto with_generations = [](ordered_json generations, int active) {
    ordered_json e = catalog_entry();
    e["authority"]["generations"] = std::move(generations);
    e["authority"]["activeGeneration"] = active;
    return catalog_of(ordered_json::array({e}));
  };
  const ordered_json one_inactive = catalog_generation(1, "inactive");
  const ordered_json two_ready = catalog_generation(2, "ready");
  EXPECT_EQ(judge(with_generations({one_inactive, two_ready}, 2)), "");
  // Generation 1 is inactive but named as the active one, while the ready generation 2 is not.
  // This counts as a fault of the generations, not of the active number.
  EXPECT_EQ(judge(with_generations({one_inactive, two_ready}, 1)), invalid);
  // Both generations are inactive and neither is number 3, so each is consistent in itself. What
  // remains wrong is that the active number names no generation, which has its own sentence.
  EXPECT_EQ(judge(with_generations({one_inactive, catalog_generation(2, "inactive")}, 3)),
            kCatalogActiveGenerationInvalid);

  // The changes go into the inactive generation 1, while generation 2 stays ready and active. The
  // receipt repeats the number, ids and activation time of its generation and has to agree with
  // them. The number written as 1.0 needs its own case because the JSON library compares 1 and 1.0
  // as equal.
  const std::vector<EntryCase> cases = {
      {"inactive without closedAt", [](ordered_json& g) { g.erase("closedAt"); }, invalid},
      {"closedAt not a time", [](ordered_json& g) { g["closedAt"] = "yesterday"; }, invalid},
      {"receipt with another activation time",
       [](ordered_json& g) { g["activationReceipt"]["activatedAt"] = "2026-01-02T03:04:05.679Z"; }, invalid},
      {"receipt of another mode", [](ordered_json& g) { g["activationReceipt"]["mode"] = "local"; }, invalid},
      {"receipt generation written as 1.0", [](ordered_json& g) { g["activationReceipt"]["generation"] = 1.0; },
       invalid},
      {"receipt of another thread", [](ordered_json& g) { g["activationReceipt"]["threadId"] = "thread-b"; }, invalid},
      {"no receipt", [](ordered_json& g) { g.erase("activationReceipt"); }, invalid},
      {"empty session file", [](ordered_json& g) { g["piSessionFile"] = ""; }, invalid},
      {"session id with a slash", [](ordered_json& g) { g["piSessionId"] = "a/b"; }, invalid},
      {"activatedAt not a time",
       [](ordered_json& g) {
         // Both copies of the time are changed alike, so the receipt still agrees with its
         // generation and only the unreadable time is left to refuse.
         g["activatedAt"] = "soon";
         g["activationReceipt"]["activatedAt"] = "soon";
       },
       invalid},
      {"other status", [](ordered_json& g) { g["status"] = "closed"; }, invalid},
  };
  for (const EntryCase& c : cases) {
    ordered_json g = one_inactive;
    c.change(g);
    EXPECT_EQ(judge(with_generations({g, two_ready}, 2)), c.expected) << c.name;
  }

  // closedAt is required on an inactive generation but merely tolerated on a ready one.
  ordered_json ready_with_closed = two_ready;
  ready_with_closed["closedAt"] = kStamp;
  EXPECT_EQ(judge(with_generations({one_inactive, ready_with_closed}, 2)), "");
}

TEST_F(ThreadAuthorityCatalog, UnnamedMembersAreReturnedUntouched) {
  ordered_json value = catalog_of(ordered_json::array({catalog_entry()}));
  // Extra members are placed at the root, in an entry and in a generation, so that dropping them
  // at any of these levels would show in the comparison.
  value["extra"] = {{"a", 1}};
  value["entries"][0]["pinned"] = true;
  value["entries"][0]["authority"]["generations"][0]["note"] = "n";
  save(value);
  Result<ordered_json> read = load();
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, value);
}

}  // namespace
}  // namespace quillmar
