/*
 * Runs the file functions against real entries in a temporary folder and checks both the result
 * and what is left on disk. Most tests are tables: each row prepares a folder, makes one call, and
 * compares error kind, errno, step and remaining entries. Failures the system will not produce on
 * demand come from a ScopedFault, which acts only while it is in scope, so its lifetime decides
 * which call fails. Bounded reads and opened files come first, then replacement through a
 * temporary and a rename, then new files, folders and renames.
 */
#include "support/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <vector>

#include "common/kill_during.h"
#include "gtest/gtest.h"
#include "support/fault_injection.h"
#include "support/line_parts.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;

// Gives each test its own empty folder. GoogleTest builds a new fixture object per test, so dir_
// is not shared between tests. Tables that reuse names within one test must clear the folder
// themselves.
class FilesTest : public ::testing::Test {
 public:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quillmar-files-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs the string's own writable
    // buffer, and pattern holds the real name only after the call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path at(const std::string& name) const { return dir_ / name; }

  // The stream is a temporary, so it is flushed and closed at the end of the statement and the
  // bytes are visible to the next call. It truncates an existing file in place, keeping the inode,
  // and it follows symbolic links.
  static void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
  // A file that cannot be opened reads as an empty string rather than failing, so a comparison
  // with "" does not prove that the file exists.
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // Places the temporary in the same folder as the targets, so the final rename stays within one
  // file system. The other options keep their defaults.
  ReplaceOptions options_for(const std::string& temporary) const {
    ReplaceOptions options;
    options.temporary = at(temporary);
    return options;
  }

  fs::path dir_;
};

// --- read_bounded_file -------------------------------------------------------

TEST_F(FilesTest, BoundedReadAcceptsOnlyRegularFilesWithinTheBound) {
  struct Case {
    const char* name;
    std::function<fs::path(FilesTest&)> make;
    uint64_t bound;
    std::optional<ErrorKind> failure;  // nothing: reads "abcd" (or "" for empty)
  };
  // Returns a maker that runs later, once the folder has been emptied for its case. It captures
  // only the pointer, which is enough because the callers pass string literals.
  auto file = [](const char* bytes) {
    return [bytes](FilesTest& t) {
      write(t.at("f"), bytes);
      return t.at("f");
    };
  };
  const Case cases[] = {
      {"under the bound", file("abcd"), 10, std::nullopt},
      {"exactly at the bound", file("abcd"), 4, std::nullopt},
      {"empty with bound 0", file(""), 0, std::nullopt},
      {"one byte over the bound", file("abcd"), 3, ErrorKind::TooLarge},
      {"symbolic link to a file",
       [](FilesTest& t) {
         write(t.at("real"), "abcd");
         fs::create_symlink(t.at("real"), t.at("link"));
         return t.at("link");
       },
       10, ErrorKind::NotRegularFile},
      {"dangling symbolic link",
       [](FilesTest& t) {
         fs::create_symlink(t.at("nowhere"), t.at("link"));
         return t.at("link");
       },
       10, ErrorKind::NotRegularFile},
      {"folder",
       [](FilesTest& t) {
         fs::create_directory(t.at("sub"));
         return t.at("sub");
       },
       10, ErrorKind::NotRegularFile},
      {"FIFO without a writer",
       [](FilesTest& t) {
         // Opening a FIFO for reading normally blocks until a writer appears. No writer ever comes
         // here, so a read that opened it in blocking mode would hang the test instead of failing
         // it.
         EXPECT_EQ(mkfifo(t.at("fifo").c_str(), 0644), 0);
         return t.at("fifo");
       },
       10, ErrorKind::NotRegularFile},
      {"socket",
       [](FilesTest& t) {
         int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un addr = {};
         addr.sun_family = AF_UNIX;
         // The copy stops one byte short of the array, and addr was zeroed, so the path stays
         // terminated even if it had to be cut.
         std::strncpy(addr.sun_path, t.at("sock").c_str(), sizeof addr.sun_path - 1);
         EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         // Closing the descriptor does not remove the name that bind created, so a socket entry
         // remains for the read to find.
         close(s);
         return t.at("sock");
       },
       10, ErrorKind::NotRegularFile},
      {"missing file", [](FilesTest& t) { return t.at("missing"); }, 10, ErrorKind::NotFound},
      {"missing folder on the way", [](FilesTest& t) { return t.at("no/such/file"); }, 10, ErrorKind::NotFound},
      {"symbolic link to a folder on the way is followed",
       [](FilesTest& t) {
         fs::create_directory(t.at("real"));
         write(t.at("real/f"), "abcd");
         fs::create_symlink(t.at("real"), t.at("link"));
         return t.at("link/f");
       },
       10, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases reuse names such as "real" and "link", and creating a link over an existing entry
    // would throw, so each case starts from an empty folder.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    fs::path path = c.make(*this);
    Result<std::string> got = read_bounded_file(path, c.bound);
    if (!c.failure) {
      ASSERT_TRUE(got.ok()) << got.error();
      // Bound 0 appears in just one successful case, the empty file, so the bound is enough to
      // pick the expected text.
      EXPECT_EQ(*got, c.bound == 0 ? "" : "abcd");
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.failure().kind, *c.failure) << got.error();
      // The message must name the path that was asked for, not the target of a link.
      EXPECT_NE(got.error().find(path.string()), std::string::npos) << got.error();
    }
  }
}

