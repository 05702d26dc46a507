/*
 * Checks which folder a turn works in and how the first line of a session file is made to name
 * that folder. The resolver checks the Journey id, then returns the configured folder in canonical
 * form or falls back to a neutral folder under the user's home with a notice giving the reason.
 * anchor_session_cwd answers true when it rewrote the file and false when there was nothing to
 * change. Its tests compare file content, times, permission bits and leftovers, and make single
 * steps of the rewrite fail to see that the session survives.
 */
#include "journey_workspace/turn_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/temp_folder.h"
#include "common/text.h"
#include "gtest/gtest.h"
#include "support/fault_injection.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::read_file;
using testing::repeat;
using testing::TempFolder;
using testing::write_file;

// The limit is 128 bytes, not characters: 128 letters pass, and so do 42 Devanagari letters of 3
// bytes each, 126 bytes in all. Dots are fine between other characters, even two in a row.
TEST(JourneyFolderId, AcceptsLettersNumbersAndDotsInside) {
  const std::string accepted[] = {
      "j1",
      "a.b",
      "a..b",
      "a-b_c",
      "caf\xC3\xA9",  // accented letter
      "x\xD9\xA3",    // Arabic-Indic digit three
      repeat("a", 128),
      repeat("\xE0\xA4\x95", 42),  // 126 bytes of Devanagari
  };
  for (const std::string& id : accepted) {
    EXPECT_TRUE(check_journey_folder_id(id).ok()) << id;
  }
}

TEST(JourneyFolderId, RefusesWithTheIdQuoted) {
  struct Case {
    std::string id;
    std::string quoted;
  };
  // An id that is too long is quoted whole: 43 letters of 3 bytes make 129, one byte over the
  // limit. Quotes, backslashes, tab, line ends and the zero byte get short escapes, other
  // unprintable characters and combining marks their code point in hex. The explicit length 8
  // keeps the final zero byte in the id.
  const Case cases[] = {
      {"", "\"\""},
      {".hidden", "\".hidden\""},
      {"../x", "\"../x\""},
      {"a/b", "\"a/b\""},
      {repeat("a", 129), "\"" + repeat("a", 129) + "\""},
      {repeat("\xE0\xA4\x95", 43), "\"" + repeat("\xE0\xA4\x95", 43) + "\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {std::string("t\tr\rn\n0\0", 8), "\"t\\tr\\rn\\n0\\0\""},
      {"e\xCC\x81", "\"e\\u{301}\""},       // a combining acute accent
      {"b\xE2\x80\x8B", "\"b\\u{200b}\""},  // zero-width space, not printable
  };
  for (const Case& c : cases) {
    Status checked = check_journey_folder_id(c.id);
    ASSERT_FALSE(checked.ok()) << c.id;
    EXPECT_EQ(checked.error(), "Journey id " + c.quoted + " cannot name a folder.");
  }
}

class TurnFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary folder may itself be reached through a link. The resolver answers with
    // canonical paths, so the expected ones must start from a canonical root to compare equal.
    root = fs::canonical(temp.path());
    home = root / "user";
    solvan = root / "Home";
    fs::create_directories(home);
    fs::create_directories(solvan);
  }
  // Only names the expected path; creating the folder is left to the code under test.
  fs::path neutral() const { return home / "Solvan Journeys" / "j1"; }

  TempFolder temp;
  fs::path root, home, solvan;
};

TEST_F(TurnFolder, NoConfiguredFolderCreatesTheNeutralFolder) {
  Result<WorkspaceResolution> resolved = resolve_journey_workspace("j1", std::nullopt, solvan, home);
  ASSERT_TRUE(resolved.ok()) << resolved.error();
  EXPECT_EQ(resolved->folder, neutral());
  EXPECT_FALSE(resolved->notice.has_value());
  // symlink_status does not follow links, so this accepts a real folder and not a link to one.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(neutral())));

  // The id is checked even without a configured folder, before anything is made.
  Result<WorkspaceResolution> refused = resolve_journey_workspace(".j", std::nullopt, solvan, home / "other");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Journey id \".j\" cannot name a folder.");
  // The home named in the refused call does not exist, and it must still be absent: a bad id
  // leaves nothing behind on disk.
  EXPECT_FALSE(fs::exists(home / "other"));
}

