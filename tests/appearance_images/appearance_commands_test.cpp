/*
 * Runs the avatar and Journey image commands through the dispatcher, against a temporary bound
 * home and a scripted desktop in place of real file dialogs. A test queues the picker's answers in
 * `desktop`, runs a command by name and compares the reply with the files on disk. The avatar
 * lives under the application-data folder itself, Journey images under the state folder of the
 * bound home, so a new binding changes which Journey images are seen. An answer that no picker
 * asks for stays queued, which is why the loops that expect refusals clear the queue each round.
 */
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "appearance_images/image_fixtures.h"
#include "appearance_images/journey_appearance.h"
#include "common/fake_desktop.h"
#include "gtest/gtest.h"
#include "main/app.h"
#include "main/command_table.h"
#include "main/dispatcher.h"
#include "solvan_home/home_test_fixture.h"
#include "support/random.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::write_file;

constexpr const char* kUnbound =
    "Could not resolve app data directory: Quillmar is unbound. Choose a Solvan home made for Quillmar.";
constexpr const char* kCap = "At most 32 Journeys can use custom images on this device.";

// Answers each picker with the next queued path (none: cancelled), and
// records the titles it was asked for. With `from_thread`, the answer comes
// later from another thread, as a real picker's does.
class PickingDesktop : public testing::FakeDesktop {
 public:
  // Destroying a thread that is still joinable ends the process, so the answering threads are
  // joined first.
  ~PickingDesktop() override {
    for (std::thread& t : answering) t.join();
  }
  void pick(const PickerRequest& request, std::function<void(std::vector<fs::path>)> done) override {
    titles.push_back(request.title);
    // Guards the `front()` calls below, which need a filter to exist.
    ASSERT_EQ(request.filters.size(), 1u);
    filter_names.push_back(request.filters.front().name);
    EXPECT_EQ(request.filters.front().extensions, (std::vector<std::string>{"png", "jpg", "jpeg", "webp"}));
    EXPECT_FALSE(request.folders);
    EXPECT_FALSE(request.multiple);
    // Stays empty for a cancelled picker, whether the queue held an empty entry or nothing at all.
    std::vector<fs::path> chosen;
    if (!answers.empty()) {
      if (answers.front()) chosen.push_back(*answers.front());
      answers.pop_front();
    }
    if (from_thread) {
      // Both values are copied into the thread, because `done` is a parameter and `chosen` a
      // local, and `pick` may return before the thread runs.
      answering.emplace_back([done, chosen] { done(chosen); });
    } else {
      done(chosen);
    }
  }

  // An entry without a path stands for a user who cancels.
  std::deque<std::optional<fs::path>> answers;
  std::vector<std::string> titles;
  std::vector<std::string> filter_names;
  std::vector<std::thread> answering;
  bool from_thread = false;
};

class AppearanceCommands : public testing::HomeFixture {
 protected:
  // The base fixture has to be set up first, since the home and the paths are built on it. The
  // state folder is named after the home's ID, "home-0001", not after its folder "home".
  void SetUp() override {
    HomeFixture::SetUp();
    write_binding(make_home("home", "home-0001"));
    state = app_data() / "homes" / "home-0001";
    images = state / "journey-appearance";
    avatar = app_data() / "user-avatar" / "avatar.png";
  }

  Result<ordered_json> run(const char* command, json args = json::object()) {
    return run_command(app, *find_command(command), args);
  }
  // Queues the answer before running the command, because the picker is answered while the command
  // runs. An empty `source` means cancel.
  Result<ordered_json> import_journey(const std::string& id, std::optional<fs::path> source) {
    desktop.answers.push_back(std::move(source));
    return run("import_journey_custom_image", {{"journeyId", id}});
  }
  fs::path source(const std::string& name, const std::string& bytes) {
    fs::path path = root() / name;
    write_file(path, bytes);
    return path;
  }
  // Returns the image bytes inside a PNG data URL. It uses EXPECT checks because the fatal ones
  // cannot be used in a function that returns a value.
  static std::string url_bytes(const ordered_json& url) {
    const std::string prefix = "data:image/png;base64,";
    EXPECT_TRUE(url.is_string());
    std::string text = url.is_string() ? url.get<std::string>() : "";
    EXPECT_EQ(text.rfind(prefix, 0), 0u);
    // `substr` throws when the start lies past the end, so the offset is capped at the text's
    // length. A reply that is too short then fails the checks instead of ending the test with an
    // exception.
    Result<std::string> bytes = base64_decode(text.substr(std::min(text.size(), prefix.size())));
    EXPECT_TRUE(bytes.ok());
    return bytes.ok() ? *bytes : "";
  }

