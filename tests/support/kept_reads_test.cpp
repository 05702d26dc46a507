#include "support/kept_reads.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "common/temp_folder.h"
#include "gtest/gtest.h"
#include "support/fault_injection.h"
#include "support/hash.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

std::string text_of(const fs::path& path, uint64_t max_bytes = 1024) {
  Result<std::shared_ptr<const std::string>> got = read_kept_file(path, max_bytes);
  return got ? **got : "error: " + got.error();
}

std::string digest_of(const fs::path& path) {
  Result<std::string> got = kept_file_sha256(path, 1024);
  return got ? *got : "error: " + got.error();
}

// Writes `bytes` in place (same inode, same size when the old text was as
// long) and puts the modification time back to what it was: only the change
// time tells.
void rewrite_keeping_mtime(const fs::path& path, const std::string& bytes) {
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class KeptReads : public ::testing::Test {
 protected:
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
  std::this_thread::sleep_for(kKeptReadSettle + std::chrono::milliseconds(100));
  for (const fs::path& path : {edited, replaced, shrunk}) {
    EXPECT_EQ(text_of(path), path == shrunk ? "first text" : "first");
    EXPECT_EQ(digest_of(path), sha256_hex(path == shrunk ? "first text" : "first"));
  }

  rewrite_keeping_mtime(edited, "other");
  write_file(temp / "new", "newer");
  fs::rename(temp / "new", replaced);
  write_file(shrunk, "first");
  for (const fs::path& path : {edited, replaced, shrunk}) {
    const std::string now = path == edited ? "other" : path == replaced ? "newer" : "first";
    EXPECT_EQ(text_of(path), now) << path;
    EXPECT_EQ(digest_of(path), sha256_hex(now)) << path;
  }

  ScopedFault fault(FaultPoint::Read, EIO);
  EXPECT_EQ(text_of(edited), "error: Could not read " + edited.string() + ": Input/output error.");
  EXPECT_EQ(read_kept_file(edited, 1024).failure().os_error, EIO);
}

}  // namespace
}  // namespace quillmar
