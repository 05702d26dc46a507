/*
 * Tests the check that a session file may be used: its path must be absolute and end in .jsonl, it
 * must resolve to a place under one of two root folders, and its first line must be a JSON header
 * with the expected type and id. The fixture builds both roots in a temporary folder, put writes a
 * file there and check runs the validation against those roots. Each refusal is compared with its
 * own error, which also shows which rule is applied first. The last test goes through the
 * application's home instead of given folders.
 */
#include "pi_session_file/pi_session_file.h"

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "common/fake_desktop.h"
#include "common/scoped_env.h"
#include "common/temp_folder.h"
#include "gtest/gtest.h"
#include "main/app.h"
#include "main/app_calls.h"
#include "pi_toolchain/toolchain_fixture.h"
#include "support/fault_injection.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// Its id is the one check expects by default, so a file written by put with no header argument is
// acceptable wherever its location is.
constexpr const char* kHeader =
    R"({"cwd":"/tmp","id":"session-1","timestamp":"2026-01-02T03:04:05.678Z","type":"session","version":3})";

// Member order matters: each path is initialized from one declared above it, and the constructor
// body then creates both root folders.
class PiSessionFile : public ::testing::Test {
 protected:
  PiSessionFile() {
    fs::create_directories(pi_sessions);
    fs::create_directories(dedicated);
  }

  // A session file named `name` in `folder` whose first line is `header`.
  std::string put(const fs::path& folder, const std::string& name, const std::string& header = kHeader) const {
    // Lets a test name a folder that does not exist yet, such as a sibling of a root.
    fs::create_directories(folder);
    write_file(folder / name, header + "\n{\"type\":\"message\"}\n");
    return (folder / name).string();
  }

  // Passes the state folder, not the dedicated folder; the validation itself looks in pi-sessions
  // below it.
  Status check(const std::string& file, const std::string& id = "session-1") const {
    return validate_pi_session_file_at(file, id, pi_sessions, state);
  }

  testing::TempFolder temp;
  // canonical needs an existing path, so temp has to be declared first. Resolving it here keeps
  // links in the temporary path out of the roots.
  const fs::path root = fs::canonical(temp.path());
  const fs::path state = root / "state";
  const fs::path dedicated = state / "pi-sessions";
  const fs::path pi_sessions = root / "home" / ".pi" / "agent" / "sessions";
};

TEST_F(PiSessionFile, AcceptsExactJsonlFilesInEitherRoot) {
  EXPECT_TRUE(check(put(dedicated, "a.jsonl")).ok());
  // A file may lie in a subfolder of a root, not just directly in it.
  EXPECT_TRUE(check(put(pi_sessions / "--tmp--", "b.jsonl")).ok());
  EXPECT_TRUE(check((dedicated / "." / "a.jsonl").string()).ok());
}

TEST_F(PiSessionFile, PathMustBeAbsoluteAndEndInJsonl) {
  // None of these files exist, yet the answer is the name error and not the missing-file one, so
  // the path is judged before the disk is touched. A bare ".jsonl" is refused too; std::filesystem
  // sees a name with a leading dot and no extension there.
  for (const std::string& path :
       {std::string("state/pi-sessions/a.jsonl"), (dedicated / "a.json").string(), (dedicated / "a.JSONL").string(),
        (dedicated / "a.jsonl.bak").string(), (dedicated / ".jsonl").string(), std::string("")}) {
    Status status = check(path);
    ASSERT_FALSE(status.ok()) << path;
    EXPECT_EQ(status.error(), kSessionFileNotJsonl) << path;
  }
}

TEST_F(PiSessionFile, MissingFileIsUnavailable) {
  EXPECT_EQ(check((dedicated / "absent.jsonl").string()).error(), kSessionFileUnavailable);
  EXPECT_EQ(check((dedicated / "no-folder" / "absent.jsonl").string()).error(), kSessionFileUnavailable);
}

TEST_F(PiSessionFile, RootsAreJudgedByComponentAndAfterLinks) {
  // The sibling's path starts with the same characters as the root, so a plain string prefix test
  // would let it in.
  const std::string sibling = put(state / "pi-sessions-old", "a.jsonl");
  EXPECT_EQ(check(sibling).error(), kSessionFileOutsideRoots);

  const std::string outside = put(root / "elsewhere", "target.jsonl");
  // The link lies inside a root but its target does not, and the target decides.
  fs::create_symlink(outside, dedicated / "link.jsonl");
  EXPECT_EQ(check((dedicated / "link.jsonl").string()).error(), kSessionFileOutsideRoots);

  const std::string inside = put(dedicated, "real.jsonl");
  // The reverse case: a link outside both roots is accepted because it leads to a file inside one.
  // The elsewhere folder already exists from the put above.
  fs::create_symlink(inside, root / "elsewhere" / "inward.jsonl");
  EXPECT_TRUE(check((root / "elsewhere" / "inward.jsonl").string()).ok());

  // Here a folder in the middle of the path is the link, so resolving only the last component
  // would miss it.
  fs::create_symlink(root / "elsewhere", dedicated / "folder-link");
  EXPECT_EQ(check((dedicated / "folder-link" / "target.jsonl").string()).error(), kSessionFileOutsideRoots);
}

