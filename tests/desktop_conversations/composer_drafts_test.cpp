/*
 * Checks the save and load commands for Composer drafts, which pass the whole document as one
 * string and keep it byte for byte in a single file under the bound home. A save judges the
 * payload first, then finds the storage path, stages the text under a temporary name and publishes
 * it by a rename. A load applies the document's rules again to what it finds. The tests compare
 * the stored bytes after good, refused and failed saves.
 */
#include "desktop_conversations/composer_drafts.h"

#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/fake_desktop.h"
#include "common/temp_folder.h"
#include "common/text.h"
#include "gtest/gtest.h"
#include "main/app.h"
#include "main/app_calls.h"
#include "main/command_table.h"
#include "main/dispatcher.h"
#include "solvan_home/home_test_fixture.h"
#include "support/fault_injection.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::repeat;

// A document as the page writes it: pretty, members in its own order.
std::string document(const json& drafts, const std::string& saved_at = "2026-01-02T03:04:05.678Z") {
  ordered_json doc;
  doc["schemaVersion"] = "1.0.0";
  doc["drafts"] = ordered_json(drafts);
  doc["savedAt"] = saved_at;
  return doc.dump(2);
}

class ComposerDrafts : public testing::HomeFixture {
 protected:
  void SetUp() override {
    HomeFixture::SetUp();
    write_binding(make_home("solvan-home"));
    // The path depends on the bound home, so the binding has to be written first.
    path_ = *composer_drafts_path(testing::call_home(app));
  }

  Result<ordered_json> run(const std::string& command, const json& args) {
    return run_command(app, *find_command(command), args);
  }
  Result<ordered_json> load() { return run("load_composer_drafts", json::object()); }
  Result<ordered_json> save(const std::string& payload) { return run("save_composer_drafts", {{"payload", payload}}); }
  // A successful save reads as "null" here, and so does a load without a document.
  static std::string text(const Result<ordered_json>& r) { return r.ok() ? r->dump() : r.error(); }

  testing::FakeDesktop desktop;
  App app{desktop};
  fs::path path_;
};

TEST_F(ComposerDrafts, ASaveThenALoadGiveTheExactBytesBack) {
  EXPECT_EQ(text(load()), "null");
  // Keys out of order and an indentation the core must not redo.
  const std::string doc =
      "{\n    \"schemaVersion\": \"1.0.0\",\n    \"drafts\": {\"j-2\": \"b\", \"j-1\": \"a\"},\n"
      "    \"savedAt\": \"2026-01-02T03:04:05+02:00\"\n}";
  ASSERT_EQ(text(save(doc)), "null");
  // The load answers with a JSON string that holds the document, not with the parsed object, so
  // the expected value is the text quoted and escaped.
  EXPECT_EQ(text(load()), json(doc).dump());
  EXPECT_EQ(testing::read_text(path_), doc);
  EXPECT_EQ(testing::entries(path_.parent_path()).count("composer-drafts.json.tmp"), 0u);
}

