/*
 * Checks how Journey preferences text is saved and loaded, how a registered Journey id leads to a
 * folder path, and which picked folder is accepted. The fixture-based preference tests run the
 * load and save commands by name and then compare the answer with the file on disk. The fixture
 * binds a home and registers a workspace before each of its tests, and some tests then delete or
 * replace one of those files to reach a failing state. The other tests call the path functions
 * directly, on JSON values or a temporary folder.
 */
#include "journey_workspace/journey_preferences.h"
#include "main/app_calls.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "journey_workspace/journey_preferences.h"
#include "journey_workspace/workspace_fixture.h"
#include "support/fault_injection.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::read_file;
using testing::write_file;

class JourneyPreferences : public testing::WorkspaceFixture {
 protected:
  // Asks for the path again on each use, through the binding as it is then. A function with a
  // return value cannot use ASSERT, so a failed lookup is recorded and an empty path comes back.
  fs::path preferences() {
    Result<fs::path> path = journey_preferences_path(testing::call_home(app));
    EXPECT_TRUE(path.ok());
    return path.ok() ? *path : fs::path();
  }
  Result<ordered_json> load() { return invoke("load_journey_preferences", json::object()); }
  // The nested braces build the object {"payload": text}. The text travels as one JSON string, so
  // its content need not be JSON itself.
  Result<ordered_json> save(const std::string& text) { return invoke("save_journey_preferences", {{"payload", text}}); }
};

// Before the first save there is no file, and a load answers null, not an error.
TEST_F(JourneyPreferences, RoundTripKeepsTheTextExactly) {
  Result<ordered_json> none = load();
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_TRUE(none->is_null());

  // Parsing and writing back would change the spacing and key order of the third sample, and
  // newline conversion would change the fourth. The empty text comes first, while no file exists,
  // so a save may not treat a missing file as already holding "".
  for (const char* text : {"", "not json {", "{\"b\":1,  \"a\":[]}\n", "caf\xC3\xA9\r\n\t"}) {
    Result<ordered_json> saved = save(text);
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_TRUE(saved->is_null());
    Result<ordered_json> loaded = load();
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    ASSERT_TRUE(loaded->is_string()) << "empty text must not read as null";
    EXPECT_EQ(loaded->get<std::string>(), text);
    EXPECT_EQ(read_file(preferences()), text);
  }
  // A finished save must not leave its temporary sibling behind.
  EXPECT_EQ(testing::entries(preferences().parent_path()).count("journey-preferences.json.tmp"), 0u);
}

TEST_F(JourneyPreferences, SaveReplacesTheFileWholeOrNotAtAll) {
  ASSERT_TRUE(save("old text").ok());
  {
    // The block limits the fault to one save; the saves further down need a working rename.
    ScopedFault rename(FaultPoint::Rename, ENOSPC);
    Result<ordered_json> failed = save("new text");
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().starts_with("Could not save Journey preferences: ")) << failed.error();
  }
  // The fault hits the step that would put the new text under the final name, so the old text must
  // still be there and the temporary file must be gone.
  EXPECT_EQ(read_file(preferences()), "old text");
  EXPECT_EQ(testing::entries(preferences().parent_path()).count("journey-preferences.json.tmp"), 0u);

  // A link at the file's place is replaced, never written through.
  const fs::path outside = root() / "outside.txt";
  write_file(outside, "keep");
  // create_symlink fails on a name that exists, so the stored file has to go first.
  fs::remove(preferences());
  fs::create_symlink(outside, preferences());
  ASSERT_TRUE(save("fresh").ok());
  // Both reads are needed: the link's target keeps its text while the preferences path gives the
  // new one, so the link itself was replaced.
  EXPECT_EQ(read_file(outside), "keep");
  EXPECT_EQ(read_file(preferences()), "fresh");
}

