/*
 * Runs the storage functions for avatars and journey images against real files: building their
 * paths, counting stored images, writing atomically and loading with checks. The ID test works on
 * strings alone, while the others put links, folders and odd files under a temporary folder and
 * then compare the exact error text or file contents. Failures inside a write are produced by
 * injected faults, so each step of the write can be made to fail on its own. Setup order matters,
 * because links and files must exist before the call that has to notice them.
 */
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "appearance_images/image_fixtures.h"
#include "appearance_images/journey_appearance.h"
#include "common/temp_folder.h"
#include "gtest/gtest.h"
#include "support/fault_injection.h"
#include "support/random.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

TEST(CanonicalJourneyId, AcceptsOnlyLowercaseLettersDigitsAndInnerHyphens) {
  struct Case {
    // Held as std::string so that the case built from "a\0b" with length 3 keeps its zero byte.
    // Cut at that byte it would read "a", which is canonical, and the case would no longer test
    // anything.
    std::string id;
    bool canonical;
  } cases[] = {
      {"a", true},
      {"a-1", true},
      {"7", true},
      {std::string(80, 'z'), true},
      {"a--b", true},
      {"", false},
      {"A", false},
      {"-a", false},
      {"a-", false},
      {"a_b", false},
      {"a.b", false},
      {"a b", false},
      {"a/b", false},
      {"..", false},
      {std::string(81, 'z'), false},
      {std::string("a\0b", 3), false},
      {"\xc3\xa9", false},
  };
  // The length limit is pinned from both sides: 80 letters pass and 81 fail.
  for (const Case& c : cases) EXPECT_EQ(is_canonical_journey_id(c.id), c.canonical) << "id '" << c.id << "'";
}

// GoogleTest constructs a new fixture object for each test, so every test starts with its own
// TempFolder and names such as "journey-appearance" can be reused without clashing.
class AppearanceStorage : public ::testing::Test {
 protected:
  testing::TempFolder temp;
};

TEST_F(AppearanceStorage, PathsRefuseLinkedStorage) {
  const fs::path elsewhere = temp / "elsewhere";
  fs::create_directory(elsewhere);

  // Nothing has created "plain" yet, so a root that does not exist must still yield a path.
  Result<fs::path> plain = user_avatar_path(temp / "plain");
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(*plain, temp / "plain" / "user-avatar" / "avatar.png");

  fs::create_directories(temp / "file-link" / "user-avatar");
  // The link's target x.png does not exist. A check that follows links would see a missing file
  // and accept the path, so the link itself has to be examined.
  fs::create_symlink(elsewhere / "x.png", temp / "file-link" / "user-avatar" / "avatar.png");
  fs::create_directory(temp / "folder-link");
  // These links lead to a real directory, which looks like an ordinary folder to any check that
  // follows links.
  fs::create_directory_symlink(elsewhere, temp / "folder-link" / "user-avatar");
  fs::create_directory_symlink(elsewhere, temp / "folder-link" / "journey-appearance");

  // The results are computed while this array is initialised, so the links above must already be
  // in place. The case with the ID "Not-Canonical" has two faults at once and fixes their order:
  // the linked folder is reported before the ID.
  struct Case {
    const char* label;
    Result<fs::path> result;
    const char* error;
  } cases[] = {
      {"avatar folder", user_avatar_path(temp / "folder-link"), "User avatar storage must not be a symbolic link."},
      {"avatar file", user_avatar_path(temp / "file-link"), "Stored user avatar must not be a symbolic link."},
      {"journey folder", appearance_image_path(temp / "folder-link", "a"),
       "Journey appearance storage must not be a symbolic link."},
      {"journey folder before the id", appearance_image_path(temp / "folder-link", "Not-Canonical"),
       "Journey appearance storage must not be a symbolic link."},
      {"journey id", appearance_image_path(temp / "plain", "a_b"),
       "Journey appearance requires a valid canonical Journey ID."},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result.ok()) << c.label;
    EXPECT_EQ(c.result.error(), c.error) << c.label;
  }

  Result<fs::path> journey = appearance_image_path(temp / "plain", "trip-7");
  ASSERT_TRUE(journey.ok()) << journey.error();
  EXPECT_EQ(*journey, temp / "plain" / "journey-appearance" / "trip-7.png");
}

