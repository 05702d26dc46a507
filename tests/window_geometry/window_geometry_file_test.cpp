/*
 * Exercises saving and loading the geometry document in a real temporary folder, with no window
 * involved. A load is checked by turning its result into one short string, a save by its Status,
 * the exact bytes on disk and what remains at the staging name. Saving writes
 * window-geometry.json.tmp first and then renames it to window-geometry.json, so the tests plant
 * links, folders or leftovers at either name, or inject a system error, and then look at both.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/temp_folder.h"
#include "gtest/gtest.h"
#include "support/fault_injection.h"
#include "window_geometry/window_geometry.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempFolder;
using testing::write_file;

// Serves both as input for loading and as the exact bytes a save of {-10, 20, 1280, 800} must
// produce, so its member order and lack of spaces matter.
const std::string kValid = R"({"schemaVersion":"1.0.0","window":{"height":800,"width":1280,"x":-10,"y":20}})";

// A valid document padded with trailing spaces to exactly `size` bytes.
std::string valid_of_size(size_t size) {
  std::string text = kValid;
  // JSON allows trailing whitespace, so only the length changes. A size below kValid's own length
  // would cut the document short instead.
  text.resize(size, ' ');
  return text;
}

// Flattens the three possible results into text that EXPECT_EQ can compare and print: a fixed
// phrase for no file, the reason for an unusable one, or "x,y WIDTHxHEIGHT", as in "-10,20
// 1280x800".
std::string describe(const WindowGeometryLoad& load) {
  if (std::holds_alternative<NoSavedWindowGeometry>(load)) return "no saved file";
  if (auto* u = std::get_if<UnusableWindowGeometry>(&load)) return u->reason;
  const auto& g = std::get<SavedWindowGeometry>(load);
  return std::to_string(g.x) + "," + std::to_string(g.y) + " " + std::to_string(g.width) + "x" +
         std::to_string(g.height);
}

class WindowGeometryFileTest : public ::testing::Test {
 protected:
  TempFolder temp;
  fs::path folder() const { return temp.path(); }
  fs::path target() const { return temp / "window-geometry.json"; }
  fs::path staging() const { return temp / "window-geometry.json.tmp"; }
};

// The rows pin down which reason wins. Size and encoding problems give "unreadable", a wrong
// structure or number type gives "malformed", and a wrong version gives "unsupported_schema" even
// when the window value is bad too. Numbers need only be integers that fit: a height of -1 loads,
// because plausibility is judged at startup and not here, while 9223372036854775808, one past the
// int64 maximum, is malformed.
TEST_F(WindowGeometryFileTest, LoadReadsEveryDocumentByItsRules) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"compact", kValid, "-10,20 1280x800"},
      {"any member order and spacing",
       R"( { "window" : {"y":2,"x":1,"width":900,"height":700}, "schemaVersion":"1.0.0" } )", "1,2 900x700"},
      {"exactly 4096 bytes", valid_of_size(4096), "-10,20 1280x800"},
      {"4097 bytes", valid_of_size(4097), "unreadable"},
      {"not UTF-8",
       std::string(R"({"schemaVersion":"1.0.0","window":{"height":800,"width":1280,"x":-10,"y":20}})") + "\xff",
       "unreadable"},
      {"not JSON", "{", "malformed"},
      {"empty", "", "malformed"},
      {"an array", "[]", "malformed"},
      {"extra member", R"({"schemaVersion":"1.0.0","window":{"height":800,"width":1280,"x":0,"y":0},"extra":1})",
       "malformed"},
      {"missing window", R"({"schemaVersion":"1.0.0"})", "malformed"},
      {"missing schemaVersion", R"({"window":{"height":800,"width":1280,"x":0,"y":0}})", "malformed"},
      {"duplicate member", R"({"schemaVersion":"1.0.0","schemaVersion":"1.0.0","window":{}})", "malformed"},
      {"window without height", R"({"schemaVersion":"1.0.0","window":{"width":1280,"x":0,"y":0}})", "malformed"},
      {"window with extra member",
       R"({"schemaVersion":"1.0.0","window":{"height":800,"width":1280,"x":0,"y":0,"z":0}})", "malformed"},
      {"window not an object", R"({"schemaVersion":"1.0.0","window":[1,2,3,4]})", "malformed"},
      {"x 10.5", R"({"schemaVersion":"1.0.0","window":{"height":800,"width":1280,"x":10.5,"y":0}})", "malformed"},
      {"x 10.0", R"({"schemaVersion":"1.0.0","window":{"height":800,"width":1280,"x":10.0,"y":0}})", "malformed"},
      {"x a string", R"({"schemaVersion":"1.0.0","window":{"height":800,"width":1280,"x":"10","y":0}})", "malformed"},
      {"x null", R"({"schemaVersion":"1.0.0","window":{"height":800,"width":1280,"x":null,"y":0}})", "malformed"},
      {"x past int64",
       R"({"schemaVersion":"1.0.0","window":{"height":800,"width":1280,"x":9223372036854775808,"y":0}})", "malformed"},
      {"int64 extremes",
       R"({"schemaVersion":"1.0.0","window":{"height":-1,"width":9223372036854775807,"x":-9223372036854775808,"y":0}})",
       "-9223372036854775808,0 9223372036854775807x-1"},
      {"schemaVersion 1.0.1", R"({"schemaVersion":"1.0.1","window":{"height":800,"width":1280,"x":0,"y":0}})",
       "unsupported_schema"},
      {"schemaVersion a number", R"({"schemaVersion":1,"window":{"height":800,"width":1280,"x":0,"y":0}})",
       "unsupported_schema"},
      {"schemaVersion null", R"({"schemaVersion":null,"window":{"height":800,"width":1280,"x":0,"y":0}})",
       "unsupported_schema"},
      {"wrong schema before bad window", R"({"schemaVersion":"2","window":"none"})", "unsupported_schema"},
  };
  for (const Case& c : cases) {
    // Opening the stream truncates the file, so a short text keeps no tail of a longer one from an
    // earlier row.
    write_file(target(), c.text);
    EXPECT_EQ(describe(load_window_geometry_at(folder())), c.expected) << c.name;
  }
}

// One name is reused for a series of entry types, so each must be removed before the next is made.
// A link to an existing file is refused although its content is valid, while a link to nothing
// counts as no file at all.
TEST_F(WindowGeometryFileTest, LoadTellsAbsentFromUnusableEntries) {
  EXPECT_EQ(describe(load_window_geometry_at(folder())), "no saved file");
  EXPECT_EQ(describe(load_window_geometry_at(temp / "missing")), "no saved file");

  write_file(temp / "elsewhere.json", kValid);
  fs::create_symlink(temp / "elsewhere.json", target());
  EXPECT_EQ(describe(load_window_geometry_at(folder())), "unreadable") << "a link to a valid file";

  // Removes the link itself; elsewhere.json stays.
  fs::remove(target());
  fs::create_symlink(temp / "nowhere.json", target());
  EXPECT_EQ(describe(load_window_geometry_at(folder())), "no saved file") << "a dangling link";

  fs::remove(target());
  fs::create_directory(target());
  EXPECT_EQ(describe(load_window_geometry_at(folder())), "unreadable") << "a folder";

  fs::remove(target());
  // This FIFO has no writer, so a plain blocking open for reading would hang the test here.
  ASSERT_EQ(mkfifo(target().c_str(), 0600), 0);
  EXPECT_EQ(describe(load_window_geometry_at(folder())), "unreadable") << "a FIFO, refused without blocking";
}

TEST_F(WindowGeometryFileTest, LoadReportsAReadFailureAsUnreadable) {
  // The document is valid, so only the injected EIO can make the load fail.
  write_file(target(), kValid);
  ScopedFault fault(FaultPoint::Read, EIO);
  EXPECT_EQ(describe(load_window_geometry_at(folder())), "unreadable");
}

TEST_F(WindowGeometryFileTest, SaveWritesTheCompactDocumentInByteOrder) {
  // Neither level exists yet, so the save has to create both folders.
  const fs::path nested = temp / "a" / "b";
  ASSERT_TRUE(save_window_geometry_at(nested, {-10, 20, 1280, 800}).ok());
  EXPECT_EQ(read_file(nested / "window-geometry.json"), kValid);
  EXPECT_FALSE(fs::exists(nested / "window-geometry.json.tmp"));
  EXPECT_EQ(describe(load_window_geometry_at(nested)), "-10,20 1280x800");

  // The extremes show that saving does no range check and that width is printed as unsigned:
  // UINT64_MAX comes out as 18446744073709551615, not as -1.
  ASSERT_TRUE(save_window_geometry_at(nested, {INT64_MIN, INT64_MAX, UINT64_MAX, 0}).ok());
  EXPECT_EQ(read_file(nested / "window-geometry.json"),
            R"({"schemaVersion":"1.0.0","window":{"height":0,"width":18446744073709551615,)"
            R"("x":-9223372036854775808,"y":9223372036854775807}})");
}

TEST_F(WindowGeometryFileTest, SaveCreatesTheFileWithTheUmaskApplied) {
  // The umask belongs to the whole process, so it is put back before the first ASSERT, which could
  // leave the test early. Mode 0666 with 027 masked out gives the 0640 expected below.
  mode_t old = umask(027);
  Status saved = save_window_geometry_at(folder(), {0, 0, 900, 700});
  umask(old);
  ASSERT_TRUE(saved.ok()) << saved.error();
  struct stat st;
  ASSERT_EQ(stat(target().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(WindowGeometryFileTest, SymbolicLinkAtTheTargetFailsEverySave) {
  write_file(temp / "elsewhere.json", "keep");
  fs::create_symlink(temp / "elsewhere.json", target());
  // The second attempt shows that the first refusal did not remove the link and so clear the way
  // for a later save.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Status saved = save_window_geometry_at(folder(), {0, 0, 900, 700});
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "Window geometry target is not a safe regular file.");
  }
  // The link, the file behind it and the staging name must all look as they did before the saves.
  EXPECT_TRUE(fs::is_symlink(target()));
  EXPECT_EQ(read_file(temp / "elsewhere.json"), "keep");
  EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(WindowGeometryFileTest, LeftoverStagingFileIsReplaced) {
  // Plays a save that was cut off halfway: the next save must neither fail on this file nor keep
  // its bytes.
  write_file(staging(), "half a docu");
  ASSERT_TRUE(save_window_geometry_at(folder(), {-10, 20, 1280, 800}).ok());
  EXPECT_EQ(read_file(target()), kValid);
  EXPECT_FALSE(fs::exists(staging()));
}

// Each row prepares one obstacle and names the exact error for it. The obstacles sit at the data
// folder, one of its parents, the target or the staging name, and in each the save must fail
// without writing through a link.
TEST_F(WindowGeometryFileTest, SaveRefusesUnsafeEntries) {
  struct Case {
    const char* name;
    // Runs on the row's own fresh folder, before the save.
    std::function<void(const TempFolder&)> arrange;
    std::string folder;  // inside the temporary folder
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"folder is a symbolic link to a folder",
       [](const TempFolder& t) {
         fs::create_directory(t / "real");
         fs::create_symlink(t / "real", t / "data");
       },
       "data", "Window geometry directory is unsafe."},
      {"folder is a regular file", [](const TempFolder& t) { write_file(t / "data", "x"); }, "data",
       "Window geometry directory is unsafe."},
      {"a parent is a regular file", [](const TempFolder& t) { write_file(t / "file", "x"); }, "file/data",
       "Could not create window geometry directory: Not a directory"},
      {"target is a folder", [](const TempFolder& t) { fs::create_directories(t / "data" / "window-geometry.json"); },
       "data", "Window geometry target is not a safe regular file."},
      {"staging is a symbolic link to a file",
       [](const TempFolder& t) {
         // The data folder is made by hand here, because the link has to be in place inside it
         // before the save starts.
         fs::create_directory(t / "data");
         write_file(t / "victim", "keep");
         fs::create_symlink(t / "victim", t / "data" / "window-geometry.json.tmp");
       },
       "data", "Staged window geometry path is unsafe."},
      {"staging is a folder",
       [](const TempFolder& t) { fs::create_directories(t / "data" / "window-geometry.json.tmp"); }, "data",
       "Staged window geometry path is unsafe."},
      {"staging is a dangling symbolic link",
       [](const TempFolder& t) {
         // The expected text is that of EEXIST, which an exclusive create returns when the name is
         // a link, even one that points nowhere. That is why this row differs from the link to an
         // existing file.
         fs::create_directory(t / "data");
         fs::create_symlink(t / "absent", t / "data" / "window-geometry.json.tmp");
       },
       "data", "Could not stage window geometry: File exists"},
  };
  for (const Case& c : cases) {
    // A new folder for each row keeps one row's obstacles away from the next.
    TempFolder t;
    c.arrange(t);
    Status saved = save_window_geometry_at(t / c.folder, {0, 0, 900, 700});
    ASSERT_FALSE(saved.ok()) << c.name;
    EXPECT_EQ(saved.error(), c.expected) << c.name;
    // Only the row with a link to an existing file creates `victim`; its content shows whether the
    // save wrote through that link.
    if (fs::exists(t / "victim")) {
      EXPECT_EQ(read_file(t / "victim"), "keep") << c.name;
    }
    // This file would appear if a save had followed the dangling link and created what it names.
    EXPECT_FALSE(fs::exists(t / "absent")) << c.name;
  }
}

// Unlike a link to an existing file, a dangling link at the target does not stop the save. The
// rename replaces the link itself, so the name ends up as a regular file and `absent` is not
// created.
TEST_F(WindowGeometryFileTest, DanglingLinkAtTheTargetIsReplacedNotFollowed) {
  fs::create_symlink(temp / "absent", target());
  ASSERT_TRUE(save_window_geometry_at(folder(), {-10, 20, 1280, 800}).ok());
  EXPECT_FALSE(fs::is_symlink(target()));
  EXPECT_EQ(read_file(target()), kValid);
  EXPECT_FALSE(fs::exists(temp / "absent"));
}

TEST_F(WindowGeometryFileTest, AFailedCloseIsIgnoredAndTheFolderIsNotFlushed) {
  ScopedFault close(FaultPoint::Close, EIO);
  // Armed mainly for its counter: zero hits at the end shows that the save did not try to flush
  // the folder.
  ScopedFault folder_flush(FaultPoint::FsyncFolder, EIO);
  ASSERT_TRUE(save_window_geometry_at(folder(), {-10, 20, 1280, 800}).ok());
  EXPECT_EQ(read_file(target()), kValid);
  EXPECT_EQ(folder_flush.hits(), 0);
}

// Breaks the save at one step after another, in the order the steps run. Since the rename comes
// last, a failure at any of these points leaves the old document whole at the target.
TEST_F(WindowGeometryFileTest, FileFaultsKeepThePreviousDocument) {
  struct Case {
    FaultPoint point;
    int error;
    std::string expected;
    // False only when creating the file fails, as nothing exists then; later failures leave the
    // staged file where it is.
    bool staging_left;
  };
  const std::vector<Case> cases = {
      {FaultPoint::CreateTemporary, EACCES, "Could not stage window geometry: Permission denied", false},
      {FaultPoint::Write, ENOSPC, "Could not write staged window geometry: No space left on device", true},
      {FaultPoint::FsyncFile, EIO, "Could not write staged window geometry: Input/output error", true},
      {FaultPoint::Rename, EXDEV, "Could not publish window geometry: Invalid cross-device link", true},
  };
  for (const Case& c : cases) {
    // Puts the known document back, because the previous row ended with 1,2 900x700 in the file.
    ASSERT_TRUE(save_window_geometry_at(folder(), {-10, 20, 1280, 800}).ok());
    {
      // The inner block ends the fault before the recovery save below, which has to succeed.
      ScopedFault fault(c.point, c.error);
      Status saved = save_window_geometry_at(folder(), {1, 2, 900, 700});
      ASSERT_FALSE(saved.ok()) << c.expected;
      EXPECT_EQ(saved.error(), c.expected);
    }
    EXPECT_EQ(read_file(target()), kValid) << c.expected;
    EXPECT_EQ(fs::exists(staging()), c.staging_left) << c.expected;
    // The next save clears what the failed one left.
    ASSERT_TRUE(save_window_geometry_at(folder(), {1, 2, 900, 700}).ok()) << c.expected;
    EXPECT_EQ(describe(load_window_geometry_at(folder())), "1,2 900x700");
    EXPECT_FALSE(fs::exists(staging()));
  }
}

}  // namespace
}  // namespace quillmar
