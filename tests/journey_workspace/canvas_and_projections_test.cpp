#include <string>

#include "gtest/gtest.h"
#include "journey_workspace/workspace_fixture.h"
#include "journey_workspace/workspace_readers.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

class JourneyCanvas : public testing::WorkspaceFixture {
 protected:
  Result<ordered_json> canvas() { return invoke("read_journey_canvas", {{"journeyId", "j1"}}); }
};

TEST_F(JourneyCanvas, EachStateWithItsReason) {
  struct Case {
    std::string name;
    std::function<void(JourneyCanvas&)> arrange;
    std::string status;
    std::optional<std::string> reason;
  };
  const std::vector<Case> cases = {
      {"missing", [](JourneyCanvas&) {}, "undrawn", std::nullopt},
      {"dangling link", [](JourneyCanvas& t) { t.link("canvas.md", t.workspace() / "nowhere.md"); }, "unavailable",
       "symlink"},
      {"link inside", [](JourneyCanvas& t) { t.link("canvas.md", t.put("other.md", "x")); }, "unavailable", "symlink"},
      {"folder", [](JourneyCanvas& t) { t.folder("canvas.md"); }, "unavailable", "unsupported_type"},
      {"pipe", [](JourneyCanvas& t) { t.fifo("canvas.md"); }, "unavailable", "unsupported_type"},
      {"oversized", [](JourneyCanvas& t) { t.put("canvas.md", std::string(1048577, 'x')); }, "unavailable",
       "oversized"},
      {"invalid", [](JourneyCanvas& t) { t.put("canvas.md", "\xFF"); }, "unavailable", "invalid_utf8"},
  };
  for (const Case& c : cases) {
    fs::remove_all(workspace() / "canvas.md");
    c.arrange(*this);
    Result<ordered_json> record = canvas();
    ASSERT_TRUE(record.ok()) << c.name << ": " << record.error();
    ordered_json expected = {{"status", c.status},
                             {"relativePath", "canvas.md"},
                             {"instructionsRelativePath", "canvas-instructions.md"},
                             {"instructionsPresent", false}};
    if (c.reason) expected["reason"] = *c.reason;
    EXPECT_EQ(*record, expected) << c.name;
  }
}

TEST_F(JourneyCanvas, DrawnCanvasCarriesItsContent) {
  for (const std::string& content : {std::string(), std::string(1048576, 'c'), std::string("# Plan\n\xC3\xA9")}) {
    put("canvas.md", content);
    Result<ordered_json> record = canvas();
    ASSERT_TRUE(record.ok()) << record.error();
    EXPECT_EQ((*record)["status"], "drawn");
    EXPECT_EQ((*record)["content"], content);
    EXPECT_EQ((*record)["sizeBytes"], content.size());
    EXPECT_TRUE(record->contains("modifiedAt"));
    EXPECT_FALSE(record->contains("reason"));
  }
}

TEST_F(JourneyCanvas, InstructionsArePresentOnlyAsARegularFile) {
  struct Case {
    std::function<void(JourneyCanvas&)> arrange;
    bool present;
  };
  const std::vector<Case> cases = {
      {[](JourneyCanvas& t) { t.put("canvas-instructions.md", "do"); }, true},
      {[](JourneyCanvas& t) { t.link("canvas-instructions.md", t.put("real.md", "do")); }, false},
      {[](JourneyCanvas& t) { t.folder("canvas-instructions.md"); }, false},
      {[](JourneyCanvas&) {}, false},
  };
  for (const Case& c : cases) {
    fs::remove_all(workspace() / "canvas-instructions.md");
    c.arrange(*this);
    Result<ordered_json> record = canvas();
    ASSERT_TRUE(record.ok()) << record.error();
    EXPECT_EQ((*record)["instructionsPresent"], c.present);
    EXPECT_EQ((*record)["status"], "undrawn");
  }
}

TEST_F(JourneyCanvas, FailsOnlyWithoutAWorkspace) {
  register_journeys(json::array({{{"id", "j1"}, {"projectPath", (root() / "gone").string()}}}));
  Result<ordered_json> record = canvas();
  ASSERT_FALSE(record.ok());
  EXPECT_EQ(record.error(), "Could not resolve the selected Journey workspace.");
}

class JourneyProjections : public testing::WorkspaceFixture {
 protected:
  Result<ordered_json> projections(const std::string& id = "j1") {
    return invoke("load_journey_projections", {{"journeyId", id}});
  }
  void manifest(const std::string& text) { put(".solvan/projections/current.json", text); }
  static std::string listing(const std::string& kinds) { return R"({"journeyId":"j1","projections":{)" + kinds + "}}"; }
};

