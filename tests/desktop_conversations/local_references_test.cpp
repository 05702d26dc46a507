// Local references in conversation text: screening, resolution against the
// home folder, a base folder or the Quillmar root, classification against the
// Journey's workspace, inspection and opening.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "common/scoped_env.h"
#include "desktop_conversations/local_references.h"
#include "journey_workspace/workspace_fixture.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::write_file;

// Adds a home folder and a shell folder to the workspace fixture. resolve() passes both folders to
// the resolver explicitly; classify() goes through the command and passes only a Journey id and
// the reference.
class LocalReferences : public testing::WorkspaceFixture {
 protected:
  void SetUp() override {
    WorkspaceFixture::SetUp();
    // Canonical, because the resolver returns canonical paths: if root() were itself reached
    // through a link, a plain path would not equal the result. fs::canonical throws for a missing
    // path, so the base SetUp has to come first.
    user_home_ = fs::canonical(root() / "user");
    // One folder below "checkout", so that the shell folder's parent differs from root() and a
    // file found there can only have come through the Quillmar root.
    shell_ = root() / "checkout" / "src";
    fs::create_directories(shell_);
  }
  // The returned path lies below the canonical home, so it can be compared directly with what the
  // resolver returns.
  fs::path home_file(const std::string& relative, const std::string& bytes = "notes") {
    fs::path path = user_home_ / relative;
    fs::create_directories(path.parent_path());
    write_file(path, bytes);
    return path;
  }
  ReferenceBases bases(std::optional<std::string> base = std::nullopt) const {
    return ReferenceBases{std::move(base), user_home_, shell_};
  }
  // The sentence, or the canonical path.
  std::string resolve(std::string_view reference, std::optional<std::string> base = std::nullopt) const {
    // Success and failure share one string, so a single EXPECT_EQ covers both. They cannot be
    // confused, as a canonical path starts with "/" and the sentences do not.
    Result<fs::path> r = resolve_existing_local_file_at(reference, bases(std::move(base)));
    return r ? r->string() : r.error();
  }
  std::string classify(std::string_view reference, std::string_view journey = "j1") {
    // ordered_json keeps its members in insertion order, so comparing the dump also fixes the
    // order of the members in the answer.
    Result<ordered_json> r = invoke("classify_chat_local_reference", {{"journeyId", journey}, {"path", reference}});
    return r ? r->dump() : r.error();
  }

  fs::path user_home_;
  fs::path shell_;
};

TEST_F(LocalReferences, ScreeningAndHomeRelativeComponents) {
  // Makes "~/a/../a/b" name a file that exists, so that its refusal below comes from the ".." and
  // not from a missing file.
  home_file("a/b");
  struct Case {
    std::string reference;
    std::string error;
  };
  const std::string components = "Home-relative reference contains unsupported path components.";
  // For a "~/" reference, the part after the prefix decides: nothing in "~/", "/x" in "~//x", a
  // leading "." in "~/./x", or ".." in any of the places tried. The NUL case gives its length, 6,
  // because a plain literal would end at the NUL and leave the acceptable "~/a/b".
  const Case cases[] = {
      {"", "Unsupported local reference."},
      {" \t ", "Unsupported local reference."},
      {"~", "Unsupported local reference."},
      {" ~ ", "Unsupported local reference."},
      {"~other/notes.md", "Unsupported local reference."},
      {"http://example.test/a", "Unsupported local reference."},
      {"https://example.test/a", "Unsupported local reference."},
      {std::string("~/a/b\0", 6), "Unsupported local reference."},
      {"~/", components},
      {"~/../x", components},
      {"~/./x", components},
      {"~//x", components},
      {"~/a/../a/b", components},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    EXPECT_EQ(resolve(c.reference), c.error);
  }
  // "." further in, doubled and trailing separators are not components.
  EXPECT_EQ(resolve("~/a/./b"), (user_home_ / "a/b").string());
  // Blanks around the reference are trimmed before "~/" is looked for; otherwise this would be
  // read as a relative path.
  EXPECT_EQ(resolve("  ~/a//b  "), (user_home_ / "a/b").string());
  EXPECT_EQ(resolve("~/a//b/"), (user_home_ / "a/b").string());
  // A scheme in capitals is not recognised: read as a relative path.
  EXPECT_EQ(resolve("HTTPS://example.test/a", root().string()),
            "Could not open local reference: No such file or directory");
}