TEST_F(TurnFolder, UnfitConfiguredFolderFallsBackWithTheReason) {
  write_file(root / "plain-file", "x");
  fs::create_directories(solvan / "projects" / "p");
  struct Case {
    fs::path configured;
    std::string reason;
  };
  // The Solvan home itself counts as inside, not only what lies below it. The last case reaches a
  // folder in the home by way of "..", so the path has to be resolved before it is compared.
  const Case cases[] = {
      {"relative/folder", "is not an absolute path"},
      {root / "missing", "does not exist"},
      {root / "plain-file", "is not a folder"},
      {solvan, "is inside your Solvan home"},
      {solvan / "projects" / "p", "is inside your Solvan home"},
      {solvan / "projects" / ".." / "projects", "is inside your Solvan home"},
  };
  // An unfit folder is no error: the turn goes on in the neutral folder. From the second case on
  // that folder already exists, so an existing one must be accepted too.
  for (const Case& c : cases) {
    Result<WorkspaceResolution> resolved = resolve_journey_workspace("j1", c.configured, solvan, home);
    ASSERT_TRUE(resolved.ok()) << resolved.error();
    EXPECT_EQ(resolved->folder, neutral());
    // The notice shows the configured path as it was given, with any ".." still in it, not the
    // resolved form.
    EXPECT_EQ(resolved->notice, "This Journey's folder " + c.configured.string() + " " + c.reason +
                                    ", so the agent works in " + neutral().string() + " for this turn.");
  }
}

TEST_F(TurnFolder, UsableFolderIsReturnedCanonical) {
  fs::create_directories(root / "Home2");  // shares the home's name as a prefix only
  fs::create_directories(root / "real");
  fs::create_symlink(root / "real", root / "linked");
  fs::create_symlink(root / "Home", root / "home-link");
  struct Case {
    fs::path configured;
    fs::path folder;
  };
  // "Home2" begins with the text "Home", so a plain string prefix test would refuse it; whole path
  // components have to be compared. The linked folder comes back as its target.
  const Case cases[] = {{root / "Home2", root / "Home2"}, {root / "linked", root / "real"}};
  for (const Case& c : cases) {
    Result<WorkspaceResolution> resolved = resolve_journey_workspace("j1", c.configured, solvan, home);
    ASSERT_TRUE(resolved.ok()) << resolved.error();
    EXPECT_EQ(resolved->folder, c.folder);
    EXPECT_FALSE(resolved->notice.has_value());
  }
  // The Solvan home is compared by its canonical form.
  Result<WorkspaceResolution> through_link = resolve_journey_workspace("j1", solvan, root / "home-link", home);
  // The configured folder is the real path and the home is given through a link. Both resolve to
  // the same folder, hence the notice.
  ASSERT_TRUE(through_link.ok());
  EXPECT_TRUE(through_link->notice.has_value());
  EXPECT_FALSE(fs::exists(root / "Home2" / "Solvan Journeys"));
}

TEST_F(TurnFolder, NeutralFolderRefusesWhatIsNotARealFolder) {
  fs::create_directories(root / "elsewhere");
  // The link leads to a real folder, yet it is refused, so Journey folders are not created
  // somewhere outside the user's home.
  fs::create_symlink(root / "elsewhere", home / "Solvan Journeys");
  Result<fs::path> linked = neutral_folder("j1", home);
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error(), (home / "Solvan Journeys").string() + " is not a folder Quillmar can work in.");

  // Removing a link deletes the link and leaves its target, which frees the name for the next
  // case.
  fs::remove(home / "Solvan Journeys");
  write_file(home / "Solvan Journeys", "");
  ASSERT_FALSE(neutral_folder("j1", home).ok());

  fs::remove(home / "Solvan Journeys");
  fs::create_directories(home / "Solvan Journeys");
  // Now the parent folder is fine and the Journey's own name is taken by a file, so the error must
  // name the deeper path.
  write_file(home / "Solvan Journeys" / "j1", "");
  Result<fs::path> journey_file = neutral_folder("j1", home);
  ASSERT_FALSE(journey_file.ok());
  EXPECT_EQ(journey_file.error(), neutral().string() + " is not a folder Quillmar can work in.");

  // The user's home has to exist already. It is not created along the way, and the error names the
  // first folder that could not be made.
  Result<fs::path> no_home = neutral_folder("j1", root / "absent");
  ASSERT_FALSE(no_home.ok());
  EXPECT_EQ(no_home.error(),
            "Could not create " + (root / "absent" / "Solvan Journeys").string() + ": No such file or directory");
}