// The same text again leaves the stored file in place (the page saves what
// it loaded after each load); any other text, even of the same length,
// replaces it.
TEST_F(JourneyPreferences, TheSameTextAgainIsNotRewritten) {
  // A file moved into place has another inode number than the one it replaces, because both exist
  // at the moment of the rename. That exposes a rewrite with equal bytes, which reading the text
  // cannot. lstat reports the name itself, not a link's target.
  auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(::lstat(preferences().c_str(), &st), 0);
    return st.st_ino;
  };
  ASSERT_TRUE(save("{\"a\":1}").ok());
  const ino_t first = inode();
  ASSERT_TRUE(save("{\"a\":1}").ok());
  EXPECT_EQ(inode(), first);
  // Both texts are 7 bytes long, so comparing sizes alone would wrongly skip this save.
  ASSERT_TRUE(save("{\"a\":2}").ok());
  EXPECT_EQ(read_file(preferences()), "{\"a\":2}");
  EXPECT_NE(inode(), first);
  // Only the text is checked here: the first file's inode number is free by now and the file
  // system may hand it out again.
  ASSERT_TRUE(save("{\"a\":2}\n").ok());
  EXPECT_EQ(read_file(preferences()), "{\"a\":2}\n");
}

TEST_F(JourneyPreferences, UnreadableOrStrangeFilesAreReported) {
  // Nothing has been saved in this test, so the folder for the named pipe may not exist yet.
  fs::create_directories(preferences().parent_path());
  ASSERT_EQ(::mkfifo(preferences().c_str(), 0600), 0);
  Result<ordered_json> fifo = load();  // must not wait for a writer
  ASSERT_FALSE(fifo.ok());
  EXPECT_TRUE(fifo.error().starts_with("Could not load Journey preferences: ")) << fifo.error();

  fs::remove(preferences());
  // A link whose target does not exist counts as no saved preferences, unlike the pipe, which is
  // an error.
  fs::create_symlink(root() / "nowhere", preferences());
  Result<ordered_json> dangling = load();
  ASSERT_TRUE(dangling.ok()) << dangling.error();
  EXPECT_TRUE(dangling->is_null());
}

TEST_F(JourneyPreferences, UnboundHomeIsAnError) {
  // SetUp has already bound the home, so removing the binding now shows that both commands look it
  // up at the call.
  fs::remove(binding_path());
  Result<ordered_json> loaded = load();
  ASSERT_FALSE(loaded.ok());
  EXPECT_TRUE(loaded.error().starts_with("Could not resolve app data directory: ")) << loaded.error();
  EXPECT_FALSE(save("x").ok());
}

TEST(RegisteredProjectPath, ExpandsOnlyALeadingTilde) {
  const fs::path home = "/home/u";
  struct Case {
    std::string text;
    std::optional<fs::path> folder;
  };
  // Outer white space is trimmed, including the em space U+2003, and a blank text gives no folder.
  // The tilde counts only alone or before a slash: "~/docs/x" becomes /home/u/docs/x while "~docs"
  // stays as written. Relative paths are not made absolute.
  const Case cases[] = {
      {"", std::nullopt},
      {" \t\xE2\x80\x83", std::nullopt},
      {"~", home},
      {" ~ ", home},
      {"~/docs/x", home / "docs/x"},
      {"~docs", fs::path("~docs")},
      {"  /srv/a b  ", fs::path("/srv/a b")},
      {"rel/x", fs::path("rel/x")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(registered_project_path(c.text, home), c.folder) << c.text;
  }
}

TEST(FindRegisteredJourneyPath, SearchesDepthFirstInDocumentOrder) {
  const json nodes = json::parse(R"([
    {"id": "a", "children": [{"id": "deep", "projectPath": "/first"}]},
    {"id": "deep", "projectPath": "/second"},
    {"id": "stop", "projectPath": 5, "children": [{"id": "stop", "projectPath": "/hidden"}]},
    {"id": "stop", "projectPath": "/later"},
    {"id": "p", "children": [{"id": "n", "projectPath": null}, {"id": "n", "projectPath": "/inner"}]},
    {"id": "n", "projectPath": "/outer"},
    "not a node",
    {"id": "b", "children": {"id": "x"}}
  ])");
  // The children of "a" are searched before its next sibling, so "/first" wins over "/second".
  EXPECT_EQ(find_registered_journey_path(nodes, "deep"), "/first");
  // A matching node decides the search of its own list, with or without a
  // text; the lists around it go on.
  EXPECT_EQ(find_registered_journey_path(nodes, "stop"), std::nullopt);
  // In the children of "p" the first "n" has a null path and ends that list, so "/inner" is passed
  // over; the outer list goes on to "/outer".
  EXPECT_EQ(find_registered_journey_path(nodes, "n"), "/outer");
  // "x" appears only where `children` is an object, and only arrays are searched.
  EXPECT_EQ(find_registered_journey_path(nodes, "x"), std::nullopt);
  EXPECT_EQ(find_registered_journey_path(nodes, "DEEP"), std::nullopt);
  EXPECT_EQ(find_registered_journey_path(json::object(), "a"), std::nullopt);
}