TEST_F(FilesTest, BoundedReadRefusesMoreBytesThanTheReportedSize) {
  // /proc files report size 0 yet hold text: the bound holds on what is read.
  Result<std::string> small = read_bounded_file("/proc/self/status", 16);
  ASSERT_FALSE(small.ok());
  EXPECT_EQ(small.failure().kind, ErrorKind::TooLarge);

  Result<std::string> whole = read_bounded_file("/proc/self/status", 1 << 20);
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_NE(whole->find("Pid:"), std::string::npos);
}

// The lines of an opened file, read in any number of parts, are the lines
// of its text in order, each with its offset, whatever the buffer's size.
TEST_F(FilesTest, OpenedFileLinesInParts) {
  const std::string long_line(600 * 1024, 'x');  // longer than a line buffer
  // The texts cover no line at all, empty lines, a last line with and without its line feed, and
  // carriage returns, which stay part of the line. The last text is 1228807 bytes: "short" starts
  // at 614401 and the second long line at 614407.
  const std::vector<std::string> texts = {
      "", "\n", "\n\n", "a", "a\n", "a\nb", "ab\ncd\n\nef", "\r\n\r", long_line + "\nshort\n" + long_line,
  };
  for (const std::string& text : texts) {
    std::vector<std::pair<uint64_t, std::string>> want;
    // Builds the expected lines independently of the code under test. "ab\ncd\n\nef" gives "ab" at
    // 0, "cd" at 3, an empty line at 6 and "ef" at 7. A final line feed ends its line and adds no
    // empty one after it, because start then equals the size and the loop stops.
    for (size_t start = 0; start < text.size();) {
      size_t lf = text.find('\n', start);
      if (lf == std::string::npos) lf = text.size();
      want.emplace_back(start, text.substr(start, lf - start));
      start = lf + 1;
    }
    write(at("lines"), text);
    // The bound is exactly the file's size, so a check that refused equality would fail here,
    // including 0 for the empty text.
    Result<OpenedFile> file = OpenedFile::open(at("lines"), text.size());
    ASSERT_TRUE(file.ok()) << file.error();
    // Sixteen parts are more than the short texts have bytes, so parts without any line must be
    // handled too.
    for (size_t parts : {1, 2, 3, 5, 16}) {
      std::vector<std::vector<std::pair<uint64_t, std::string>>> got(parts);
      Status visited = visit_line_parts(*file, parts, [&](size_t part, std::string_view line, uint64_t offset) {
        // Each part fills its own list and the lists are joined by part number. A line lost,
        // repeated or given to the wrong part at a boundary therefore shows up, whatever order the
        // parts are visited in.
        got[part].emplace_back(offset, std::string(line));
        return true;
      });
      ASSERT_TRUE(visited.ok()) << visited.error();
      std::vector<std::pair<uint64_t, std::string>> all;
      for (const auto& lines : got) all.insert(all.end(), lines.begin(), lines.end());
      // Compared as a bool because EXPECT_EQ would print both lists, over a megabyte each, on a
      // mismatch.
      EXPECT_TRUE(all == want) << text.size() << " bytes, " << parts << " parts";
    }
    std::string again;
    if (!want.empty()) {
      // Reading the last line again by its offset shows that offsets are positions in the file,
      // usable with read_at after the visits are over.
      ASSERT_TRUE(file->read_at(want.back().first, want.back().second.size(), again).ok());
      EXPECT_EQ(again, want.back().second);
    }
  }
}