constexpr const char* kCanvasNotice = "The Canvas is not available in Quillmar yet.";
constexpr const char* kNoOperational = "The current Operational Journey projection is unavailable.";

TEST_F(JourneyProjections, NoticesFollowTheListedKinds) {
  Result<ordered_json> bare = projections();
  ASSERT_TRUE(bare.ok()) << bare.error();
  EXPECT_EQ(*bare, ordered_json::parse(R"({"journeyId":"j1","operational":null,"tactical":null,"strategic":null,)"
                                       R"("errors":["The current Operational Journey projection is unavailable."]})"));

  struct Case {
    std::string manifest;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {listing(R"("oskel:operational":{"any":1})"), {kCanvasNotice}},
      {listing(R"("quillmar-synthesis:strategic":0,"quillmar-synthesis:tactical":0,"oskel:operational":null)"),
       {kCanvasNotice, kCanvasNotice, kCanvasNotice}},
      {listing(R"("quillmar-synthesis:strategic":[])"), {kCanvasNotice, kNoOperational}},
      {listing(""), {kNoOperational}},
      {listing(R"("other:kind":1)"), {kNoOperational}},
      {R"({"journeyId":"j1","projections":[]})", {"Journey projection manifest is invalid."}},
      {R"({"journeyId":"j1"})", {"Journey projection manifest is invalid."}},
      {"{not json", {"Journey projection manifest is invalid."}},
      {R"({"journeyId":"J1","projections":{}})", {"Journey projection manifest belongs to another Journey."}},
      {R"({"journeyId":7,"projections":{}})", {"Journey projection manifest belongs to another Journey."}},
      {R"(["j1"])", {"Journey projection manifest belongs to another Journey."}},
      {std::string(1048577, ' '), {"Journey projection manifest is unavailable or oversized."}},
  };
  for (const Case& c : cases) {
    manifest(c.manifest);
    Result<ordered_json> transport = projections();
    ASSERT_TRUE(transport.ok()) << transport.error();
    EXPECT_EQ((*transport)["errors"], ordered_json(c.errors)) << c.manifest.substr(0, 80);
    EXPECT_TRUE((*transport)["operational"].is_null());
  }
}

TEST_F(JourneyProjections, ManifestAtTheBoundIsRead) {
  std::string text = listing(R"("oskel:operational":1)");
  text.resize(1048576, ' ');
  manifest(text);
  Result<ordered_json> transport = projections();
  ASSERT_TRUE(transport.ok()) << transport.error();
  EXPECT_EQ((*transport)["errors"], ordered_json({kCanvasNotice}));
}

TEST_F(JourneyProjections, LinksAndOddEntriesAreRefused) {
  const std::string links = "Journey projection state cannot use symbolic links.";
  struct Case {
    std::string name;
    std::function<void(JourneyProjections&)> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"manifest link",
       [](JourneyProjections& t) {
         t.link(".solvan/projections/current.json", t.put("real.json", listing(R"("oskel:operational":1)")));
       },
       links},
      {"folder link",
       [](JourneyProjections& t) {
         t.put("real/projections/current.json", listing(""));
         t.link(".solvan", t.workspace() / "real");
       },
       links},
      {"manifest folder", [](JourneyProjections& t) { t.folder(".solvan/projections/current.json"); },
       "Journey projection manifest is unavailable or oversized."},
      {"dangling link",
       [](JourneyProjections& t) { t.link(".solvan/projections/current.json", t.workspace() / "none.json"); },
       kNoOperational},
  };
  for (const Case& c : cases) {
    fs::remove_all(workspace() / ".solvan");
    fs::remove_all(workspace() / "real");
    c.arrange(*this);
    Result<ordered_json> transport = projections();
    ASSERT_TRUE(transport.ok()) << c.name << ": " << transport.error();
    EXPECT_EQ((*transport)["errors"], ordered_json({c.error})) << c.name;
  }
}

TEST_F(JourneyProjections, CommandFailsOnlyForTheIdOrTheFolderLookup) {
  manifest(listing(""));
  Result<ordered_json> slash = projections("j1/../j1");
  ASSERT_FALSE(slash.ok());
  EXPECT_EQ(slash.error(), "Journey id contains unsupported characters.");
  EXPECT_EQ(projections("unknown").error(), "The selected Journey has no configured workspace path.");

  register_journeys(json::array({{{"id", "j1"}, {"projectPath", (root() / "gone").string()}}}));
  Result<ordered_json> no_root = projections();
  ASSERT_TRUE(no_root.ok()) << no_root.error();
  EXPECT_EQ((*no_root)["errors"], ordered_json({"Could not resolve the selected Journey workspace."}));
}

}  // namespace
}  // namespace quillmar