TEST_F(AppearanceStorage, CountsOnlyRegularFilesWithTheExtensionPng) {
  const fs::path folder = temp / "journey-appearance";
  fs::create_directory(folder);
  for (const char* name : {"a.png", "b.png", "c.png"}) write_file(folder / name, "x");
  // The extension is compared with case, so PNG in capitals is not counted.
  write_file(folder / "upper.PNG", "x");
  // The extension here is .tmp, so a temporary file left by an interrupted write does not add to
  // the count.
  write_file(folder / ".a.png.12.34.tmp", "x");
  // std::filesystem treats a name that starts with its only dot as all stem and no extension.
  write_file(folder / ".png", "x");
  write_file(folder / "notes.txt", "x");
  // Followed, this link would look like a regular file and raise the count to 4.
  fs::create_symlink(folder / "a.png", folder / "link.png");
  fs::create_directory(folder / "folder.png");

  Result<size_t> count = count_stored_images(folder);
  ASSERT_TRUE(count.ok()) << count.error();
  EXPECT_EQ(*count, 3u);

  // A missing folder is an error and not a count of zero, so callers have to tell the two apart.
  Result<size_t> missing = count_stored_images(temp / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST_F(AppearanceStorage, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
  const fs::path target = temp / "new" / "nested" / "avatar.png";
  // The first write also has to create both missing folders, "new" and "nested"; the second meets
  // an existing file.
  ASSERT_TRUE(atomic_write(target, "first").ok());
  ASSERT_TRUE(atomic_write(target, "second").ok());
  EXPECT_EQ(read_file(target), "second");
  // Comparing the whole listing exposes any temporary file left beside the target.
  EXPECT_EQ(testing::entries(target.parent_path()), std::set<std::string>{"avatar.png"});

  // A link in place of the target is replaced, not written through.
  const fs::path outside = temp / "outside.png";
  write_file(outside, "untouched");
  const fs::path linked = temp / "linked.png";
  fs::create_symlink(outside, linked);
  ASSERT_TRUE(atomic_write(linked, "fresh").ok());
  EXPECT_FALSE(fs::is_symlink(linked));
  EXPECT_EQ(read_file(linked), "fresh");
  EXPECT_EQ(read_file(outside), "untouched");

  // A bare file name has an empty parent path, so there is no folder in which to stage the write.
  Status no_parent = atomic_write("avatar.png", "x");
  ASSERT_FALSE(no_parent.ok());
  EXPECT_EQ(no_parent.error(), "Local image storage has no parent directory.");

  write_file(temp / "blocker", "a file where a folder belongs");
  Status blocked = atomic_write(temp / "blocker" / "avatar.png", "x");
  ASSERT_FALSE(blocked.ok());
  // rfind with position 0 can match only at the start, which makes it a prefix test. The rest of
  // the message is left open.
  EXPECT_EQ(blocked.error().rfind("Could not prepare local image storage: ", 0), 0u) << blocked.error();
}

TEST_F(AppearanceStorage, AtomicWriteFailuresKeepTheOldImageAndNameTheirStep) {
  struct Case {
    FaultPoint point;
    const char* prefix;
    // True only for the folder sync, which comes after the rename: the caller gets an error
    // although the new image is already in place.
    bool replaced;
  } cases[] = {
      {FaultPoint::CreateTemporary, "Could not stage local image: ", false},
      {FaultPoint::Write, "Could not write local image: ", false},
      {FaultPoint::FsyncFile, "Could not sync local image: ", false},
      {FaultPoint::Rename, "Could not publish local image: ", false},
      {FaultPoint::FsyncFolder, "Could not sync local image directory: ", true},
  };
  for (const Case& c : cases) {
    // One folder for each fault point keeps the listing check below independent of the earlier
    // cases.
    const fs::path folder = temp / ("case-" + std::to_string(static_cast<int>(c.point)));
    const fs::path target = folder / "a.png";
    ASSERT_TRUE(atomic_write(target, "old").ok());
    // The lambda ends the fault's scope as soon as the write returns, so the checks below read
    // files outside it. The "old" image is likewise written before the fault exists.
    Status written = [&] {
      ScopedFault fault(c.point, EIO);
      return atomic_write(target, "new");
    }();
    ASSERT_FALSE(written.ok()) << c.prefix;
    EXPECT_EQ(written.error().rfind(c.prefix, 0), 0u) << written.error();
    // This is the system text for EIO, which shows that the injected error number reaches the
    // message.
    EXPECT_NE(written.error().find("Input/output error"), std::string::npos) << written.error();
    EXPECT_EQ(read_file(target), c.replaced ? "new" : "old") << c.prefix;
    EXPECT_EQ(testing::entries(folder), std::set<std::string>{"a.png"}) << c.prefix;
  }
}

TEST_F(AppearanceStorage, StoredImagesAreCheckedBeforeTheyAreHandedOut) {
  const std::string good = testing::solid_png(512, 512);
  const fs::path folder = temp / "stored";
  fs::create_directory(folder);
  write_file(folder / "good.png", good);
  write_file(folder / "small.png", testing::solid_png(256, 256));
  write_file(folder / "jpeg.png",
             testing::make_jpeg(512, 512, true, [](uint32_t, uint8_t* row) { std::fill(row, row + 512, 9); }));
  // Zero bytes pad the valid PNG to exactly kMaxStoredImageBytes + 1, one byte over the limit. The
  // subtraction is unsigned, so the good image must be smaller than the limit.
  write_file(folder / "oversized.png", good + std::string(kMaxStoredImageBytes + 1 - good.size(), '\0'));
  // Half the file still has its signature and header, so the expected failure is the later one, in
  // decoding.
  write_file(folder / "broken.png", good.substr(0, good.size() / 2));
  fs::create_symlink(folder / "good.png", folder / "link.png");
  fs::create_symlink(folder / "gone.png", folder / "dangling.png");
  fs::create_directory(folder / "folder.png");

  Result<std::optional<std::string>> loaded = load_stored_image(folder / "good.png", StoredImageKind::UserAvatar);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  ASSERT_TRUE(loaded->has_value());
  // The data URL carries the stored bytes as they are, without encoding the image again.
  EXPECT_EQ(**loaded, "data:image/png;base64," + base64_encode(good));

  // A dangling link counts as absent, giving success with no value, whereas a link to an existing
  // file is refused below.
  for (const char* name : {"missing.png", "dangling.png"}) {
    Result<std::optional<std::string>> none = load_stored_image(folder / name, StoredImageKind::JourneyImage);
    ASSERT_TRUE(none.ok()) << name << ": " << none.error();
    EXPECT_FALSE(none->has_value()) << name;
  }

  // Both kinds go through the same faults and differ only in the wording of the error. The JPEG
  // case has the right dimensions and a .png name, so only its contents can give it away.
  struct Case {
    const char* name;
    const char* avatar;
    const char* journey;
  } cases[] = {
      {"small.png", "Stored user avatar has invalid dimensions.", "Stored Journey appearance has invalid dimensions."},
      {"jpeg.png", "Stored user avatar is invalid.", "Stored Journey appearance is invalid."},
      {"oversized.png", "Stored user avatar is invalid.", "Stored Journey appearance is invalid."},
      {"broken.png", "Stored user avatar could not be decoded.", "Stored Journey appearance could not be decoded."},
      {"link.png", "Stored user avatar is not a regular app-controlled file.",
       "Stored Journey appearance is not a regular app-controlled file."},
      {"folder.png", "Stored user avatar is not a regular app-controlled file.",
       "Stored Journey appearance is not a regular app-controlled file."},
  };
  for (const Case& c : cases) {
    Result<std::optional<std::string>> avatar = load_stored_image(folder / c.name, StoredImageKind::UserAvatar);
    ASSERT_FALSE(avatar.ok()) << c.name;
    EXPECT_EQ(avatar.error(), c.avatar);
    Result<std::optional<std::string>> journey = load_stored_image(folder / c.name, StoredImageKind::JourneyImage);
    ASSERT_FALSE(journey.ok()) << c.name;
    EXPECT_EQ(journey.error(), c.journey);
  }
}

}  // namespace
}  // namespace quillmar