TEST_F(FilesTest, OpenedFileRefusesWhatTheBoundedReadRefuses) {
  write(at("f"), "abcd\nef");
  ASSERT_TRUE(::symlink(at("f").c_str(), at("link").c_str()) == 0);
  ASSERT_TRUE(fs::create_directory(at("folder")));
  // The file holds seven bytes, so a maximum of 6 is over by exactly one. Each row is also put to
  // read_bounded_file, which ties the two ways of reading to the same error kinds.
  const struct {
    const char* name;
    fs::path path;
    uint64_t max;
    ErrorKind kind;
  } cases[] = {
      {"missing", at("none"), 10, ErrorKind::NotFound},
      {"link", at("link"), 10, ErrorKind::NotRegularFile},
      {"folder", at("folder"), 10, ErrorKind::NotRegularFile},
      {"too large", at("f"), 6, ErrorKind::TooLarge},
  };
  for (const auto& c : cases) {
    Result<OpenedFile> file = OpenedFile::open(c.path, c.max);
    ASSERT_FALSE(file.ok()) << c.name;
    EXPECT_EQ(file.failure().kind, c.kind) << c.name;
    EXPECT_EQ(file.failure().kind, read_bounded_file(c.path, c.max).failure().kind) << c.name;
  }

  // Grown past the bound after the open; a failing read; a shortened file.
  Result<OpenedFile> file = OpenedFile::open(at("f"), 8);
  ASSERT_TRUE(file.ok());
  // Truncating and rewriting keeps the inode, so the descriptor opened at seven bytes now sees
  // nine, one over the bound of 8. The size checked at open is thus not enough; the bound must
  // hold during the visit as well.
  write(at("f"), "abcd\nefgh");
  auto read_all = [&] { return visit_line_parts(*file, 1, [](size_t, std::string_view, uint64_t) { return true; }); };
  EXPECT_EQ(read_all().failure().kind, ErrorKind::TooLarge);
  {
    // The file is still over its bound, yet the failing read is what must be reported.
    ScopedFault fault(FaultPoint::Read, EIO);
    EXPECT_EQ(read_all().failure().kind, ErrorKind::Io);
  }
  write(at("f"), "ab");
  std::string out;
  // Only two of the five bytes exist now. A short read must be an error, not a shorter string,
  // because callers ask for ranges they found earlier.
  EXPECT_EQ(file->read_at(0, 5, out).failure().kind, ErrorKind::Io);
}

TEST_F(FilesTest, BoundedReadReportsAFailingReadAsIo) {
  write(at("f"), "abcd");
  ScopedFault fault(FaultPoint::Read, EIO);
  Result<std::string> got = read_bounded_file(at("f"), 10);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.failure().kind, ErrorKind::Io);
  EXPECT_NE(got.error().find(std::strerror(EIO)), std::string::npos) << got.error();
  EXPECT_GT(fault.hits(), 0);
}

