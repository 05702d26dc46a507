#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "journey_workspace/workspace_fixture.h"
#include "journey_workspace/workspace_readers.h"
#include "journey_workspace/workspace_rules.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

class DocumentationTree : public testing::WorkspaceFixture {
 protected:
  Result<ordered_json> list(std::optional<std::string> relative = std::nullopt) {
    json args = {{"journeyId", "j1"}};
    if (relative) args["relativePath"] = *relative;
    return invoke("list_journey_documentation", args);
  }
  std::vector<std::string> names(const ordered_json& tree) {
    std::vector<std::string> out;
    for (const ordered_json& item : tree["items"]) out.push_back(item["name"].get<std::string>());
    return out;
  }
  void expect_refused(const std::string& relative, const std::string& error) {
    Result<ordered_json> listed = list(relative);
    ASSERT_FALSE(listed.ok()) << relative;
    EXPECT_EQ(listed.error(), error) << relative;
  }
};

TEST_F(DocumentationTree, EmptyFolderAndFoldersWithNothingToShow) {
  Result<ordered_json> empty = list();
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(*empty, ordered_json::parse(R"({"status":"empty","rootLabel":"workspace","items":[]})"));

  put(".hidden");
  folder("node_modules");
  link("link.md", workspace() / ".hidden");
  fifo("pipe.md");  // never opened: opening a pipe without a writer would wait
  Result<ordered_json> nothing = list();
  ASSERT_TRUE(nothing.ok()) << nothing.error();
  EXPECT_EQ((*nothing)["status"], "empty");
  EXPECT_EQ(list("   ")->dump(), nothing->dump());
}

TEST_F(DocumentationTree, NodesCarryTheirMembersInOrder) {
  put("docs/api/ref.md", "12345");
  put("docs/api/NOTES.TXT");
  folder("docs/api/sub");
  struct timespec times[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (workspace() / "docs/api/ref.md").c_str(), times, 0), 0);

  Result<ordered_json> tree = list("docs/api");
  ASSERT_TRUE(tree.ok()) << tree.error();
  EXPECT_EQ((*tree)["status"], "ready");
  EXPECT_EQ((*tree)["rootLabel"], "api");
  ASSERT_EQ((*tree)["items"].size(), 3u);
  const ordered_json& sub = (*tree)["items"][0];
  EXPECT_EQ(sub["relativePath"], "docs/api/sub");
  EXPECT_EQ(sub["kind"], "folder");
  EXPECT_EQ(sub["previewKind"], "unavailable");
  EXPECT_FALSE(sub.contains("sizeBytes"));
  EXPECT_EQ(sub["childrenLoaded"], false);
  EXPECT_EQ((*tree)["items"][1]["previewKind"], "text");
  ordered_json ref = (*tree)["items"][2];
  EXPECT_EQ(ref.dump(), R"({"relativePath":"docs/api/ref.md","name":"ref.md","kind":"file","previewKind":"markdown",)"
                        R"("sizeBytes":5,"modifiedAt":1700000000123,"children":[],"childrenLoaded":true})");
}

TEST_F(DocumentationTree, SortsFoldersFirstThenByFoldedNameThenExactly) {
  folder("Zeta");
  folder("alpha");
  put("B.md");
  put("a.md");
  put("Readme.md");
  put("README.md");
  put("\xC3\x89t\xC3\xA9.md");  // "Été.md" folds to "été.md", after ASCII names
  put("ab");
  Result<ordered_json> tree = list();
  ASSERT_TRUE(tree.ok()) << tree.error();
  EXPECT_EQ(names(*tree), (std::vector<std::string>{"alpha", "Zeta", "a.md", "ab", "B.md", "README.md", "Readme.md",
                                                    "\xC3\x89t\xC3\xA9.md"}));
}

TEST_F(DocumentationTree, OmitsHiddenAndBuildNames) {
  for (const char* name : {"build", "dist", "venv", "coverage", "incremental", "__pycache__", "node_modules", "deps",
                           ".git", "Build", "target", "node_modules2"}) {
    folder(name);
  }
  Result<ordered_json> tree = list();
  ASSERT_TRUE(tree.ok()) << tree.error();
  EXPECT_EQ(names(*tree), (std::vector<std::string>{"Build", "node_modules2", "target"}));
}

TEST_F(DocumentationTree, PreviewKindsByExtension) {
  for (const char* name : {"a.MD", "b.md", "c.markdown", "d.txt", "e", "f.png", ".md", "g.", "h.m\xC3\x84"}) put(name);
  put("i.\xFF");
  Result<ordered_json> tree = list();
  ASSERT_TRUE(tree.ok()) << tree.error();
  std::map<std::string, std::string> kinds;
  for (const ordered_json& item : (*tree)["items"]) kinds[item["name"]] = item["previewKind"];
  EXPECT_EQ(kinds, (std::map<std::string, std::string>{{"a.MD", "markdown"},
                                                       {"b.md", "markdown"},
                                                       {"c.markdown", "markdown"},
                                                       {"d.txt", "text"},
                                                       {"e", "unavailable"},
                                                       {"f.png", "unavailable"},
                                                       {"g.", "unavailable"},
                                                       {"h.m\xC3\x84", "unavailable"},
                                                       {"i.\xEF\xBF\xBD", "unavailable"}}));
}

