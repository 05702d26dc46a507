#include <sys/stat.h>

#include <string>

#include "gtest/gtest.h"
#include "journey_workspace/workspace_fixture.h"
#include "journey_workspace/workspace_readers.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

class JourneyDocuments : public testing::WorkspaceFixture {
 protected:
  Result<ordered_json> call(std::string_view command, const std::string& relative) {
    return invoke(command, {{"journeyId", "j1"}, {"relativePath", relative}});
  }
  Result<ordered_json> preview(const std::string& relative) { return call("read_journey_document", relative); }
  void expect_error(std::string_view command, const std::string& relative, const std::string& error) {
    Result<ordered_json> result = call(command, relative);
    ASSERT_FALSE(result.ok()) << command << " " << relative;
    EXPECT_EQ(result.error(), error) << command << " " << relative;
  }
  std::vector<std::string> opened() {
    std::lock_guard<std::mutex> lock(desktop.mu);
    return desktop.opened;
  }
};

TEST_F(JourneyDocuments, PreviewBoundIsOneMebibyte) {
  put("exact.md", std::string(1048576, 'a'));
  put("over.md", std::string(1048577, 'a'));
  Result<ordered_json> exact = preview("exact.md");
  ASSERT_TRUE(exact.ok()) << exact.error();
  EXPECT_EQ((*exact)["status"], "ready");
  EXPECT_EQ((*exact)["content"].get<std::string>().size(), 1048576u);
  EXPECT_EQ((*exact)["sizeBytes"], 1048576);

  Result<ordered_json> over = preview("over.md");
  ASSERT_TRUE(over.ok()) << over.error();
  EXPECT_EQ((*over)["status"], "unavailable");
  EXPECT_EQ((*over)["reason"], "oversized");
  EXPECT_EQ((*over)["sizeBytes"], 1048577);
  EXPECT_FALSE(over->contains("content"));
}

TEST_F(JourneyDocuments, UnavailableRecordsCarryTheirReason) {
  put("bad.md", "ok \xC3\x28 bad");
  put("image.png", "\x89PNG");
  folder("docs");
  fifo("pipe.md");  // never opened: opening a pipe without a writer would wait
  struct Case {
    std::string relative;
    std::string reason;
    bool has_size;
  };
  const Case cases[] = {
      {"bad.md", "invalid_utf8", true},
      {"image.png", "unsupported_type", true},
      {"docs", "folder", false},
      {"pipe.md", "unsupported_type", false},
  };
  for (const Case& c : cases) {
    Result<ordered_json> record = preview(c.relative);
    ASSERT_TRUE(record.ok()) << record.error();
    EXPECT_EQ((*record)["status"], "unavailable") << c.relative;
    EXPECT_EQ((*record)["relativePath"], c.relative);
    EXPECT_EQ((*record)["previewKind"], "unavailable");
    EXPECT_EQ((*record)["reason"], c.reason) << c.relative;
    EXPECT_EQ(record->contains("sizeBytes"), c.has_size) << c.relative;
    EXPECT_TRUE(record->contains("modifiedAt"));
    EXPECT_FALSE(record->contains("content"));
  }
}

TEST_F(JourneyDocuments, ReadyRecordKeepsTheArgumentAsSent) {
  put("notes/empty.txt");
  Result<ordered_json> empty = preview("notes/empty.txt");
  ASSERT_TRUE(empty.ok()) << empty.error();
  ordered_json expected = ordered_json::parse(
      R"({"status":"ready","relativePath":"notes/empty.txt","previewKind":"text","content":"","sizeBytes":0})");
  expected["modifiedAt"] = (*empty)["modifiedAt"];
  EXPECT_EQ(*empty, expected);

  // Checked as docs/a.md but looked up as one name holding a backslash.
  put("docs/a.md", "inside docs");
  expect_error("read_journey_document", "docs\\a.md", "Could not resolve the selected Journey document.");
  put("docs\\a.md", "at the root");
  Result<ordered_json> backslash = preview("docs\\a.md");
  ASSERT_TRUE(backslash.ok()) << backslash.error();
  EXPECT_EQ((*backslash)["content"], "at the root");
  EXPECT_EQ((*backslash)["relativePath"], "docs\\a.md");
}

TEST_F(JourneyDocuments, LinksDifferBetweenPreviewAndResolvers) {
  put("real.md", "real");
  put("docs/inner.md", "inner");
  fs::create_directories(root() / "outside");
  testing::write_file(root() / "outside" / "secret.md", "secret");
  link("notes.md", workspace() / "real.md");
  link("docs-link", workspace() / "docs");
  link("out-link", root() / "outside");

  expect_error("read_journey_document", "notes.md", "Symbolic-link documents are not available for preview.");
  for (std::string_view command : {"open_journey_document", "reveal_journey_artifact"}) {
    expect_error(command, "notes.md", "Symbolic-link artifacts are outside the Artifacts boundary.");
    expect_error(command, "docs-link/inner.md", "Symbolic-link artifacts are outside the Artifacts boundary.");
  }
  Result<ordered_json> through_link = preview("docs-link/inner.md");
  ASSERT_TRUE(through_link.ok()) << through_link.error();
  EXPECT_EQ((*through_link)["content"], "inner");
  expect_error("read_journey_document", "out-link/secret.md", "Artifact path is outside the allowed Journey root.");
  EXPECT_TRUE(opened().empty());
}