  // Declared before `app`, which is built on it. Members are destroyed in reverse order, so the
  // desktop outlives the app.
  PickingDesktop desktop;
  App app{desktop};
  fs::path state, images, avatar;
  const std::string photo = testing::solid_png(120, 90, 2, 8, 0x33);
};

TEST_F(AppearanceCommands, AvatarRoundTripsThroughImportLoadAndRemove) {
  Result<ordered_json> none = run("load_user_avatar");
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_TRUE(none->is_null());

  // From here on the picker answers from another thread, so the import has to wait for the answer
  // before it can reply.
  desktop.from_thread = true;
  // PNG bytes under a .jpg name: the import has to go by the content, not the extension.
  desktop.answers.push_back(source("me.jpg", photo));
  Result<ordered_json> imported = run("import_user_avatar");
  ASSERT_TRUE(imported.ok()) << imported.error();
  EXPECT_EQ(desktop.titles, std::vector<std::string>{"Choose user avatar"});
  const std::string stored = testing::read_file(avatar).value_or("");
  // The reply must carry the stored image, not the picked one. The source is 120 by 90, while the
  // stored PNG is 512 wide.
  EXPECT_EQ(url_bytes(*imported), stored);
  EXPECT_EQ(testing::png_header(stored).width, 512u);

  Result<ordered_json> loaded = run("load_user_avatar");
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(*loaded, *imported);

  for (int round = 0; round < 2; ++round) {  // removing what is gone succeeds too
    Result<ordered_json> removed = run("remove_user_avatar");
    ASSERT_TRUE(removed.ok()) << removed.error();
    EXPECT_TRUE(removed->is_null());
  }
  // `symlink_status` would also reveal a leftover link whose target is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(avatar)));
}

TEST_F(AppearanceCommands, CancelledPickersWriteNothing) {
  ASSERT_TRUE(run("load_user_avatar").ok());
  // Both commands get the same arguments; the avatar import succeeds with a `journeyId` it has no
  // use for.
  for (const char* command : {"import_user_avatar", "import_journey_custom_image"}) {
    desktop.answers.push_back(std::nullopt);
    Result<ordered_json> result = run(command, {{"journeyId", "trip"}});
    ASSERT_TRUE(result.ok()) << command << ": " << result.error();
    EXPECT_TRUE(result->is_null()) << command;
  }
  EXPECT_EQ(desktop.titles, (std::vector<std::string>{"Choose user avatar", "Choose Journey image"}));
  EXPECT_EQ(desktop.filter_names, (std::vector<std::string>{"Avatar images", "Journey images"}));
  // Not even the folders may appear, so they must not be created before a file has been chosen.
  EXPECT_FALSE(fs::exists(app_data() / "user-avatar"));
  EXPECT_FALSE(fs::exists(images));
}