// The "~/" form is stricter than an absolute path to the same file: a link is refused both as a
// folder on the way and as the last component.
TEST_F(LocalReferences, HomeRelativeReferencesNeverFollowALinkBelowHome) {
  const fs::path real = home_file("real-notes/list.txt");
  fs::create_symlink(user_home_ / "real-notes", user_home_ / "notes");
  EXPECT_EQ(resolve("~/notes/list.txt"), "Symbolic-link home-relative references are unsupported.");
  // Written as an absolute path, the same reference is accepted; the link is followed and the
  // answer names the real file, not the link.
  EXPECT_EQ(resolve((user_home_ / "notes/list.txt").string()), real.string());
  fs::create_symlink(real, user_home_ / "direct.txt");
  EXPECT_EQ(resolve("~/direct.txt"), "Symbolic-link home-relative references are unsupported.");

  fs::create_directories(user_home_ / "Documents");
  EXPECT_EQ(resolve("~/Documents"), "Local reference is not a file.");
  // A missing file has a different sentence here than for absolute paths, which report "Could not
  // open local reference".
  EXPECT_EQ(resolve("~/missing.md"), "Could not inspect home-relative reference: No such file or directory");

  // Links in the home folder's own path are allowed.
  fs::create_symlink(user_home_, root() / "home-link");
  ReferenceBases linked = bases();
  linked.home = root() / "home-link";
  Result<fs::path> through = resolve_existing_local_file_at("~/real-notes/list.txt", linked);
  ASSERT_TRUE(through.ok()) << through.error();
  EXPECT_EQ(*through, real);
  // The home folder itself has to resolve first, so its own failure is reported and not that of
  // "x".
  linked.home = root() / "no-such-home";
  EXPECT_EQ(resolve_existing_local_file_at("~/x", linked).error(),
            "Could not resolve current-user home directory: No such file or directory");
}

TEST_F(LocalReferences, AbsoluteAndRelativeReferences) {
  const fs::path base = root() / "repo";
  const fs::path plan = base / "docs" / "plan.md";
  fs::create_directories(plan.parent_path());
  write_file(plan, "# plan");
  // Lies next to "repo", not in it, to show what ".." does in a relative reference.
  write_file(root() / "outside.txt", "beside the base");
  write_file(root() / "checkout" / "README.md", "root");

  EXPECT_EQ(resolve(plan.string()), plan.string());
  EXPECT_EQ(resolve("  " + plan.string() + "\n"), plan.string());
  EXPECT_EQ(resolve(base.string()), "Local reference is not a file.");
  EXPECT_EQ(resolve((base / "nothing").string()), "Could not open local reference: No such file or directory");

  EXPECT_EQ(resolve("docs/plan.md", base.string()), plan.string());
  // The base is only a starting point: "repo/../outside.txt" resolves to the file beside it, while
  // a "~/" reference with ".." is refused.
  EXPECT_EQ(resolve("../outside.txt", base.string()), (root() / "outside.txt").string());
  // A missing base is reported as such, before the reference is joined to it.
  EXPECT_EQ(resolve("docs/plan.md", (root() / "nowhere").string()),
            "Could not resolve local reference base path: No such file or directory");
  // No base (or a blank one): the Quillmar root, the shell folder's parent.
  EXPECT_EQ(resolve("README.md"), (root() / "checkout" / "README.md").string());
  EXPECT_EQ(resolve("README.md", "  "), (root() / "checkout" / "README.md").string());

  ReferenceBases installed = bases();
  // The parent, "gone", does not exist, so the system's reason is appended to the sentence.
  installed.shell_folder = root() / "gone" / "src";
  EXPECT_EQ(resolve_existing_local_file_at("README.md", installed).error(),
            "Could not resolve Quillmar root: No such file or directory");
  // "/" has no folder above it. No system call has failed in this case, so the sentence ends
  // without a reason.
  installed.shell_folder = "/";
  EXPECT_EQ(resolve_existing_local_file_at("README.md", installed).error(), "Could not resolve Quillmar root.");
  // This build's root is the checkout it was made from.
  EXPECT_EQ(*harness_root(), fs::path(QUILLMAR_SOURCE_DIR));
}

TEST_F(LocalReferences, TheHomeFolderComesFromTheEnvironment) {
  {
    // With HOME unset, the lookup falls back to USERPROFILE.
    testing::ScopedEnv home("HOME", std::nullopt);
    testing::ScopedEnv profile("USERPROFILE", user_home_.string());
    EXPECT_EQ(*current_user_home_directory(), user_home_);
  }
  {
    // An empty HOME counts as set: the lookup fails although USERPROFILE names a usable folder.
    testing::ScopedEnv home("HOME", "");
    testing::ScopedEnv profile("USERPROFILE", user_home_.string());
    EXPECT_EQ(current_user_home_directory().error(), "Current-user home directory is unavailable.");
    // Only a "~/" reference looks the home folder up.
    EXPECT_EQ(resolve_existing_local_file("~/x", std::nullopt).error(), "Current-user home directory is unavailable.");
    EXPECT_EQ(resolve_existing_local_file("/nowhere/x", std::nullopt).error(),
              "Could not open local reference: No such file or directory");
  }
}

