/*
 * Checks that reads which keep a file's text and digest in memory still notice when the file
 * changes, and that FileIdentities can tell whether noted paths are as they were. The read tests
 * start from an empty store, let files age past kKeptReadSettle so that they can be kept, then
 * alter them and read again. The identity tests note a path, make one change and ask unchanged().
 * Injected read faults cover failures in both parts.
 */
#include "support/kept_reads.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <thread>

#include "common/temp_folder.h"
#include "gtest/gtest.h"
#include "support/fault_injection.h"
#include "support/hash.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// Turns a failure into text so that one comparison covers both outcomes. The double dereference
// goes through the Result and then the shared pointer.
std::string text_of(const fs::path& path, uint64_t max_bytes = 1024) {
  Result<std::shared_ptr<const std::string>> got = read_kept_file(path, max_bytes);
  return got ? **got : "error: " + got.error();
}

std::string digest_of(const fs::path& path) {
  Result<std::string> got = kept_file_sha256(path, 1024);
  return got ? *got : "error: " + got.error();
}

class KeptReads : public ::testing::Test {
 protected:
  // Kept reads live outside the fixture, so they are dropped before each test to keep earlier ones
  // from affecting it.
  void SetUp() override { forget_kept_reads(); }
  testing::TempFolder temp;
};

TEST_F(KeptReads, FailsAsTheBoundedReadDoes) {
  write_file(temp / "big", std::string(2048, 'x'));
  fs::create_symlink(temp / "big", temp / "link");
  fs::create_directory(temp / "folder");
  struct Case {
    const char* name;
    ErrorKind kind;
  };
  // The file has 2048 bytes against a bound of 1024. The link points to that same file but fails
  // as not regular instead of too large, so the link itself is judged and not its target.
  for (const Case& c : {Case{"missing", ErrorKind::NotFound}, Case{"link", ErrorKind::NotRegularFile},
                        Case{"folder", ErrorKind::NotRegularFile}, Case{"big", ErrorKind::TooLarge}}) {
    SCOPED_TRACE(c.name);
    Result<std::shared_ptr<const std::string>> text = read_kept_file(temp / c.name, 1024);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.failure().kind, c.kind);
    Result<std::string> digest = kept_file_sha256(temp / c.name, 1024);
    ASSERT_FALSE(digest.ok());
    EXPECT_EQ(digest.failure().kind, c.kind);
  }
  // A bound that admits the file reads it.
  EXPECT_EQ(text_of(temp / "big", 4096), std::string(2048, 'x'));
}

// Files old enough to be kept: every kind of change is still seen at the
// next read, and an injected fault reaches the file layer.
TEST_F(KeptReads, AKeptFileThatChangesIsReadAgain) {
  const fs::path edited = temp / "edited", replaced = temp / "replaced", shrunk = temp / "shrunk";
  write_file(edited, "first");
  write_file(replaced, "first");
  write_file(shrunk, "first text");
  // Without this wait the files would be too fresh to be kept, and the reads after the changes
  // would pass without testing anything. It runs once, after all three writes.
  std::this_thread::sleep_for(kKeptReadSettle + std::chrono::milliseconds(100));
  for (const fs::path& path : {edited, replaced, shrunk}) {
    EXPECT_EQ(text_of(path), path == shrunk ? "first text" : "first");
    EXPECT_EQ(digest_of(path), sha256_hex(path == shrunk ? "first text" : "first"));
  }

  // "other" is as long as "first" and the modification time is put back, so neither size nor that
  // time gives the edit away. The rename below swaps in another file of equal length, and the last
  // write changes the size.
  ASSERT_TRUE(testing::rewrite_keeping_mtime(edited, "other"));
  write_file(temp / "new", "newer");
  fs::rename(temp / "new", replaced);
  write_file(shrunk, "first");
  for (const fs::path& path : {edited, replaced, shrunk}) {
    const std::string now = path == edited ? "other" : path == replaced ? "newer" : "first";
    EXPECT_EQ(text_of(path), now) << path;
    EXPECT_EQ(digest_of(path), sha256_hex(now)) << path;
  }

  // Stays in force until the test ends, so both reads below meet it. The message carries the
  // system's wording, while os_error carries the number for code that has to act on it.
  ScopedFault fault(FaultPoint::Read, EIO);
  EXPECT_EQ(text_of(edited), "error: Could not read " + edited.string() + ": Input/output error.");
  EXPECT_EQ(read_kept_file(edited, 1024).failure().os_error, EIO);
}

