// The suite of stored_document_suite.h; instantiated by the documents' own
// test files.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <vector>

#include "agent_settings/stored_document_suite.h"
#include "common/fake_desktop.h"
#include "common/scoped_env.h"
#include "main/app.h"
#include "main/app_config.h"
#include "main/dispatcher.h"
#include "support/fault_injection.h"
#include "support/json.h"

namespace quillmar::testing {
namespace {

namespace fs = std::filesystem;

// The fixture only names `folder`, which is temp/data/app, and creates neither level, so the first
// load meets a path with two missing parts and has to answer null, not an error.
TEST_P(StoredDocumentFiles, MissingFolderLoadsNullAndASaveCreatesIt) {
  EXPECT_EQ(load(), "null");
  EXPECT_FALSE(fs::exists(temp / "data")) << "a load creates nothing";
  // The invalid text goes through the full save, not through `validate`, so the absence of "data"
  // afterwards shows that the payload is judged before a folder is created.
  EXPECT_EQ(save(doc().invalid), doc().invalid_message);
  EXPECT_FALSE(fs::exists(temp / "data")) << "a refused payload touches nothing";

  ASSERT_EQ(save(doc().valid), "ok");
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(read_file(file()), doc().valid);
  // Publishing moves the staging file onto the document's name, so nothing may remain under the
  // staging name.
  EXPECT_FALSE(fs::exists(staging()));
}

TEST_P(StoredDocumentFiles, ALoadReturnsTheSavedBytesExactly) {
  ASSERT_EQ(save(doc().valid), "ok");
  // The valid text has its own layout, so a load that parsed and reprinted the JSON would fail
  // this comparison.
  EXPECT_EQ(load(), doc().valid);
  // Each save replaces the whole document.
  ASSERT_EQ(save(doc().other_valid), "ok");
  EXPECT_EQ(load(), doc().other_valid);
  EXPECT_EQ(read_file(file()), doc().other_valid);

  // A new file is made with 0666 before the umask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // With the old file gone, the next save cannot take over an existing mode.
  fs::remove(file());
  ASSERT_EQ(save(doc().valid), "ok");
  struct stat st;
  ASSERT_EQ(::lstat(file().c_str(), &st), 0);
  // `st_mode` also holds the file type, which 0777 masks off. With a umask of 022 the expected
  // mode is 0666 & ~022 = 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_P(StoredDocumentFiles, SizeLimitHoldsForPayloadsAndIsCheckedBeforeReading) {
  // The limit is inclusive: a document of exactly `max_bytes` must be saved and loaded.
  const std::string largest = doc().valid_of_size(doc().max_bytes);
  ASSERT_EQ(largest.size(), doc().max_bytes);
  ASSERT_EQ(save(largest), "ok");
  EXPECT_EQ(load(), largest);

  // One byte more is refused before it is parsed: the tail is not JSON.
  EXPECT_EQ(save(largest + "x"), doc().too_large);
  EXPECT_EQ(read_file(file()), largest);

  // The extra space keeps the JSON valid and makes the file `max_bytes` + 1 long, so only its size
  // can be the ground for refusal. It is written directly because a save would not let it through.
  write_file(file(), largest + " ");
  // Had the load tried to read, it would have reported the injected EIO instead of the size.
  ScopedFault unreadable(FaultPoint::Read, EIO);
  EXPECT_EQ(load(), doc().too_large);
  EXPECT_EQ(unreadable.hits(), 0) << "the oversized file was read";
}

TEST_P(StoredDocumentFiles, TheLargestPayloadIsExamined) {
  std::string text = doc().valid_of_size(doc().max_bytes);
  EXPECT_EQ(validate(text), "ok");
  EXPECT_EQ(validate(text + " "), doc().too_large);
  // Replacing the last byte keeps the length at `max_bytes`, so the size check passes and only a
  // parse that reaches the final byte can find the error.
  text.back() = 'x';
  EXPECT_EQ(validate(text), doc().malformed);
}

// The files are written directly, past the check made by a save, as if something else had changed
// them.
TEST_P(StoredDocumentFiles, StoredTextIsCheckedOnTheWayOut) {
  fs::create_directories(folder);
  write_file(file(), doc().invalid);
  EXPECT_EQ(load(), doc().invalid_message);
  // The byte 0xff never occurs in UTF-8, so this text is refused although the JSON around it is
  // intact. Only the start of the message is fixed here.
  write_file(file(), doc().valid.substr(0, 2) + "\xff" + doc().valid.substr(2));
  EXPECT_TRUE(load().starts_with(doc().load_failed)) << load();
  write_file(file(), doc().valid);
  {
    // The inner block ends the fault before the file is compared below.
    ScopedFault failing(FaultPoint::Read, EIO);
    EXPECT_EQ(load(), doc().load_failed + "Input/output error");
  }
  EXPECT_EQ(read_file(file()), doc().valid) << "a load never rewrites";
}

// Each row builds one arrangement of links or stray entries, then loads before it saves, since a
// successful save would replace the entry under test.
TEST_P(StoredDocumentFiles, LinksAndStrayEntriesAreRefused) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string load;  // "null", "stored" (the valid text) or an error
    std::string save;  // "ok" or an error
  };
  const fs::path elsewhere = temp / "elsewhere";
  auto real_folder = [&] { fs::create_directories(folder); };
  // The lambdas capture locals and the fixture by reference and run only in the loop below. A link
  // to an existing file is refused in both roles, but dangling links differ: as the document it
  // counts as absent and is replaced, as the staging file it makes creation fail with "File
  // exists".
  const std::vector<Case> cases = {
      {"document is a link to a regular file",
       [&] {
         real_folder();
         write_file(elsewhere / "doc.json", doc().valid);
         fs::create_symlink(elsewhere / "doc.json", file());
       },
       doc().file_unsafe, doc().target_unsafe},
      {"document is a dangling link",
       [&] {
         real_folder();
         fs::create_symlink(elsewhere / "missing.json", file());
       },
       "null", "ok"},
      {"document is a folder", [&] { fs::create_directories(file()); }, doc().file_unsafe, doc().target_unsafe},
      {"folder is a link to a folder",
       [&] {
         // Only the parent is created, because the last component has to be the link itself.
         fs::create_directories(folder.parent_path());
         fs::create_symlink(elsewhere, folder);
         write_file(elsewhere / doc().file, doc().valid);
       },
       doc().folder_unsafe, doc().folder_unsafe},
      {"stale staging file",
       [&] {
         real_folder();
         write_file(staging(), "half a document");
       },
       "null", "ok"},
      {"staging name is a folder", [&] { fs::create_directories(staging()); }, "null", doc().staged_unsafe},
      {"staging name is a link to a regular file",
       [&] {
         real_folder();
         write_file(elsewhere / "staged", "theirs");
         fs::create_symlink(elsewhere / "staged", staging());
       },
       "null", doc().staged_unsafe},
      {"staging name is a dangling link",
       [&] {
         real_folder();
         fs::create_symlink(elsewhere / "missing", staging());
       },
       "null", doc().stage_failed + "File exists"},
      {"a parent of the folder is a regular file", [&] { write_file(temp / "data", "not a folder"); }, "null",
       "create"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `remove_all` deletes links without following them, and it also removes the plain file that
    // the last row leaves at "data".
    fs::remove_all(temp / "data");
    fs::remove_all(elsewhere);
    // The target folder must exist before `arrange`, which may write into it or link to it.
    fs::create_directories(elsewhere);
    c.arrange();
    EXPECT_EQ(load(), c.load == "stored" ? doc().valid : c.load);
    const std::string saved = save(doc().other_valid);
    // Only the row that links the staging name to a real file creates this one. Its content must
    // survive even though the save was refused.
    if (fs::exists(elsewhere / "staged")) {
      EXPECT_EQ(read_file(elsewhere / "staged"), "theirs") << "written through a link";
    }
    // "create" is a marker, not a message: the expected text starts with the document's own
    // sentence. No file can exist below a regular file, so the checks that follow are skipped.
    if (c.save == "create") {
      EXPECT_TRUE(saved.starts_with(doc().create_folder)) << saved;
      // The system's text alone, not the file layer's sentence with the path.
      EXPECT_EQ(saved, doc().create_folder + "File exists");
      continue;
    }
    EXPECT_EQ(saved, c.save);
    if (c.save == "ok") {
      struct stat st;
      // `lstat` describes the entry itself. A save written through the dangling link would leave a
      // link here and fail the next check.
      ASSERT_EQ(::lstat(file().c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link itself is replaced";
      EXPECT_EQ(read_file(file()), doc().other_valid);
      // `symlink_status` makes a leftover link count as existing, even one that leads nowhere.
      EXPECT_FALSE(fs::exists(fs::symlink_status(staging())));
    }
  }
}

TEST_P(StoredDocumentFiles, AFailedStepLeavesTheStoredDocument) {
  struct Case {
    FaultPoint point;
    int error;
    std::string message;
  };
  // Writing and flushing share one sentence, while creating the staging file and renaming it have
  // their own.
  const std::vector<Case> cases = {
      {FaultPoint::CreateTemporary, EACCES, doc().stage_failed + "Permission denied"},
      {FaultPoint::Write, ENOSPC, doc().write_failed + "No space left on device"},
      {FaultPoint::FsyncFile, EIO, doc().write_failed + "Input/output error"},
      {FaultPoint::Rename, EIO, doc().publish_failed + "Input/output error"},
  };
  ASSERT_EQ(save(doc().valid), "ok");
  for (const Case& c : cases) {
    {
      // The fault ends with this block, so the checks after it and the next round run without it.
      ScopedFault fault(c.point, c.error);
      EXPECT_EQ(save(doc().other_valid), c.message);
      // A hit proves that the save reached the step under test and did not fail earlier for
      // another reason.
      EXPECT_GT(fault.hits(), 0);
    }
    EXPECT_EQ(read_file(file()), doc().valid) << c.message;
    EXPECT_EQ(load(), doc().valid);
  }
  // Whatever the four failed attempts left behind must not block a later save.
  EXPECT_EQ(save(doc().other_valid), "ok");
}

TEST_P(StoredDocumentFiles, TheFileIsFlushedAndTheFolderIsNot) {
  fs::create_directories(folder);
  // A folder flush would fail here, so "ok" together with zero hits shows that none was attempted.
  ScopedFault folder_flush(FaultPoint::FsyncFolder, EIO);
  EXPECT_EQ(save(doc().valid), "ok");
  EXPECT_EQ(folder_flush.hits(), 0);
  // The flush of the file itself is the one that fails a save.
  ScopedFault file_flush(FaultPoint::FsyncFile, EIO);
  EXPECT_EQ(save(doc().other_valid), doc().write_failed + "Input/output error");
  EXPECT_EQ(file_flush.hits(), 1);
}

// The two page commands against the application-data folder of a temporary
// XDG_DATA_HOME.
TEST_P(StoredDocumentFiles, SaveThenLoadCommandsGiveTheSameText) {
  // Declared before the app, so the variable is set when the app is built and stays set until it
  // is destroyed.
  ScopedDataHome data_home(temp / "data-home");
  FakeDesktop desktop;
  App app{desktop};
  // The result of `find_command` is dereferenced unchecked, so the names in the case must be
  // registered commands.
  auto call = [&](const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    return run_command(app, *find_command(name), args);
  };
  const fs::path stored = temp / "data-home" / application_context().identifier / doc().file;

  Result<ordered_json> loaded = call(doc().load_command);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_TRUE(loaded->is_null());

  Result<ordered_json> saved = call(doc().save_command, {{"payload", doc().valid}});
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_TRUE(saved->is_null());
  EXPECT_EQ(read_file(stored), doc().valid);

  loaded = call(doc().load_command);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  // The page gets the document as one JSON string, not as a parsed object, which keeps its layout
  // intact.
  ASSERT_TRUE(loaded->is_string());
  EXPECT_EQ(loaded->get<std::string>(), doc().valid);

  Result<ordered_json> refused = call(doc().save_command, {{"payload", doc().refused}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), doc().refused_message);
  // The refusal must also leave the earlier document in place.
  EXPECT_EQ(read_file(stored), doc().valid);
}

}  // namespace
}  // namespace quillmar::testing