TEST_F(LocalReferences, ClassifiesWorkspaceDocumentsAndOtherFiles) {
  put("docs/plan.md", "# plan");
  const fs::path elsewhere = home_file("elsewhere.txt");
  const std::string document = R"({"kind":"journey_document","relativePath":"docs/plan.md"})";
  // Backslashes are read as separators and the answer has "/" in their place, so both spellings
  // give the same document.
  EXPECT_EQ(classify("docs\\plan.md"), document);
  EXPECT_EQ(classify("docs/plan.md"), document);
  EXPECT_EQ(classify((workspace() / "docs" / "plan.md").string()), document);
  EXPECT_EQ(classify(elsewhere.string()), R"({"kind":"external_file"})");
  // Classification needs an existing file; a missing one is an error and not an "external_file".
  EXPECT_EQ(classify((user_home_ / "missing.txt").string()),
            "Could not open local reference: No such file or directory");
  EXPECT_EQ(classify("~/elsewhere.txt"), R"({"kind":"external_file"})");
  EXPECT_EQ(classify("https://example.test"), "Unsupported local reference.");
  EXPECT_EQ(classify("docs/plan.md", "  "), "Journey id is required.");
  // Inside the workspace the workspace's own rules hold.
  EXPECT_EQ(classify((workspace() / "docs" / ".." / ".." / "x").string()),
            "Artifact path is outside the visible Journey workspace.");
  // A folder in the workspace gets the workspace's sentence, not "Local reference is not a file."
  EXPECT_EQ(classify("docs"), "Linked Journey artifact is not a file.");

  // A workspace below home, registered as "~/proj": "~/" references inside
  // it are its documents.
  const fs::path proj = user_home_ / "proj";
  fs::create_directories(proj / "docs");
  write_file(proj / "docs" / "plan.md", "# plan");
  register_journeys(nlohmann::json::array({{{"id", "j2"}, {"projectPath", "~/proj"}}}));
  // relativePath counts from the project folder and not from home, so the JSON expected for "j1"
  // fits here too.
  EXPECT_EQ(classify("~/proj/docs/plan.md", "j2"), document);
  EXPECT_EQ(classify("~/elsewhere.txt", "j2"), R"({"kind":"external_file"})");
}

TEST_F(LocalReferences, InspectionKeepsExistingFilesAsSent) {
  const fs::path hosts = home_file("hosts");
  const std::string padded = "  " + hosts.string() + " ";
  // The answer holds the references as they were written, blanks and "~/" included, so a caller
  // can match them with its input. "a.md" and "~/missing" do not exist and are left out without
  // failing the call.
  Result<ordered_json> kept = inspect_local_references({"a.md", padded, "~/hosts", "~/missing"}, root().string());
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_EQ(*kept, ordered_json::array({padded, "~/hosts"}));
  EXPECT_EQ(*inspect_local_references({}, std::nullopt), ordered_json::array());

  const std::string bounded = "Local reference inspection exceeds its bounded input.";
  // 64 references of 4096 bytes are the largest input tried that passes. None names a file, which
  // only leaves them out of the answer. One byte more refuses the whole call, and so does a 65th
  // reference, even with names as short as "a.md".
  std::vector<std::string> sixty_four(64, std::string(4096, 'a'));
  EXPECT_TRUE(inspect_local_references(sixty_four, std::nullopt).ok());
  sixty_four.back().push_back('a');
  EXPECT_EQ(inspect_local_references(sixty_four, std::nullopt).error(), bounded);
  EXPECT_EQ(inspect_local_references(std::vector<std::string>(65, "a.md"), std::nullopt).error(), bounded);
}

// Tells an open from a reveal.
class KindDesktop : public testing::FakeDesktop {
 public:
  // Both overrides only note the call and report success, so nothing is started on the machine
  // that runs the tests.
  Status open(const std::string& target) override {
    log.push_back("open " + target);
    return {};
  }
  Status reveal(const fs::path& path) override {
    log.push_back("reveal " + path.string());
    return {};
  }
  // One log for both kinds, so that the order of the calls can be compared as well.
  std::vector<std::string> log;
};

TEST_F(LocalReferences, OpeningShowsFilesThatWouldRun) {
  const fs::path text = home_file("notes.txt");
  const fs::path script = home_file("run.sh", "#!/bin/sh\n");
  ::chmod(script.c_str(), 0755);
  const fs::path launcher = home_file("app.desktop", "[Desktop Entry]\nExec=x\n");
  // The same bytes as the launcher under a .txt name: the content is looked at too, so the
  // harmless extension does not get the file opened.
  const fs::path disguised = home_file("readme.txt", "[Desktop Entry]\nExec=x\n");
  fs::create_directories(user_home_ / "folder");

  KindDesktop kinds;
  EXPECT_EQ(open_local_reference(kinds, "~/folder", std::nullopt).error(), "Local reference is not a file.");
  EXPECT_EQ(open_local_reference(kinds, "~/gone.txt", std::nullopt).error(),
            "Could not inspect home-relative reference: No such file or directory");
  // References that fail to resolve must not reach the desktop at all.
  EXPECT_TRUE(kinds.log.empty());
  for (const char* reference : {"~/notes.txt", "~/run.sh", "~/app.desktop", "~/readme.txt"}) {
    Status opened = open_local_reference(kinds, reference, std::nullopt);
    EXPECT_TRUE(opened.ok()) << opened.error();
  }
  // Exactly one call for each reference, in order, and with the resolved path in place of the "~/"
  // form.
  EXPECT_EQ(kinds.log, (std::vector<std::string>{"open " + text.string(), "reveal " + script.string(),
                                                 "reveal " + launcher.string(), "reveal " + disguised.string()}));
}

}  // namespace
}  // namespace quillmar
