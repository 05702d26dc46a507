/*
 * Checks that a target file holds either its old bytes or the whole new ones, whichever step of a
 * write fails or is killed. The write goes through a numbered temporary beside the target: create,
 * write, flush, close, rename over the target, then flush the folder. Faults and kills are
 * injected at these steps, and the tests look at the target, the folder listing and the reported
 * step. The error text is one fixed code, so failure() is what tells the steps apart.
 */
#include "journey_persistence/durable_write.h"

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>

#include "common/kill_during.h"
#include "common/temp_folder.h"
#include "gtest/gtest.h"
#include "support/fault_injection.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using testing::entries;
using testing::read_file;
using testing::read_text;

const std::string kCode(kDurableWriteUnavailable);

class DurableWrite : public ::testing::Test {
 protected:
  testing::TempFolder temp;
  // Built from temp, as target is from folder, so the three must stay declared in this order.
  const fs::path folder = temp / "spaces";
  const fs::path target = folder / "catalog.json";

  void put_old() {
    fs::create_directories(folder);
    testing::write_file(target, "old");
  }
};

TEST_F(DurableWrite, CreatesTheFolderChainAndWritesExactlyTheBytes) {
  const fs::path deep = temp / "a" / "b" / "c" / "catalog.json";
  ASSERT_TRUE(write_durable_projection_at(deep, "{}", 1).ok());
  EXPECT_EQ(read_text(deep), "{}");

  ASSERT_TRUE(write_durable_projection_at(deep, "", 2).ok());
  EXPECT_EQ(read_file(deep), std::string());

  ASSERT_TRUE(write_durable_projection_at(deep, "newer", 3).ok());
  EXPECT_EQ(read_text(deep), "newer");
  EXPECT_EQ(entries(deep.parent_path()), std::set<std::string>{"catalog.json"});
}

TEST_F(DurableWrite, ModesAreTheDefaultsBeforeTheUmask) {
  // The mask's bits are taken away from 0777 for folders and 0666 for files, so 022 leaves 0755
  // and 0644. The umask belongs to the whole process and is put back before the first ASSERT can
  // leave the test.
  const mode_t old_mask = ::umask(0);
  Status written = write_durable_projection_at(temp / "open" / "catalog.json", "x", 1);
  ::umask(022);
  Status masked = write_durable_projection_at(temp / "masked" / "catalog.json", "x", 2);
  ::umask(old_mask);
  ASSERT_TRUE(written.ok() && masked.ok());
  EXPECT_EQ(testing::mode_of(temp / "open"), 0777u);
  EXPECT_EQ(testing::mode_of(temp / "open" / "catalog.json"), 0666u);
  EXPECT_EQ(testing::mode_of(temp / "masked"), 0755u);
  EXPECT_EQ(testing::mode_of(temp / "masked" / "catalog.json"), 0644u);
}

TEST_F(DurableWrite, TheTemporaryIsNamedByTheTargetAndTheNumber) {
  EXPECT_EQ(durable_temporary_path(target, 17), folder / "catalog.json.17.tmp");
  EXPECT_EQ(durable_temporary_path(target, 18446744073709551615u), folder / "catalog.json.18446744073709551615.tmp");
}

TEST_F(DurableWrite, ALeftoverTemporaryFailsOneWriteAndIsCleared) {
  put_old();
  testing::write_file(folder / "catalog.json.1.tmp", "from an earlier run");
  // The temporary is created exclusively, so the leftover gives EEXIST instead of being
  // overwritten. The failing write then removes it, which is why the same number succeeds on the
  // second try.
  Status first = write_durable_projection_at(target, "new", 1);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), kCode);
  EXPECT_EQ(first.failure().step, FileStep::Create);
  EXPECT_EQ(first.failure().os_error, EEXIST);
  EXPECT_EQ(read_text(target), "old");
  EXPECT_EQ(entries(folder), std::set<std::string>{"catalog.json"});

  ASSERT_TRUE(write_durable_projection_at(target, "new", 1).ok());
  EXPECT_EQ(read_text(target), "new");
}

TEST_F(DurableWrite, ALeftoverThatIsNotARegularFileStays) {
  put_old();
  // The link points at the target itself, so a write that followed it would change the old bytes.
  // Cleaning up covers regular files only, and the link and the folder stay.
  fs::create_symlink(target, folder / "catalog.json.1.tmp");
  fs::create_directory(folder / "catalog.json.2.tmp");
  EXPECT_EQ(write_durable_projection_at(target, "new", 1).error(), kCode);
  EXPECT_EQ(write_durable_projection_at(target, "new", 2).error(), kCode);
  EXPECT_TRUE(fs::is_symlink(folder / "catalog.json.1.tmp"));
  EXPECT_TRUE(fs::is_directory(folder / "catalog.json.2.tmp"));
  EXPECT_EQ(read_text(target), "old");
}