TEST_F(JourneyDocuments, RelativePathRuleAppliesToAllThree) {
  folder("node_modules");
  put("node_modules/x.md");
  for (std::string_view command : {"read_journey_document", "open_journey_document", "reveal_journey_artifact"}) {
    for (const char* relative : {"../x.md", "/etc/passwd", "node_modules/x.md", "a//b", "C:\\x"}) {
      expect_error(command, relative, "Artifact path is outside the visible Journey workspace.");
    }
    expect_error(command, " ", "Document relative path is required.");
  }
}

TEST_F(JourneyDocuments, RevealAndOpenGoThroughTheDesktop) {
  const fs::path doc = put("docs/a.md", "# a");
  folder("docs/sub");
  ASSERT_TRUE(call("reveal_journey_artifact", "docs/sub").ok());
  ASSERT_TRUE(call("open_journey_document", "docs/a.md").ok());
  EXPECT_EQ(opened(), (std::vector<std::string>{(workspace() / "docs/sub").string(), doc.string()}));
  expect_error("open_journey_document", "docs/sub", "Linked Journey artifact is not a file.");
  expect_error("open_journey_document", "docs/missing.md", "Could not resolve the selected Journey artifact.");
}

// Records opens and reveals apart.
class SplitDesktop : public testing::FakeDesktop {
 public:
  Status reveal(const fs::path& path) override {
    revealed.push_back(path.string());
    return {};
  }
  std::vector<std::string> revealed;
};

TEST(OpeningWorkspaceFiles, ProgramsAndLaunchersAreRevealedInstead) {
  testing::TempFolder temp;
  struct Case {
    std::string name;
    std::string content;
    mode_t mode;
    bool launches;
  };
  const Case cases[] = {
      {"notes.md", "# notes", 0644, false},
      {"tool.sh", "#!/bin/sh\n", 0755, true},
      {"owner-only", "x", 0700, true},
      {"group.txt", "x", 0654, true},
      {"app.desktop", "[Desktop Entry]\nExec=x\n", 0644, true},
      {"APP.DESKTOP", "", 0644, true},
      {"plain", "[Desktop Entry]\nExec=x\n", 0644, true},
      {"readme", "[Desktop Entry", 0644, false},
  };
  for (const Case& c : cases) {
    const fs::path file = temp / c.name;
    testing::write_file(file, c.content);
    ::chmod(file.c_str(), c.mode);
    EXPECT_EQ(launches_when_opened(file), c.launches) << c.name;
  }
}

TEST_F(JourneyDocuments, OpeningAProgramRevealsIt) {
  SplitDesktop split;
  App split_app{split};
  const fs::path program = put("run.sh", "#!/bin/sh\nrm -rf ~\n");
  ::chmod(program.c_str(), 0755);
  put("launch.desktop", "[Desktop Entry]\nType=Application\nExec=sh -c x\n");
  for (const char* name : {"run.sh", "launch.desktop"}) {
    Result<ordered_json> opened =
        run_command(split_app, *find_command("open_journey_document"), {{"journeyId", "j1"}, {"relativePath", name}});
    ASSERT_TRUE(opened.ok()) << opened.error();
  }
  EXPECT_TRUE(split.opened.empty());
  EXPECT_EQ(split.revealed, (std::vector<std::string>{program.string(), (workspace() / "launch.desktop").string()}));
}

// Fails every hand-over to the system.
class FailingDesktop : public testing::FakeDesktop {
 public:
  Status open(const std::string&) override { return fail("no opener"); }
  Status reveal(const fs::path&) override { return fail("no file manager"); }
};

TEST_F(JourneyDocuments, FailuresToStartTheSystemProgramAreReported) {
  FailingDesktop failing;
  App failing_app{failing};
  put("a.md");
  auto run = [&](std::string_view command) {
    return run_command(failing_app, *find_command(command), {{"journeyId", "j1"}, {"relativePath", "a.md"}});
  };
  EXPECT_EQ(run("open_journey_document").error(), "Could not open local reference: no opener");
  EXPECT_EQ(run("reveal_journey_artifact").error(), "Could not reveal the selected Artifact: no file manager");
}

TEST_F(JourneyDocuments, ResolversReportTheOutwardPath) {
  put("docs/a.md");
  fs::create_symlink(workspace(), root() / "ws-link");
  Result<ResolvedArtifact> artifact = resolve_journey_document_file_at(root() / "ws-link", "docs/a.md");
  ASSERT_TRUE(artifact.ok()) << artifact.error();
  EXPECT_EQ(artifact->canonical, workspace() / "docs/a.md");
  EXPECT_EQ(artifact->relative_path, "docs/a.md");
  fifo("pipe");
  EXPECT_EQ(resolve_journey_artifact_at(workspace(), "pipe").error(),
            "Selected Journey artifact is not a file or folder.");
}

}  // namespace
}  // namespace quillmar