class RegisteredJourneyRoot : public testing::WorkspaceFixture {};

TEST_F(RegisteredJourneyRoot, ReadsTheNodesProjectPath) {
  register_journeys(json::parse(R"([
    {"id": "home", "projectPath": "~"},
    {"id": "sub", "projectPath": "~/work"},
    {"id": "null", "projectPath": null},
    {"id": "num", "projectPath": 3},
    {"id": "absent"},
    {"id": " padded"}
  ])"));
  // The tilde stands for this folder under the test root, not for the home of the user running the
  // tests.
  const fs::path home = root() / "user";
  Result<fs::path> found = registered_journey_root(testing::call_home(app), "home");
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(*found, home);
  found = registered_journey_root(testing::call_home(app), "sub");
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(*found, home / "work");

  struct Case {
    std::string id;
    std::string error;
  };
  // An unknown id and a node without a text path give the same error. A blank id, or one with a
  // zero byte, is refused with its own message; the explicit length 3 keeps the bytes after that
  // zero.
  const Case cases[] = {
      {"null", "The selected Journey has no configured workspace path."},
      {"num", "The selected Journey has no configured workspace path."},
      {"absent", "The selected Journey has no configured workspace path."},
      {"missing", "The selected Journey has no configured workspace path."},
      {"padded", "The selected Journey has no configured workspace path."},  // ids are compared untrimmed
      {"  ", "Journey id is required."},
      {std::string("a\0b", 3), "Journey id is required."},
  };
  for (const Case& c : cases) {
    Result<fs::path> refused = registered_journey_root(testing::call_home(app), c.id);
    ASSERT_FALSE(refused.ok()) << c.id;
    EXPECT_EQ(refused.error(), c.error) << c.id;
  }
}

TEST_F(RegisteredJourneyRoot, MissingOrBrokenRegistry) {
  Result<fs::path> registry = journey_registry_path(testing::call_home(app));
  ASSERT_TRUE(registry.ok());
  struct Case {
    std::optional<std::string> content;
    std::string error;
  };
  // Bytes that are not UTF-8 count as unreadable, like a missing file. Readable text is invalid
  // when it does not parse or when `roots` is not an array inside an object.
  const Case cases[] = {
      {std::nullopt, "Could not read the local Journey registry."},
      {"\xFF{}", "Could not read the local Journey registry."},
      {"{", "The local Journey registry is invalid."},
      {"{\"roots\": {}}", "The local Journey registry is invalid."},
      {"[]", "The local Journey registry is invalid."},
  };
  for (const Case& c : cases) {
    // The fixture has already written a registry, so the case without content needs this removal.
    fs::remove(*registry);
    if (c.content) write_file(*registry, *c.content);
    Result<fs::path> refused = registered_journey_root(testing::call_home(app), "j1");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), c.error);
  }
}

TEST(PickedProjectDirectory, AcceptsOnlyARealFolder) {
  testing::TempFolder temp;
  fs::create_directories(temp / "dir");
  write_file(temp / "file", "");
  fs::create_symlink(temp / "dir", temp / "link");

  // An empty selection means the dialog was cancelled: success with null, not an error.
  Result<ordered_json> cancelled = picked_project_directory({});
  ASSERT_TRUE(cancelled.ok());
  EXPECT_TRUE(cancelled->is_null());

  Result<ordered_json> chosen = picked_project_directory({temp / "dir"});
  ASSERT_TRUE(chosen.ok()) << chosen.error();
  EXPECT_EQ(*chosen, (temp / "dir").string());

  // The link leads to a real folder and is still refused, so the check looks at the picked name
  // without following it.
  for (const char* name : {"file", "link"}) {
    Result<ordered_json> refused = picked_project_directory({temp / name});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Selected project path is not a safe directory.");
  }
  Result<ordered_json> missing = picked_project_directory({temp / "missing"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Could not inspect selected directory: No such file or directory");
}

}  // namespace
}  // namespace quillmar