TEST_F(DurableWrite, TargetsWithoutAFolderOrAUsableNameFailBeforeAnythingIsMade) {
  testing::write_file(temp / "file", "x");
  // The folder temp/new does not exist, so the listing at the end shows that an unusable last name
  // is refused before the folder chain is made.
  const fs::path cases[] = {"catalog.json",
                            "/",
                            temp / "new" / "..",
                            temp / "new" / ".",
                            temp / "new" / "\xFF.json",
                            temp / "file" / "catalog.json"};
  for (const fs::path& bad : cases) {
    Status written = write_durable_projection_at(bad, "x", 1);
    EXPECT_EQ(written.ok() ? "" : written.error(), kCode) << bad;
  }
  EXPECT_EQ(entries(temp.path()), std::set<std::string>{"file"});
}

TEST_F(DurableWrite, AFailedStepBeforeTheRenameLeavesTheOldBytesAndNoTemporary) {
  struct Case {
    FaultPoint point;
    FileStep step;
  };
  // FsyncFolder is not in this table, because by then the rename has already put the new bytes in
  // place.
  const Case cases[] = {{FaultPoint::CreateTemporary, FileStep::Create},
                        {FaultPoint::Write, FileStep::Write},
                        {FaultPoint::FsyncFile, FileStep::Flush},
                        {FaultPoint::Close, FileStep::Close},
                        {FaultPoint::Rename, FileStep::Rename}};
  put_old();
  uint64_t number = 0;
  for (const Case& c : cases) {
    ScopedFault fault(c.point, ENOSPC);
    Status written = write_durable_projection_at(target, "new", ++number);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), kCode);
    EXPECT_EQ(written.failure().step, c.step);
    EXPECT_EQ(written.failure().os_error, ENOSPC);
    EXPECT_EQ(read_text(target), "old");
    EXPECT_EQ(entries(folder), std::set<std::string>{"catalog.json"});
  }
}

TEST_F(DurableWrite, AFailedFolderFlushIsReportedWithTheNewBytesInPlace) {
  put_old();
  // The caller gets an error although the target already holds the new bytes, so a failure at
  // FlushFolder does not mean the old content is still there.
  ScopedFault fault(FaultPoint::FsyncFolder, EIO);
  Status written = write_durable_projection_at(target, "new", 1);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), kCode);
  EXPECT_EQ(written.failure().step, FileStep::FlushFolder);
  EXPECT_EQ(read_text(target), "new");
  EXPECT_EQ(entries(folder), std::set<std::string>{"catalog.json"});
}

TEST_F(DurableWrite, AProcessKilledAtAnyStepLeavesAWholeTarget) {
  struct Case {
    FaultPoint point;
    const char* after;  // what the target holds after the kill
    bool leftover;      // the temporary is left behind
  };
  // A killed process cannot clean up, so a kill between create and rename leaves the temporary
  // behind. At CreateTemporary the file does not exist yet, and at FsyncFolder the rename has
  // already used it up.
  const Case cases[] = {{FaultPoint::CreateTemporary, "old", false},
                        {FaultPoint::Write, "old", true},
                        {FaultPoint::FsyncFile, "old", true},
                        {FaultPoint::Rename, "old", true},
                        {FaultPoint::FsyncFolder, "new", false}};
  for (const Case& c : cases) {
    put_old();
    ASSERT_TRUE(testing::killed_at(c.point, [&] { (void)write_durable_projection_at(target, "new", 1); }));
    EXPECT_EQ(read_text(target), c.after);
    EXPECT_EQ(fs::exists(folder / "catalog.json.1.tmp"), c.leftover);

    // The next run numbers from 1 again: a leftover fails that one write.
    EXPECT_EQ(write_durable_projection_at(target, "next", 1).ok(), !c.leftover);
    // Succeeds in all five cases: either no temporary was left, or the failed write just above
    // removed it.
    ASSERT_TRUE(write_durable_projection_at(target, "next", 1).ok());
    EXPECT_EQ(read_text(target), "next");
    EXPECT_EQ(entries(folder), std::set<std::string>{"catalog.json"});
  }
}

}  // namespace
}  // namespace quillmar