TEST_F(AppearanceCommands, FailedImportKeepsThePreviousImage) {
  ASSERT_TRUE(import_journey("trip", source("first.png", photo)).ok());
  const std::optional<std::string> before = testing::read_file(images / "trip.png");
  // The name has an accepted extension, so the failure comes from the content, after a file was
  // picked.
  Result<ordered_json> failed = import_journey("trip", source("words.png", "not an image"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "The selected file is not a supported image.");
  EXPECT_EQ(testing::read_file(images / "trip.png"), before);
}

// The same link is given to both imports: the avatar import refuses it, while the Journey import
// reads the file behind it.
TEST_F(AppearanceCommands, OnlyTheJourneyPickerFollowsALinkedSource) {
  const fs::path linked = root() / "linked.png";
  fs::create_symlink(source("real.png", photo), linked);

  desktop.answers.push_back(linked);
  Result<ordered_json> avatar_import = run("import_user_avatar");
  ASSERT_FALSE(avatar_import.ok());
  EXPECT_EQ(avatar_import.error(), "Choose an avatar source that is not a symbolic link.");
  EXPECT_FALSE(fs::exists(avatar));

  Result<ordered_json> journey_import = import_journey("trip", linked);
  ASSERT_TRUE(journey_import.ok()) << journey_import.error();
  // The stored image must be a file of its own, not a copy of the link.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(images / "trip.png")));

  desktop.answers.push_back(root() / "absent.png");
  Result<ordered_json> missing = run("import_user_avatar");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Could not inspect the selected avatar: No such file or directory");
}

TEST_F(AppearanceCommands, NonCanonicalJourneyIdsAreRefusedBeforeThePicker) {
  // Uppercase, a hyphen at either end, an underscore, 81 characters and the empty string each
  // break the form.
  for (const std::string& id : std::vector<std::string>{"A", "-a", "a-", "a_b", std::string(81, 'a'), ""}) {
    for (const char* command :
         {"import_journey_custom_image", "load_journey_custom_image", "remove_journey_custom_image"}) {
      // A valid image is queued, so a command that skipped the ID check would go on to succeed and
      // be noticed.
      desktop.answers.push_back(source("p.png", photo));
      Result<ordered_json> result = run(command, {{"journeyId", id}});
      ASSERT_FALSE(result.ok()) << command << " " << id;
      EXPECT_EQ(result.error(), "Journey appearance requires a valid canonical Journey ID.") << command;
      desktop.answers.clear();
    }
  }
  // Has to come before the accepted IDs below, whose imports do open pickers. An empty list shows
  // that none of the refusals did.
  EXPECT_TRUE(desktop.titles.empty());
  // The shortest ID, one with an inner hyphen and a digit, and one of exactly 80 characters, the
  // longest accepted.
  for (const std::string& id : std::vector<std::string>{"a", "a-1", std::string(80, 'q')}) {
    Result<ordered_json> imported = import_journey(id, source("p.png", photo));
    EXPECT_TRUE(imported.ok()) << id << ": " << imported.error();
  }
}

TEST_F(AppearanceCommands, AtMostThirtyTwoJourneysHaveImages) {
  // The same path serves every import here, so an answer left in the queue by a refusal makes no
  // difference.
  const fs::path picked = source("p.png", photo);
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(import_journey("j" + std::to_string(i), picked).ok()) << i;
  // Neither of these counts: a capitalised extension, a link, a temporary.
  write_file(images / "other.PNG", "x");
  fs::create_symlink(images / "j0.png", images / "linked.png");
  write_file(images / ".j1.png.1.2.tmp", "x");

  Result<ordered_json> refused = import_journey("newcomer", picked);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kCap);
  EXPECT_FALSE(fs::exists(images / "newcomer.png"));

  // j5 already has an image, so replacing it keeps the count at 32 and must work even when the
  // limit is reached.
  Result<ordered_json> replaced = import_journey("j5", picked);
  EXPECT_TRUE(replaced.ok()) << replaced.error();

  // Removal brings the count to 31 and the newcomer brings it back to 32, so the next new Journey
  // is refused again. The three uncounted entries are still in the folder and must not take the
  // freed place.
  ASSERT_TRUE(run("remove_journey_custom_image", {{"journeyId", "j7"}}).ok());
  Result<ordered_json> admitted = import_journey("newcomer", picked);
  EXPECT_TRUE(admitted.ok()) << admitted.error();

  Result<ordered_json> full_again = import_journey("latecomer", picked);
  ASSERT_FALSE(full_again.ok());
  EXPECT_EQ(full_again.error(), kCap);
}