TEST_F(ComposerDrafts, ThePayloadRules) {
  const std::string four_byte = "\xF0\x9F\x98\x80";
  std::string at_bound = document({{"j1", "x"}});
  // The spaces go in before the closing brace, which keeps the JSON valid and brings it to exactly
  // 1,048,576 bytes. The next case adds one more space and is refused.
  at_bound.insert(at_bound.size() - 1, std::string(1048576 - at_bound.size(), ' '));
  json many = json::object();
  // Gives the keys j0 to j255, which are 256 drafts; the extra one below makes 257.
  for (int i = 0; i < 256; ++i) many["j" + std::to_string(i)] = "x";
  json too_many = many;
  too_many["extra"] = "x";

  struct Case {
    std::string name, payload, expected;  // "" for success
  };
  // The limits use different units. A draft may have 51,200 characters, even at four bytes each,
  // which is 204,800 bytes, while a key may have 640 bytes. A document with three members but no
  // savedAt passes the shape check and fails on its metadata.
  const Case cases[] = {
      {"at the size bound", at_bound, ""},
      {"one byte over", at_bound + " ", std::string(kDraftsTooLarge)},
      {"not JSON", "{", std::string(kDraftsMalformed)},
      {"a duplicate key",
       R"({"schemaVersion":"1.0.0","schemaVersion":"1.0.0","drafts":{},"savedAt":"2026-01-02T03:04:05Z"})",
       std::string(kDraftsMalformed)},
      {"an array", "[1,2,3]", std::string(kDraftsInvalidShape)},
      {"a fourth member", R"({"schemaVersion":"1.0.0","drafts":{},"savedAt":"2026-01-02T03:04:05Z","x":{}})",
       std::string(kDraftsInvalidShape)},
      {"another version", R"({"schemaVersion":"1.0.1","drafts":{},"savedAt":"2026-01-02T03:04:05Z"})",
       std::string(kDraftsInvalidMetadata)},
      {"a date alone", document(json::object(), "2026-01-02"), std::string(kDraftsInvalidMetadata)},
      {"an offset", document(json::object(), "2026-01-02T03:04:05+02:00"), ""},
      {"three members, no savedAt", R"({"schemaVersion":"1.0.0","drafts":{},"other":"2026-01-02T03:04:05Z"})",
       std::string(kDraftsInvalidMetadata)},
      {"drafts an array", R"({"schemaVersion":"1.0.0","drafts":[],"savedAt":"2026-01-02T03:04:05Z"})",
       std::string(kDraftsInvalidEntries)},
      {"256 drafts", document(many), ""},
      {"257 drafts", document(too_many), std::string(kDraftsInvalidEntries)},
      {"51,200 four-byte characters", document({{"j1", repeat(four_byte, 51200)}}), ""},
      {"51,201 characters", document({{"j1", repeat("a", 51201)}}), std::string(kDraftsInvalidDraft)},
      {"an empty draft", document({{"j1", ""}}), std::string(kDraftsInvalidDraft)},
      {"a draft that is no text", document({{"j1", 5}}), std::string(kDraftsInvalidDraft)},
      {"a dotted key", document({{"j.1", "x"}}), std::string(kDraftsInvalidDraft)},
      {"a key with a space", document({{"j 1", "x"}}), std::string(kDraftsInvalidDraft)},
      {"a key of 640 bytes", document({{repeat("k", 640), "x"}}), ""},
      {"a key of 641 bytes", document({{repeat("k", 641), "x"}}), std::string(kDraftsInvalidDraft)},
      {"a conversation's key", document({{"j1__conversation_6162", "x"}}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with a known document in place, so a refusal can be seen to leave it alone
    // and a success to replace it with the exact payload.
    ASSERT_TRUE(save(document({{"before", "kept"}})).ok());
    const std::string before = testing::read_text(path_);
    Result<ordered_json> saved = save(c.payload);
    EXPECT_EQ(saved.ok() ? "" : saved.error(), c.expected);
    EXPECT_EQ(testing::read_text(path_), c.expected.empty() ? c.payload : before);
  }
}

TEST_F(ComposerDrafts, WhatTheLoadFindsAtTheName) {
  const std::string valid = document({{"j1", "hello"}});
  const fs::path elsewhere = root() / "elsewhere.json";
  testing::write_file(elsewhere, valid);
  fs::create_directories(path_.parent_path());

  fs::create_symlink(root() / "missing.json", path_);
  EXPECT_EQ(text(load()), "null") << "a dangling link is no document";
  fs::remove(path_);

  fs::create_symlink(elsewhere, path_);
  EXPECT_EQ(text(load()), kDraftsNotBoundedFile) << "a link to a valid document is never followed";
  fs::remove(path_);

  fs::create_directory(path_);
  EXPECT_EQ(text(load()), kDraftsNotBoundedFile);
  fs::remove(path_);

  // The padding brings a valid document to 1,048,577 bytes, one more than a save would accept.
  testing::write_file(path_, valid + std::string(1048577 - valid.size(), ' '));
  EXPECT_EQ(text(load()), kDraftsNotBoundedFile);

  testing::write_file(path_, R"({"schemaVersion":"1.0.0","drafts":{},"savedAt":"later"})");
  EXPECT_EQ(text(load()), kDraftsInvalidMetadata) << "a stored document is checked too";

  // This byte cannot occur in UTF-8, so the file cannot be read as text, and the sentence differs
  // from the one for a file of the wrong kind or size.
  testing::write_file(path_, "\xFF");
  EXPECT_TRUE(text(load()).starts_with("Could not load Composer drafts: ")) << text(load());

  testing::write_file(path_, valid);
  {
    // A failed look at the file must not pass for a missing one, or the page would be told that
    // there are no drafts. The load after this block shows that the document is still there.
    ScopedFault examine(FaultPoint::Examine, EIO);
    EXPECT_EQ(text(load()), "Could not inspect Composer draft storage: Input/output error");
  }
  EXPECT_EQ(text(load()), json(valid).dump());
}

TEST_F(ComposerDrafts, ALinkAtTheStagingNameIsNeverWrittenThrough) {
  const fs::path outside = root() / "outside.txt";
  testing::write_file(outside, "untouched");
  fs::create_directories(path_.parent_path());
  // The link waits at the very name the save uses for staging. Opening it for writing would change
  // the file outside.
  fs::create_symlink(outside, path_.parent_path() / "composer-drafts.json.tmp");

  const std::string doc = document({{"j1", "hello"}});
  ASSERT_EQ(text(save(doc)), "null");
  EXPECT_EQ(testing::read_text(outside), "untouched");
  EXPECT_EQ(testing::read_text(path_), doc);
  // If the save had renamed the link into place, the published name would now lead outside the
  // folder.
  EXPECT_FALSE(fs::is_symlink(path_));
}

TEST_F(ComposerDrafts, AFailedSaveKeepsTheStoredDocument) {
  const std::string old_doc = document({{"j1", "old"}});
  ASSERT_TRUE(save(old_doc).ok());
  struct Case {
    FaultPoint point;
    const char* prefix;
  };
  // All three faults strike before the rename is done, so the old document keeps its name. The
  // sentence tells staging from publishing.
  for (const Case& c : {Case{FaultPoint::CreateTemporary, "Could not stage Composer drafts: "},
                        Case{FaultPoint::Write, "Could not stage Composer drafts: "},
                        Case{FaultPoint::Rename, "Could not publish Composer drafts: "}}) {
    ScopedFault fault(c.point, ENOSPC);
    Result<ordered_json> failed = save(document({{"j1", "new"}}));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), std::string(c.prefix) + "No space left on device");
    EXPECT_EQ(testing::read_text(path_), old_doc);
  }
}

TEST_F(ComposerDrafts, WithoutABoundHomeNothingIsStored) {
  // The app is already built at this point, so the error shows that the home is looked up at each
  // call and not kept from the start.
  fs::remove(binding_path());
  EXPECT_TRUE(text(load()).starts_with("Could not resolve app data directory: ")) << text(load());
  EXPECT_TRUE(text(save(document(json::object()))).starts_with("Could not resolve app data directory: "))
      << text(save(document(json::object())));
  EXPECT_EQ(text(save("{")), kDraftsMalformed) << "the payload is judged first";
}

}  // namespace
}  // namespace quillmar