TEST_F(DocumentationTree, NamesThatAreNotUtf8AreReplaced) {
  folder("d\xFF");
  put("d\xFF/f\xFE.md");
  Result<ordered_json> tree = list("d\xEF\xBF\xBD");
  ASSERT_FALSE(tree.ok());  // the page cannot name the raw bytes
  Result<ordered_json> root_tree = list();
  ASSERT_TRUE(root_tree.ok()) << root_tree.error();
  EXPECT_EQ((*root_tree)["items"][0]["name"], "d\xEF\xBF\xBD");
  EXPECT_EQ((*root_tree)["items"][0]["relativePath"], "d\xEF\xBF\xBD");
}

TEST_F(DocumentationTree, EntryLimitCountsEveryEntry) {
  const fs::path big = folder("big");
  for (int i = 0; i < 10000; ++i) testing::write_file(big / ("." + std::to_string(i)), "");
  Result<ordered_json> full = list("big");
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ((*full)["status"], "empty");

  testing::write_file(big / ".one-more", "");
  expect_refused("big", "Journey workspace directory exceeds the bounded entry limit.");
}

TEST_F(DocumentationTree, DepthLimit) {
  std::string sixteen = "d";
  for (int i = 1; i < 16; ++i) sixteen += "/d";
  folder(sixteen + "/d");
  Result<ordered_json> listed = list(sixteen);
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ((*listed)["items"][0]["relativePath"], sixteen + "/d");
  expect_refused(sixteen + "/d", "Journey workspace hierarchy exceeds the bounded depth limit.");
}

TEST_F(DocumentationTree, RefusesPathsOutsideTheVisibleWorkspace) {
  folder("docs");
  folder("node_modules/x");
  const std::string outside = "Artifact path is outside the visible Journey workspace.";
  for (const char* relative : {"..", "docs/..", "./docs", "docs/./x", "/docs", "docs/", "docs//x", "//", "C:/x",
                               "c:\\x", "docs\\..\\x", "\\docs", "node_modules/x", "docs/.git", ".git"}) {
    expect_refused(relative, outside);
  }
  expect_refused(std::string("docs\0", 5), "Document relative path is required.");
}

TEST_F(DocumentationTree, RequestedFolderMustBeARealFolderInside) {
  folder("docs/inner");
  put("file.md");
  fs::create_directories(root() / "elsewhere");
  link("inside-link", workspace() / "docs");
  link("docs/outside-link", root() / "elsewhere");
  expect_refused("inside-link", "Symbolic-link folders are outside the Artifacts boundary.");
  expect_refused("inside-link/inner", "Symbolic-link folders are outside the Artifacts boundary.");
  expect_refused("docs/outside-link", "Symbolic-link folders are outside the Artifacts boundary.");
  expect_refused("missing", "Could not resolve the selected Journey folder.");
  expect_refused("file.md", "Artifact folder is outside the allowed Journey root.");
}

TEST_F(DocumentationTree, LinkedWorkspaceRootIsItsTarget) {
  put("a.md");
  fs::create_symlink(workspace(), root() / "ws-link");
  register_journeys(json::array({{{"id", "j1"}, {"projectPath", (root() / "ws-link").string()}}}));
  Result<ordered_json> tree = list();
  ASSERT_TRUE(tree.ok()) << tree.error();
  EXPECT_EQ((*tree)["rootLabel"], "workspace");
  EXPECT_EQ((*tree)["items"][0]["relativePath"], "a.md");
}

TEST_F(DocumentationTree, WorkspaceRootFailures) {
  struct Case {
    json path;
    std::string error;
  };
  testing::write_file(root() / "plain", "");
  const Case cases[] = {
      {(root() / "missing").string(), "Could not resolve the selected Journey workspace."},
      {(root() / "plain").string(), "The selected Journey workspace is not a directory."},
      {nullptr, "The selected Journey has no configured workspace path."},
  };
  for (const Case& c : cases) {
    register_journeys(json::array({{{"id", "j1"}, {"projectPath", c.path}}}));
    Result<ordered_json> tree = list();
    ASSERT_FALSE(tree.ok());
    EXPECT_EQ(tree.error(), c.error);
  }
}

TEST(DocumentRelativePath, KeepsBackslashesInsideNames) {
  Result<fs::path> path = validate_document_relative_path("docs\\a.md");
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(path->native(), "docs\\a.md");
  EXPECT_EQ(std::distance(path->begin(), path->end()), 1);
  // The whole name is checked, so a backslash does not hide an omitted segment
  // from the name check, but it does from the segment check.
  EXPECT_TRUE(validate_document_relative_path("docs\\.git").ok());
  EXPECT_FALSE(validate_document_relative_path("docs\\..").ok());
  EXPECT_TRUE(validate_document_relative_path(" a ").ok());
}

TEST(DocumentationRelativePath, ComponentsBelowTheRoot) {
  EXPECT_EQ(*documentation_relative_path("/w/root", "/w/root/a/b"), "a/b");
  EXPECT_EQ(documentation_relative_path("/w/root", "/w/root").error(), "Documentation item has no relative path.");
  EXPECT_EQ(documentation_relative_path("/w/root", "/w/root2/a").error(),
            "Documentation item escaped the allowed root.");
}

}  // namespace
}  // namespace quillmar