// The kind, errno and step of a failure, and the system's text alone, are
// there without reading the sentence.
TEST_F(FilesTest, FailuresCarryTheirErrnoAndStep) {
  struct Case {
    const char* name;
    // A function rather than a ready Error, so that the call runs inside the loop, after "f" has
    // been rewritten, and its fault lives only for that call.
    std::function<Error()> failure;
    ErrorKind kind;
    int os_error;
    FileStep step;
  };
  // With "missing" the armed read fault is never reached: opening fails first, so the row expects
  // ENOENT and the Open step.
  auto read_failure = [this](const char* name) {
    return [this, name] {
      ScopedFault fault(FaultPoint::Read, EIO);
      return read_bounded_file(at(name), 10).failure();
    };
  };
  auto replace_failure = [this](FaultPoint point, int error) {
    return [this, point, error] {
      ScopedFault fault(point, error);
      return replace_file(at("f"), "new", options_for("f.tmp")).failure();
    };
  };
  const Case cases[] = {
      {"missing file", read_failure("missing"), ErrorKind::NotFound, ENOENT, FileStep::Open},
      {"failing read", read_failure("f"), ErrorKind::Io, EIO, FileStep::Read},
      {"over the bound", [this] { return read_bounded_file(at("f"), 3).failure(); }, ErrorKind::TooLarge, 0,
       FileStep::Inspect},
      {"creation", replace_failure(FaultPoint::CreateTemporary, EACCES), ErrorKind::Io, EACCES, FileStep::Create},
      {"write", replace_failure(FaultPoint::Write, ENOSPC), ErrorKind::Io, ENOSPC, FileStep::Write},
      {"flush", replace_failure(FaultPoint::FsyncFile, EIO), ErrorKind::Io, EIO, FileStep::Flush},
      {"close", replace_failure(FaultPoint::Close, EIO), ErrorKind::Io, EIO, FileStep::Close},
      {"rename", replace_failure(FaultPoint::Rename, EXDEV), ErrorKind::Io, EXDEV, FileStep::Rename},
      {"folder flush", replace_failure(FaultPoint::FsyncFolder, EIO), ErrorKind::Io, EIO, FileStep::FlushFolder},
      {"a file where a folder belongs", [this] { return create_folder(at("f/sub")).failure(); }, ErrorKind::Io, EEXIST,
       FileStep::CreateFolder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the four bytes for every row. The folder flush row leaves "new" behind, since the
    // rename has already happened by then.
    write(at("f"), "abcd");
    const Error error = c.failure();
    EXPECT_EQ(error.kind, c.kind) << error.text;
    EXPECT_EQ(error.os_error, c.os_error) << error.text;
    EXPECT_EQ(error.step, c.step) << error.text;
    // Without an errno, as for a file over its bound, there is no system text and system_text
    // falls back to the full sentence.
    EXPECT_EQ(system_text(error), c.os_error != 0 ? std::string(std::strerror(c.os_error)) : error.text);
  }
}

// --- replace_file ------------------------------------------------------------

TEST_F(FilesTest, ReplaceCreatesOrReplacesWithTheGivenMode) {
  // umask can only be read by setting it, so the old value is put back at once.
  const mode_t mask = umask(022);
  umask(mask);
  for (mode_t mode : {mode_t{0644}, mode_t{0600}}) {
    SCOPED_TRACE(mode);
    ReplaceOptions options = options_for("store.json.tmp");
    options.mode = mode;
    ASSERT_TRUE(replace_file(at("store.json"), "first", options).ok());
    EXPECT_EQ(read(at("store.json")), "first");
    ASSERT_TRUE(replace_file(at("store.json"), "second", options).ok());
    EXPECT_EQ(read(at("store.json")), "second");
    // The temporary has become the target through the rename, so nothing may remain under its
    // name.
    EXPECT_FALSE(fs::exists(options.temporary));
    struct stat st;
    ASSERT_EQ(stat(at("store.json").c_str(), &st), 0);
    // The requested mode is narrowed by the umask: 0644 stays 0644 under 022 but becomes 0600
    // under 077.
    EXPECT_EQ(st.st_mode & 0777, mode & ~mask);
    // Without this the second mode would begin with a replacement instead of a creation.
    fs::remove(at("store.json"));
  }
}

TEST_F(FilesTest, ReplaceWithoutTemporaryPathIsRefused) {
  write(at("store.json"), "old");
  Status status = replace_file(at("store.json"), "new", ReplaceOptions{});
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(read(at("store.json")), "old");
}

TEST_F(FilesTest, ReplaceSwapsASymbolicLinkAtTheTargetInsteadOfWritingThroughIt) {
  write(at("destination"), "outside");
  fs::create_symlink(at("destination"), at("store.json"));
  ASSERT_TRUE(replace_file(at("store.json"), "new", options_for(".store.1.tmp")).ok());
  // The rename replaces the link itself. Writing through it would have changed "destination" and
  // left the link standing.
  EXPECT_FALSE(fs::is_symlink(at("store.json")));
  EXPECT_EQ(read(at("store.json")), "new");
  EXPECT_EQ(read(at("destination")), "outside");
}

// A stale entry at the temporary path is unlinked and never followed, so the
// replace succeeds; a folder there cannot be unlinked and fails cleanly.
TEST_F(FilesTest, ReplaceNeverFollowsAStaleEntryAtTheTemporaryPath) {
  struct Case {
    const char* name;
    std::function<void(FilesTest&)> make_stale;
    bool succeeds;
  };
  const Case cases[] = {
      {"stale regular file", [](FilesTest& t) { write(t.at("store.tmp"), "half a record"); }, true},
      {"symbolic link to a file", [](FilesTest& t) { fs::create_symlink(t.at("victim"), t.at("store.tmp")); }, true},
      {"dangling symbolic link", [](FilesTest& t) { fs::create_symlink(t.at("ghost"), t.at("store.tmp")); }, true},
      {"symbolic link to a folder",
       [](FilesTest& t) {
         fs::create_directory(t.at("elsewhere"));
         fs::create_symlink(t.at("elsewhere"), t.at("store.tmp"));
       },
       true},
      {"non-empty folder",
       [](FilesTest& t) {
         fs::create_directory(t.at("store.tmp"));
         write(t.at("store.tmp/inside"), "x");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    // "victim" and the never created "ghost" are what the stale links point to. If the temporary
    // were opened through a link, one would change or the other would appear.
    write(at("victim"), "untouched");
    write(at("store"), "old");
    c.make_stale(*this);

    Status status = replace_file(at("store"), "new", options_for("store.tmp"));
    EXPECT_EQ(status.ok(), c.succeeds) << (status.ok() ? "" : status.error());
    EXPECT_EQ(read(at("store")), c.succeeds ? "new" : "old");
    EXPECT_EQ(read(at("victim")), "untouched");
    EXPECT_FALSE(fs::exists(at("ghost")));
    if (fs::exists(at("elsewhere"))) {
      EXPECT_TRUE(fs::is_empty(at("elsewhere")));
    }
    if (c.succeeds) {
      // symlink_status looks at the entry itself. A plain exists follows links, so a dangling link
      // left behind would be taken for no entry.
      EXPECT_FALSE(fs::exists(fs::symlink_status(at("store.tmp"))));
    }
  }
}

TEST_F(FilesTest, FailedStepLeavesOldContentAndNoTemporary) {
  struct Case {
    FaultPoint point;
    int error;
    const char* step;
  };
  const Case cases[] = {
      {FaultPoint::CreateTemporary, ENOSPC, "create"},
      {FaultPoint::Write, ENOSPC, "write"},
      {FaultPoint::FsyncFile, EIO, "flush"},
      {FaultPoint::Close, EIO, "close"},
      {FaultPoint::Rename, EIO, "rename"},
      {FaultPoint::Rename, EXDEV, "rename"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    write(at("store.json"), "old");
    ReplaceOptions options = options_for("store.json.4242.staging");
    {
      // The inner scope ends the fault before the retry below, which uses the same options and so
      // also shows that the failure left nothing in its way.
      ScopedFault fault(c.point, c.error);
      Status status = replace_file(at("store.json"), std::string(100000, 'n'), options);
      ASSERT_FALSE(status.ok());
      EXPECT_GT(fault.hits(), 0);
      // The text must name both the step and the system's reason, so two failures with the same
      // errno can still be told apart.
      EXPECT_NE(status.error().find(c.step), std::string::npos) << status.error();
      EXPECT_NE(status.error().find(std::strerror(c.error)), std::string::npos) << status.error();
    }
    EXPECT_EQ(read(at("store.json")), "old");
    EXPECT_FALSE(fs::exists(fs::symlink_status(options.temporary)));
    // The layer works again once the fault is gone.
    ASSERT_TRUE(replace_file(at("store.json"), "new", options).ok());
    EXPECT_EQ(read(at("store.json")), "new");
  }
}

// The folder is flushed after the rename, when the old content is already gone. A caller must
// therefore not read this failure as "nothing changed": the new content is in place, but its
// rename was not confirmed as flushed.
TEST_F(FilesTest, FailedFolderFlushIsReportedAfterTheNewContentIsInPlace) {
  write(at("store.json"), "old");
  ReplaceOptions options = options_for("store.json.tmp");
  ScopedFault fault(FaultPoint::FsyncFolder, EIO);
  Status status = replace_file(at("store.json"), "new", options);
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().find(std::strerror(EIO)), std::string::npos) << status.error();
  EXPECT_EQ(read(at("store.json")), "new");
  EXPECT_FALSE(fs::exists(options.temporary));
}

TEST_F(FilesTest, FlushesHappenOnlyWhenAsked) {
  // Both faults stay armed for the whole test and serve as counters: zero hits show that a flush
  // was not attempted, not merely that it succeeded.
  ScopedFault file_fault(FaultPoint::FsyncFile, EIO);
  ScopedFault folder_fault(FaultPoint::FsyncFolder, EIO);
  ReplaceOptions options = options_for("store.json.tmp");
  options.sync_file = false;
  options.sync_folder = false;
  ASSERT_TRUE(replace_file(at("store.json"), "new", options).ok());
  EXPECT_EQ(file_fault.hits(), 0);
  EXPECT_EQ(folder_fault.hits(), 0);

  options.sync_file = true;
  EXPECT_FALSE(replace_file(at("store.json"), "newer", options).ok());
  EXPECT_EQ(file_fault.hits(), 1);
  // The file flush must be off again, or its fault would end the replace before the folder flush
  // is reached.
  options.sync_file = false;
  options.sync_folder = true;
  EXPECT_FALSE(replace_file(at("store.json"), "newest", options).ok());
  EXPECT_EQ(folder_fault.hits(), 1);
}

TEST_F(FilesTest, ProcessKilledWhileReplacingLeavesWholeOldOrWholeNew) {
  // Different sizes and bytes, so a torn or mixed file never equals either.
  const std::string a(1 << 20, 'A');
  const std::string b(3 << 19, 'B');
  const fs::path target = at("state.json");
  const ReplaceOptions options = options_for(".state.json.tmp");
  ASSERT_TRUE(replace_file(target, a, options).ok());

  std::random_device seed_source;
  const unsigned seed = seed_source();
  // Prints the seed with a failure so the same delays can be drawn again, though where the kill
  // lands still depends on scheduling.
  SCOPED_TRACE(seed);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delay_us(0, 20000);
  for (int round = 0; round < 50; ++round) {
    // The target and the temporary are not reset between rounds. Each round starts from what the
    // last kill left, possibly a half-written temporary, which the next replace must get past.
    // Even n writes b and odd n writes a, so the content under way changes.
    ASSERT_TRUE(testing::kill_during([&](long n) { return replace_file(target, n % 2 == 0 ? b : a, options).ok(); },
                                     static_cast<unsigned>(delay_us(rng))));

    const std::string now = read(target);
    ASSERT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
  }
  // A replace after the last kill must succeed and clear any temporary a killed process left
  // behind.
  ASSERT_TRUE(replace_file(target, "fresh", options).ok());
  EXPECT_EQ(read(target), "fresh");
  EXPECT_FALSE(fs::exists(options.temporary));
}

// The options the writers of the program fix: what stands at the temporary's
// name, whether a failed write keeps the temporary, whether close counts.
TEST_F(FilesTest, ReplaceOptionsDecideWhatHappensAtTheTemporarysName) {
  struct Case {
    const char* name;
    std::function<void(FilesTest&)> arrange;
    std::function<void(ReplaceOptions&)> choose;
    std::optional<FaultPoint> fault;
    int os_error;  // 0: the replace succeeds
    bool temporary_left;
  };
  // Refuse reports EEXIST and leaves the entry that was there. Without exclusive a stale file is
  // reused, but a link still fails with ELOOP, the errno open gives when told not to follow a
  // final link. In the failure rows, keep_temporary_on_failure reverses the usual removal.
  const Case cases[] = {
      {"refused stale file", [](FilesTest& t) { write(t.at("f.tmp"), "stale"); },
       [](ReplaceOptions& o) { o.existing_temporary = ExistingEntry::Refuse; }, std::nullopt, EEXIST, true},
      {"refused dangling link", [](FilesTest& t) { fs::create_symlink(t.at("ghost"), t.at("f.tmp")); },
       [](ReplaceOptions& o) { o.existing_temporary = ExistingEntry::Refuse; }, std::nullopt, EEXIST, true},
      {"truncated stale file", [](FilesTest& t) { write(t.at("f.tmp"), "a much longer stale record"); },
       [](ReplaceOptions& o) { o.exclusive = false; }, std::nullopt, 0, false},
      {"link never truncated through", [](FilesTest& t) { fs::create_symlink(t.at("victim"), t.at("f.tmp")); },
       [](ReplaceOptions& o) { o.exclusive = false; }, std::nullopt, ELOOP, true},
      {"kept after a failed write", [](FilesTest&) {}, [](ReplaceOptions& o) { o.keep_temporary_on_failure = true; },
       FaultPoint::Write, ENOSPC, true},
      {"kept after a failed rename", [](FilesTest&) {}, [](ReplaceOptions& o) { o.keep_temporary_on_failure = true; },
       FaultPoint::Rename, EIO, true},
      {"a failed close ignored", [](FilesTest&) {}, [](ReplaceOptions& o) { o.check_close = false; }, FaultPoint::Close,
       0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    write(at("f"), "old");
    write(at("victim"), "untouched");
    c.arrange(*this);
    ReplaceOptions options = options_for("f.tmp");
    c.choose(options);
    std::optional<ScopedFault> fault;
    // The ignored close expects success, so its os_error is 0, which is no use as a fault; EIO
    // stands in. Other rows inject the very errno they expect back, such as ENOSPC for the write.
    if (c.fault) fault.emplace(*c.fault, c.os_error != 0 ? c.os_error : EIO);
    Status status = replace_file(at("f"), "new", options);
    if (c.os_error == 0) {
      ASSERT_TRUE(status.ok()) << status.error();
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.failure().os_error, c.os_error) << status.error();
    }
    EXPECT_EQ(read(at("f")), c.os_error == 0 ? "new" : "old");
    EXPECT_EQ(fs::exists(fs::symlink_status(at("f.tmp"))), c.temporary_left);
    EXPECT_EQ(read(at("victim")), "untouched");
    EXPECT_FALSE(fs::exists(fs::symlink_status(at("ghost"))));
  }
}

TEST_F(FilesTest, ExactModeIsSetWhateverTheUmask) {
  // Under 077 a plain mode of 0640 would end as 0600, so finding 0640 proves that exact_mode was
  // applied separately from creation.
  const mode_t mask = umask(077);
  ReplaceOptions options = options_for("f.tmp");
  options.mode = 0600;
  options.exact_mode = 0640;
  Status replaced = replace_file(at("f"), "new", options);
  NewFileOptions plain;
  plain.mode = 0666;
  Status written = write_new_file(at("g"), "new", plain);
  // The umask belongs to the whole process. It is restored before the first ASSERT, which could
  // return early and leave 077 in force for later tests.
  umask(mask);
  ASSERT_TRUE(replaced.ok()) << replaced.error();
  ASSERT_TRUE(written.ok()) << written.error();
  struct stat st;
  ASSERT_EQ(stat(at("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(stat(at("g").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "the umask narrows the mode";
}

// --- write_new_file ----------------------------------------------------------

TEST_F(FilesTest, WriteNewFileCreatesOnlyWhereItMay) {
  struct Case {
    const char* name;
    std::function<void(FilesTest&)> arrange;
    std::function<void(NewFileOptions&)> choose;
    int os_error;  // 0: written
  };
  auto defaults = [](NewFileOptions&) {};
  // By default an existing entry is refused, unlike a stale temporary in replace_file, which is
  // removed by default. A dangling link counts as an entry, so it gives EEXIST and its target is
  // not created.
  const Case cases[] = {
      {"nothing there", [](FilesTest&) {}, defaults, 0},
      {"a file there", [](FilesTest& t) { write(t.at("f"), "theirs"); }, defaults, EEXIST},
      {"a dangling link there", [](FilesTest& t) { fs::create_symlink(t.at("ghost"), t.at("f")); }, defaults, EEXIST},
      {"a file there, removed", [](FilesTest& t) { write(t.at("f"), "theirs"); },
       [](NewFileOptions& o) { o.existing = ExistingEntry::Remove; }, 0},
      {"a file there, truncated", [](FilesTest& t) { write(t.at("f"), "a longer text of theirs"); },
       [](NewFileOptions& o) { o.exclusive = false; }, 0},
      {"a link there, not truncated through", [](FilesTest& t) { fs::create_symlink(t.at("victim"), t.at("f")); },
       [](NewFileOptions& o) { o.exclusive = false; }, ELOOP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    write(at("victim"), "untouched");
    c.arrange(*this);
    NewFileOptions options;
    c.choose(options);
    // Taken before the call and without following links, so a dangling link counts as present.
    const bool was_there = fs::exists(fs::symlink_status(at("f")));
    const std::string before = was_there ? read(at("f")) : "";
    Status status = write_new_file(at("f"), "new", options);
    if (c.os_error == 0) {
      ASSERT_TRUE(status.ok()) << status.error();
      EXPECT_EQ(read(at("f")), "new");
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.failure().os_error, c.os_error) << status.error();
      EXPECT_EQ(status.failure().step, FileStep::Create) << status.error();
      EXPECT_TRUE(fs::exists(fs::symlink_status(at("f"))));
      // Only a regular file's own bytes are compared. For links the checks on "victim" and "ghost"
      // below show that nothing was written through them.
      if (was_there && !fs::is_symlink(at("f"))) {
        EXPECT_EQ(read(at("f")), before);
      }
    }
    EXPECT_EQ(read(at("victim")), "untouched");
    EXPECT_FALSE(fs::exists(fs::symlink_status(at("ghost"))));
  }
}

TEST_F(FilesTest, WriteNewFileNamesTheFailedStepAndLeavesTheFile) {
  struct Case {
    FaultPoint point;
    FileStep step;
  };
  const Case cases[] = {
      {FaultPoint::Write, FileStep::Write},
      {FaultPoint::FsyncFile, FileStep::Flush},
      {FaultPoint::Close, FileStep::Close},
  };
  for (const Case& c : cases) {
    // A failed write_new_file leaves its file, and the default options refuse an existing one, so
    // without this the next row would fail at Create. On the first pass there is nothing to
    // remove, which is not an error.
    fs::remove(at("f"));
    ScopedFault fault(c.point, EIO);
    Status status = write_new_file(at("f"), "new", NewFileOptions{});
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.failure().step, c.step) << status.error();
    EXPECT_EQ(system_text(status.failure()), "Input/output error");
    EXPECT_TRUE(fs::exists(at("f"))) << status.error();
  }
  // The flush would fail if it were attempted, so success with no hits shows that sync = false
  // skips it.
  ScopedFault flush(FaultPoint::FsyncFile, EIO);
  NewFileOptions unflushed;
  unflushed.sync = false;
  fs::remove(at("f"));
  EXPECT_TRUE(write_new_file(at("f"), "new", unflushed).ok());
  EXPECT_EQ(flush.hits(), 0);
}

// --- folders -----------------------------------------------------------------

TEST_F(FilesTest, CreateFolderMakesEveryMissingLevelWithTheMode) {
  const mode_t mask = umask(022);
  umask(mask);
  ASSERT_TRUE(create_folder(at("a/b/c"), 0700).ok());
  for (const char* level : {"a", "a/b", "a/b/c"}) {
    struct stat st;
    ASSERT_EQ(stat(at(level).c_str(), &st), 0) << level;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << level;
    EXPECT_EQ(st.st_mode & 0777, 0700 & ~mask) << level;
  }
  // A folder that already exists is success, with or without a trailing slash, so callers can
  // repeat the call.
  EXPECT_TRUE(create_folder(at("a/b/c"), 0700).ok());
  EXPECT_TRUE(create_folder(at("a/b/c/"), 0700).ok());
}

TEST_F(FilesTest, CreateFolderRefusesWhatIsNotAFolder) {
  write(at("file"), "x");
  fs::create_directory(at("real"));
  fs::create_symlink(at("real"), at("link"));
  fs::create_symlink(at("file"), at("file-link"));
  struct Case {
    const char* path;
    bool ok;
  };
  // Links are judged by what they lead to: one to a folder is accepted and can be built below, one
  // to a file is refused. The "link/sub" row creates real/sub, checked after the loop.
  const Case cases[] = {
      {"file", false}, {"file/sub", false}, {"file-link", false}, {"link", true}, {"link/sub", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Status status = create_folder(at(c.path));
    EXPECT_EQ(status.ok(), c.ok) << (status.ok() ? "" : status.error());
  }
  EXPECT_TRUE(fs::is_directory(at("real/sub")));
  EXPECT_FALSE(create_folder("").ok());
}

TEST_F(FilesTest, FsyncFolderNeedsAFolder) {
  write(at("file"), "x");
  EXPECT_TRUE(fsync_folder(dir_).ok());
  EXPECT_FALSE(fsync_folder(at("file")).ok());
  EXPECT_FALSE(fsync_folder(at("missing")).ok());
}

TEST_F(FilesTest, RenameEntryMovesFilesAndFoldersAndNamesItsStep) {
  write(at("file"), "x");
  fs::create_directory(at("folder"));
  write(at("folder/inner"), "y");
  ASSERT_TRUE(rename_entry(at("file"), at("moved")).ok());
  ASSERT_TRUE(rename_entry(at("folder"), at("moved-folder")).ok());
  EXPECT_EQ(read(at("moved")), "x");
  EXPECT_EQ(read(at("moved-folder/inner")), "y");
  EXPECT_FALSE(fs::exists(at("file")));

  // A real errno and an injected one must both arrive with the Rename step.
  Status missing = rename_entry(at("missing"), at("other"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.failure().os_error, ENOENT);
  EXPECT_EQ(missing.failure().step, FileStep::Rename);
  {
    // The scope holds the fault to this one rename. The entry must keep its old name and content
    // afterwards.
    ScopedFault fault(FaultPoint::Rename, EXDEV);
    Status faulted = rename_entry(at("moved"), at("again"));
    ASSERT_FALSE(faulted.ok());
    EXPECT_EQ(faulted.failure().kind, ErrorKind::Io);
    EXPECT_EQ(faulted.failure().os_error, EXDEV);
    EXPECT_EQ(faulted.failure().step, FileStep::Rename);
  }
  EXPECT_EQ(read(at("moved")), "x") << "a failed rename leaves the entry";
}

}  // namespace
}  // namespace quillmar