// Each kind of change a noted path can go through, against a file, a folder
// noted as a place, a missing path and a link; only the change counts.
TEST(FileIdentitiesTest, EachKindOfChangeIsSeenAndOnlyThat) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> lay_out;
    // Chooses how the path is watched: note() covers what is there, including a folder's entries,
    // while note_place() ignores entries and asks only whether the same folder still stands there.
    std::function<void(FileIdentities& noted, const fs::path& root)> note;
    std::function<void(const fs::path& root)> change;
    bool changed;
  };
  const Case cases[] = {
      {"a file rewritten in place, its modification time put back",
       [](const fs::path& r) { write_file(r / "f", "first"); },
       [](FileIdentities& n, const fs::path& r) { n.note(r / "f"); },
       [](const fs::path& r) { ASSERT_TRUE(testing::rewrite_keeping_mtime(r / "f", "other")); }, true},
      {"a file replaced by another", [](const fs::path& r) { write_file(r / "f", "first"); },
       [](FileIdentities& n, const fs::path& r) { n.note(r / "f"); },
       [](const fs::path& r) {
         // The replacement has the same text, so comparing contents would miss it; the change
         // counts because a different file now has the name.
         write_file(r / "g", "first");
         fs::rename(r / "g", r / "f");
       },
       true},
      {"a file made executable", [](const fs::path& r) { write_file(r / "f", "first"); },
       [](FileIdentities& n, const fs::path& r) { n.note(r / "f"); },
       [](const fs::path& r) { fs::permissions(r / "f", fs::perms::owner_exec, fs::perm_options::add); }, true},
      {"a missing file that appears", [](const fs::path&) {},
       [](FileIdentities& n, const fs::path& r) { n.note(r / "f"); },
       [](const fs::path& r) { write_file(r / "f", ""); }, true},
      {"a link whose file is rewritten in place",
       [](const fs::path& r) {
         // The path noted is the link, but the rewrite happens in its target, and "else" has the
         // length of "same". Noting a link therefore has to cover the file it leads to.
         write_file(r / "a", "same");
         fs::create_symlink(r / "a", r / "l");
       },
       [](FileIdentities& n, const fs::path& r) { n.note(r / "l"); },
       [](const fs::path& r) { ASSERT_TRUE(testing::rewrite_keeping_mtime(r / "a", "else")); }, true},
      {"a folder noted as a place that gains an entry", [](const fs::path& r) { fs::create_directory(r / "d"); },
       [](FileIdentities& n, const fs::path& r) { n.note_place(r / "d"); },
       [](const fs::path& r) { write_file(r / "d" / "new", "x"); }, false},
      {"a folder noted as a place replaced by a link to it", [](const fs::path& r) { fs::create_directory(r / "d"); },
       [](FileIdentities& n, const fs::path& r) { n.note_place(r / "d"); },
       [](const fs::path& r) {
         // Following the new link still leads to the original folder, now named `e`, so the change
         // shows only if the path itself is examined.
         fs::rename(r / "d", r / "e");
         fs::create_directory_symlink(r / "e", r / "d");
       },
       true},
      {"a folder noted whole that gains an entry", [](const fs::path& r) { fs::create_directory(r / "d"); },
       [](FileIdentities& n, const fs::path& r) { n.note(r / "d"); },
       [](const fs::path& r) { write_file(r / "d" / "new", "x"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempFolder temp;
    c.lay_out(temp.path());
    FileIdentities noted;
    c.note(noted, temp.path());
    // Asked before the change as well, since a check that always reported a change would otherwise
    // pass nearly every case.
    EXPECT_TRUE(noted.unchanged());
    c.change(temp.path());
    EXPECT_EQ(noted.unchanged(), !c.changed);
  }
}

TEST(FileIdentitiesTest, OnlyFilesOlderThanTheSettleTimeAreSettled) {
  testing::TempFolder temp;
  write_file(temp / "f", "x");
  fs::create_directory(temp / "d");
  FileIdentities file, place;
  file.note(temp / "f");
  place.note_place(temp / "d");
  place.note(temp / "missing");
  EXPECT_FALSE(file.settled());
  // A folder noted as a place and a missing path are settled at once, however new they are; only
  // the fresh file has to wait.
  EXPECT_TRUE(place.settled());

  std::this_thread::sleep_for(kKeptReadSettle + std::chrono::milliseconds(100));
  FileIdentities later;
  later.note(temp / "f");
  EXPECT_TRUE(later.settled());
  ScopedFault fault(FaultPoint::Read, EIO);
  // The file has not changed, but when checking it fails the answer is "changed", so a caller
  // reads again rather than relying on old data.
  EXPECT_FALSE(later.unchanged());
}

}  // namespace
}  // namespace quillmar