class AnchorSession : public ::testing::Test {
 protected:
  void SetUp() override {
    session = temp / "abc.jsonl";
    // The sibling that holds the new content until it is moved over the session. Tests look for it
    // to detect leftovers.
    anchoring = temp / "abc.jsonl.anchoring";
  }
  TempFolder temp;
  fs::path session, anchoring;
  // Only text to be written into the header; the tests do not create this folder.
  const fs::path folder = "/work/proj";
};

// A missing session is a success with nothing rewritten, and no file may be created for it.
TEST_F(AnchorSession, MissingFileIsNotRewritten) {
  Result<bool> anchored = anchor_session_cwd(session, folder);
  ASSERT_TRUE(anchored.ok()) << anchored.error();
  EXPECT_FALSE(*anchored);
  EXPECT_FALSE(fs::exists(session));
}

TEST_F(AnchorSession, MatchingHeaderIsLeftUntouched) {
  const std::string content = "{\"type\":\"session\",\"id\":\"s\",\"cwd\":\"/work/proj\"}\n{\"type\":\"message\"}\n";
  write_file(session, content);
  // An old modification time is set because equal content alone would not reveal a rewrite that
  // produced the same bytes. The header's keys are also unsorted, so writing it out again would
  // change the text.
  struct timespec old_times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, session.c_str(), old_times, 0), 0);

  Result<bool> anchored = anchor_session_cwd(session, folder);
  ASSERT_TRUE(anchored.ok()) << anchored.error();
  EXPECT_FALSE(*anchored);
  EXPECT_EQ(read_file(session), content);
  struct stat st;
  ASSERT_EQ(::stat(session.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000);
}

TEST_F(AnchorSession, RewritesOnlyTheHeaderSortedAndCompact) {
  struct Case {
    std::string header;
    std::string rest;
    std::string expected_header;
  };
  // One line here is not JSON and the last has no line feed. Both must survive, so what follows
  // the header is copied as bytes and not parsed.
  const std::string rest_without_final_feed = "\n{\"type\":\"message\",\"b\":2,\"a\":1}\n  {odd} line";
  // The `cwd` member is added when absent and replaced when null, a number or another path. Keys
  // are sorted at each depth, as in {"z":0,"y":...} becoming {"y":...,"z":0}, while array order
  // stays. Blanks and a carriage return around the header are dropped, and a file without a line
  // feed does not gain one.
  const Case cases[] = {
      {"{\"type\":\"session\",\"version\":3,\"id\":\"s\",\"timestamp\":\"t\"}", rest_without_final_feed,
       "{\"cwd\":\"/work/proj\",\"id\":\"s\",\"timestamp\":\"t\",\"type\":\"session\",\"version\":3}"},
      {"{\"cwd\":null,\"type\":\"session\"}", "\n", "{\"cwd\":\"/work/proj\",\"type\":\"session\"}"},
      {"{\"cwd\":\"/old\",\"type\":\"session\",\"x\":[1,{\"z\":0,\"y\":\"\xC3\xA9\"}]}", "",
       "{\"cwd\":\"/work/proj\",\"type\":\"session\",\"x\":[1,{\"y\":\"\xC3\xA9\",\"z\":0}]}"},
      {" {\"cwd\":7,\"type\":\"session\"} \r", "\n{}\n", "{\"cwd\":\"/work/proj\",\"type\":\"session\"}"},
  };
  for (const Case& c : cases) {
    write_file(session, c.header + c.rest);
    Result<bool> anchored = anchor_session_cwd(session, folder);
    ASSERT_TRUE(anchored.ok()) << anchored.error();
    EXPECT_TRUE(*anchored);
    EXPECT_EQ(read_file(session), c.expected_header + c.rest) << c.header;
    EXPECT_FALSE(fs::exists(anchoring));
  }
}