TEST_F(AppearanceCommands, LinkedAvatarStorageFailsEveryAvatarCommand) {
  const fs::path elsewhere = root() / "elsewhere";
  fs::create_directories(elsewhere);
  struct Layout {
    const char* label;
    std::function<void()> make;
    const char* error;
  } layouts[] = {
      {"folder", [&] { fs::create_directory_symlink(elsewhere, app_data() / "user-avatar"); },
       "User avatar storage must not be a symbolic link."},
      {"file",
       [&] {
         fs::create_directories(app_data() / "user-avatar");
         write_file(elsewhere / "real.png", testing::solid_png(512, 512));
         fs::create_symlink(elsewhere / "real.png", avatar);
       },
       "Stored user avatar must not be a symbolic link."},
  };
  for (const Layout& layout : layouts) {
    // Deletes the link from the previous round without touching the folder it leads to.
    fs::remove_all(app_data() / "user-avatar");
    layout.make();
    for (const char* command : {"load_user_avatar", "import_user_avatar", "remove_user_avatar"}) {
      // Only the import could use this answer, but it is queued for each command to keep the loop
      // uniform.
      desktop.answers.push_back(source("p.png", photo));
      Result<ordered_json> result = run(command);
      ASSERT_FALSE(result.ok()) << layout.label << " " << command;
      EXPECT_EQ(result.error(), layout.error) << layout.label << " " << command;
      desktop.answers.clear();
    }
    // Only the "file" layout creates real.png. It must still be there after the remove command,
    // which could otherwise have deleted the target through the link.
    EXPECT_EQ(testing::read_file(elsewhere / "real.png").has_value(), std::string(layout.label) == "file");
  }
}

TEST_F(AppearanceCommands, LinkInPlaceOfAJourneyImageIsRefusedThenReplaced) {
  fs::create_directories(images);
  const fs::path outside = root() / "outside.png";
  // The target is a readable PNG, so the load below is refused because of the link and not because
  // of the content.
  write_file(outside, testing::solid_png(512, 512));
  fs::create_symlink(outside, images / "trip.png");

  Result<ordered_json> loaded = run("load_journey_custom_image", {{"journeyId", "trip"}});
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(), "Stored Journey appearance is not a regular app-controlled file.");

  Result<ordered_json> imported = import_journey("trip", source("p.png", photo));
  ASSERT_TRUE(imported.ok()) << imported.error();
  // The import replaces the link itself. Writing through it would have changed the outside file,
  // which the next check rules out.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(images / "trip.png")));
  EXPECT_EQ(testing::read_file(outside), testing::solid_png(512, 512));
  Result<ordered_json> reloaded = run("load_journey_custom_image", {{"journeyId", "trip"}});
  ASSERT_TRUE(reloaded.ok()) << reloaded.error();
  EXPECT_EQ(*reloaded, *imported);
}

TEST_F(AppearanceCommands, JourneyImagesBelongToTheBoundHome) {
  ASSERT_TRUE(import_journey("trip", source("p.png", photo)).ok());
  // Binding another home moves the lookup to the state folder of home-0002, where no image exists.
  // That is a null reply, not an error.
  write_binding(make_home("second", "home-0002"));
  Result<ordered_json> other = run("load_journey_custom_image", {{"journeyId", "trip"}});
  ASSERT_TRUE(other.ok()) << other.error();
  EXPECT_TRUE(other->is_null());

  // Without a binding there is no state folder to look in, so the three commands must fail with
  // the same message.
  fs::remove(binding_path());
  for (const char* command :
       {"load_journey_custom_image", "import_journey_custom_image", "remove_journey_custom_image"}) {
    desktop.answers.push_back(source("p.png", photo));
    Result<ordered_json> result = run(command, {{"journeyId", "trip"}});
    ASSERT_FALSE(result.ok()) << command;
    EXPECT_EQ(result.error(), kUnbound) << command;
    desktop.answers.clear();
  }
  // `images` still names the folder of the first home, whose image must survive both the rebinding
  // and the refused removal.
  EXPECT_TRUE(fs::exists(images / "trip.png"));
}

TEST_F(AppearanceCommands, RemovalReportsWhatItCouldNotRemove) {
  fs::create_directories(images / "trip.png");  // a folder where the image belongs
  // The file inside keeps the folder from being removed as an empty one, so the removal has to
  // fail unless it deletes recursively.
  write_file(images / "trip.png" / "inside", "x");
  Result<ordered_json> result = run("remove_journey_custom_image", {{"journeyId", "trip"}});
  ASSERT_FALSE(result.ok());
  // Only the fixed start of the message is compared, because the reason after it comes from the
  // failed removal.
  EXPECT_EQ(result.error().rfind("Could not remove Journey appearance: ", 0), 0u) << result.error();
  EXPECT_TRUE(fs::exists(images / "trip.png" / "inside"));
}

}  // namespace
}  // namespace quillmar