TEST_F(PiSessionFile, MissingRootsTakeNoPart) {
  const std::string file = put(dedicated, "a.jsonl");
  // With one root gone, a file in the other must still pass; a missing root is skipped and is not
  // an error.
  fs::remove_all(root / "home");
  EXPECT_TRUE(check(file).ok());

  const std::string in_pi = put(root / "other-home" / "sessions", "b.jsonl");
  EXPECT_TRUE(
      validate_pi_session_file_at(in_pi, "session-1", root / "other-home" / "sessions", root / "no-state").ok());
  // The file exists and its header is good, but with neither root present there is nothing it can
  // lie in.
  EXPECT_EQ(validate_pi_session_file_at(file, "session-1", root / "none", root / "no-state").error(),
            kSessionFileOutsideRoots);
}

TEST_F(PiSessionFile, HeaderMustBeTheExpectedSession) {
  struct Case {
    std::string name;
    std::string first_line;
    std::string expected;  // empty: accepted
  };
  // Two errors are told apart: a blank line or broken JSON is an invalid header, while JSON that
  // parses but is not an object with the exact type and id is a mismatch. In the CRLF case put
  // adds the line feed after the carriage return.
  const std::vector<Case> cases = {
      {"compact header", kHeader, ""},
      {"keys in any order, more keys, CRLF",
       R"({"version":3,"id":"session-1","extra":{"a":[1]},"type":"session"})"
       "\r",
       ""},
      {"trailing Unicode white space", std::string(kHeader) + " \xC2\xA0\xE3\x80\x80", ""},
      {"empty first line", "", std::string(kSessionHeaderInvalid)},
      {"blank first line", "   \t", std::string(kSessionHeaderInvalid)},
      {"broken JSON", R"({"type":"session","id":)", std::string(kSessionHeaderInvalid)},
      {"an array", R"(["session","session-1"])", std::string(kSessionHeaderMismatch)},
      {"type in another case", R"({"type":"Session","id":"session-1"})", std::string(kSessionHeaderMismatch)},
      {"other id", R"({"type":"session","id":"session-2"})", std::string(kSessionHeaderMismatch)},
      {"id not a string", R"({"type":"session","id":1})", std::string(kSessionHeaderMismatch)},
      {"no type", R"({"id":"session-1"})", std::string(kSessionHeaderMismatch)},
  };
  for (const Case& c : cases) {
    // Each case overwrites the same file, so nothing carries over from the one before.
    const std::string file = put(dedicated, "h.jsonl", c.first_line);
    Status status = check(file);
    if (c.expected.empty()) {
      EXPECT_TRUE(status.ok()) << c.name << ": " << status.error();
    } else {
      ASSERT_FALSE(status.ok()) << c.name;
      EXPECT_EQ(status.error(), c.expected) << c.name;
    }
  }
}

TEST_F(PiSessionFile, EmptyFileAndOverlongHeaderAreInvalid) {
  // With no bytes there is no first line, which counts as an invalid header, just like a blank
  // one.
  write_file(dedicated / "empty.jsonl", "");
  EXPECT_EQ(check((dedicated / "empty.jsonl").string()).error(), kSessionHeaderInvalid);

  // Only the first line is read: a huge body after a good header is fine.
  write_file(dedicated / "long-body.jsonl", std::string(kHeader) + "\n" + std::string(3 * kSessionHeaderMaxBytes, 'x'));
  EXPECT_TRUE(check((dedicated / "long-body.jsonl").string()).ok());

  // Type and id are right, but the padding alone is as long as the limit, so the whole line
  // exceeds it and is refused for its length.
  write_file(dedicated / "long-header.jsonl",
             R"({"type":"session","id":"session-1","pad":")" + std::string(kSessionHeaderMaxBytes, 'p') + "\"}\n");
  EXPECT_EQ(check((dedicated / "long-header.jsonl").string()).error(), kSessionHeaderInvalid);
}

TEST_F(PiSessionFile, ReadFailuresGiveTheIoText) {
  const std::string file = put(dedicated, "a.jsonl");
  {
    // The fault lasts for this block only; the later reads in this test must reach the real file.
    ScopedFault fault(FaultPoint::Read, EIO);
    Status status = check(file);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "Could not read " + file + ": Input/output error.");
  }
  // FF never occurs in UTF-8. Bad encoding is reported as a read failure with the path, not as an
  // invalid header, and only the start of the message is pinned.
  write_file(file, "{\"type\":\"session\",\"id\":\"\xFF\"}\n");
  Status status = check(file);
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().starts_with("Could not read " + file)) << status.error();

  // A folder with a fitting name passes the path rules. The exact error is left open, as long as
  // it does not blame the header.
  fs::create_directories(dedicated / "folder.jsonl");
  status = check((dedicated / "folder.jsonl").string());
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error(), kSessionHeaderInvalid);
}

TEST_F(PiSessionFile, HomeMustBeSetEvenForTheDedicatedFolder) {
  const std::string file = put(dedicated, "a.jsonl");
  testing::FakeDesktop desktop;
  App app(desktop);
  // HOME is removed after the App is built and before the call. The file would pass in the
  // dedicated folder, but a missing home is reported before that can count.
  testing::ScopedEnv home("HOME", std::nullopt);
  Status status = validate_pi_session_file(testing::call_home(app), file, "session-1");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), kHomeUnavailable);
}

}  // namespace
}  // namespace quillmar