TEST_F(AnchorSession, KeepsThePermissionBits) {
  // Under the common umask 022, a new file asked for with 0666 gets 0644, so the mode has to be
  // set on the replacement after it is created.
  for (mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0666}}) {
    // Each pass needs a fresh header without `cwd`. The one left by the previous pass would match
    // and be left untouched, which proves nothing about the mode.
    write_file(session, "{\"type\":\"session\"}\n");
    ASSERT_EQ(::chmod(session.c_str(), mode), 0);
    ASSERT_TRUE(anchor_session_cwd(session, folder).ok());
    EXPECT_EQ(mode_of(session), mode);
  }
}

TEST_F(AnchorSession, RefusesAFileWithoutAHeader) {
  // Only the first line may be the header: a valid one on the second line does not help, nor does
  // one followed by other text. An existing empty file is an error, unlike a missing file.
  const std::string contents[] = {"not json\n{\"type\":\"session\"}\n", "{\"type\":\"message\"}\n", "[1]\n", "",
                                  "{\"type\":\"session\"} trailing\n"};
  for (const std::string& content : contents) {
    write_file(session, content);
    Result<bool> anchored = anchor_session_cwd(session, folder);
    ASSERT_FALSE(anchored.ok()) << content;
    EXPECT_EQ(anchored.error(), "This Conversation's Pi session does not start with a header.");
    EXPECT_EQ(read_file(session), content);
  }
}

TEST_F(AnchorSession, FailedMoveLeavesTheSessionAndNoAnchoringFile) {
  const std::string content = "{\"type\":\"session\",\"cwd\":\"/old\"}\nline";
  write_file(session, content);
  // Each pass breaks one step of the rewrite, from creating the sibling to moving it into place.
  // The session is written once before the loop, so a pass that damaged it would also fail the
  // later ones.
  for (FaultPoint point : {FaultPoint::CreateTemporary, FaultPoint::Write, FaultPoint::FsyncFile, FaultPoint::Rename}) {
    ScopedFault fault(point, EIO);
    Result<bool> anchored = anchor_session_cwd(session, folder);
    ASSERT_FALSE(anchored.ok());
    EXPECT_EQ(anchored.error(),
              "Could not move this Conversation's Pi session to the Journey's folder: Input/output error");
    EXPECT_EQ(read_file(session), content);
    EXPECT_FALSE(fs::exists(anchoring));
  }
}

TEST_F(AnchorSession, AnchoringNamesFollowTheLastExtension) {
  write_file(temp / "plain", "{\"type\":\"session\"}");
  // A name without an extension gets ".jsonl.anchoring" added. The folder placed there makes the
  // rewrite fail; had another sibling name been used, the call would succeed and the test would
  // notice.
  fs::create_directories(temp / "plain.jsonl.anchoring");  // blocks the sibling for a name without extension
  Result<bool> anchored = anchor_session_cwd(temp / "plain", folder);
  ASSERT_FALSE(anchored.ok());
  EXPECT_EQ(read_file(temp / "plain"), "{\"type\":\"session\"}");
}

// The header is read through the link, but the rename replaces the link itself, so the target
// keeps its old text.
TEST_F(AnchorSession, ALinkedSessionBecomesARegularFile) {
  const fs::path target = temp / "target.jsonl";
  write_file(target, "{\"type\":\"session\"}\n");
  fs::create_symlink(target, session);
  Result<bool> anchored = anchor_session_cwd(session, folder);
  ASSERT_TRUE(anchored.ok()) << anchored.error();
  EXPECT_TRUE(*anchored);
  EXPECT_FALSE(fs::is_symlink(session));
  EXPECT_EQ(read_file(session), "{\"cwd\":\"/work/proj\",\"type\":\"session\"}\n");
  EXPECT_EQ(read_file(target), "{\"type\":\"session\"}\n");
}

}  // namespace
}  // namespace quillmar
