/*
 * Loads, imports and removes the avatar and the Journey images, all through the same few helpers.
 * An import runs from the file picker through normalisation to an atomic write, and answers with a
 * data URL made from the very bytes it wrote. A JSON null is a normal answer, for no image, a
 * cancelled picker or a finished removal; failures travel as Result errors.
 */
#include "appearance_images/appearance_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "appearance_images/journey_appearance.h"
#include "home_state/home_state.h"

namespace quillmar {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr const char* kResolveText = "Could not resolve app data directory: ";

// Opens a one-file picker and waits for its answer; nothing when cancelled.
// The desktop may answer at once or later from another thread.
std::optional<fs::path> pick_one_file(Desktop& desktop, const char* title, const char* filter_name) {
  struct Answer {
    std::promise<std::vector<fs::path>> paths;
    std::atomic<bool> given{false};
  };
  // The callback and this frame share the state, so it stays alive for whichever of the two
  // finishes last.
  auto answer = std::make_shared<Answer>();
  std::future<std::vector<fs::path>> chosen = answer->paths.get_future();
  PickerRequest request;
  request.title = title;
  request.folders = false;
  request.multiple = false;
  request.filters = {PickerFilter{filter_name, {"png", "jpg", "jpeg", "webp"}}};
  desktop.pick(request, [answer](std::vector<fs::path> paths) {
    // Just the first answer gets through: a second set_value on the same promise would throw.
    if (!answer->given.exchange(true)) answer->paths.set_value(std::move(paths));
  });
  // Blocks until the callback has run, so the desktop has to answer a cancelled picker too, with
  // an empty list.
  std::vector<fs::path> paths = chosen.get();
  if (paths.empty()) return std::nullopt;
  return paths.front();
}

Result<fs::path> app_data_folder(const FolderResolver& app_data) {
  Result<fs::path> folder = app_data();
  if (!folder) return reworded(folder.failure(), kResolveText + folder.error());
  return folder;
}

Result<fs::path> state_folder(BoundHome& home) {
  const Result<fs::path>& folder = home.state_dir();
  if (!folder) return reworded(folder.failure(), kResolveText + folder.error());
  return folder;
}

Result<fs::path> avatar_file(const FolderResolver& resolver) {
  Result<fs::path> app_data = app_data_folder(resolver);
  if (!app_data) return app_data.failure();
  return user_avatar_path(*app_data);
}

Result<fs::path> journey_image_file(BoundHome& home, const std::string& journey_id) {
  Result<fs::path> state = state_folder(home);
  if (!state) return state.failure();
  return appearance_image_path(*state, journey_id);
}

// Keeps three outcomes apart: a failure passes on, an empty optional becomes null, and a URL
// becomes a JSON string.
Result<ordered_json> loaded(Result<std::optional<std::string>> url) {
  if (!url) return url.failure();
  if (!*url) return ordered_json(nullptr);
  return ordered_json(std::move(**url));
}

// Removes `path`; a missing file is already removed.
Result<ordered_json> removed(const fs::path& path, const char* failure) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(failure + system_text(errno));
  return ordered_json(nullptr);
}

// Normalises `source` and publishes it at `target`; the data URL.
Result<ordered_json> publish(const fs::path& source, const fs::path& target) {
  // The source is decoded in full before `target` is touched, so an unusable file leaves the
  // previous image in place.
  Result<std::string> png = normalized_png(source);
  if (!png) return png.failure();
  Status written = atomic_write(target, *png);
  if (!written) return written.failure();
  return ordered_json(data_url(*png));
}

}  // namespace

Result<ordered_json> load_user_avatar(const FolderResolver& resolver) {
  Result<fs::path> path = avatar_file(resolver);
  if (!path) return path.failure();
  return loaded(load_stored_image(*path, StoredImageKind::UserAvatar));
}

Result<ordered_json> import_user_avatar(Desktop& desktop, const FolderResolver& resolver) {
  std::optional<fs::path> source = pick_one_file(desktop, "Choose user avatar", "Avatar images");
  // Cancelling returns before the folder is resolved, so it answers null even where that lookup
  // would fail.
  if (!source) return ordered_json(nullptr);
  Result<fs::path> app_data = app_data_folder(resolver);
  if (!app_data) return app_data.failure();
  struct stat st;
  // lstat looks at the chosen name itself; stat would follow a link and the test below could not
  // see it.
  if (::lstat(source->c_str(), &st) != 0) {
    return fail("Could not inspect the selected avatar: " + system_text(errno));
  }
  if (S_ISLNK(st.st_mode)) return fail("Choose an avatar source that is not a symbolic link.");

  Result<std::string> png = normalized_png(*source);
  if (!png) return png.failure();
  Result<fs::path> target = user_avatar_path(*app_data);
  if (!target) return target.failure();
  Status written = atomic_write(*target, *png);
  if (!written) return written.failure();
  return ordered_json(data_url(*png));
}

Result<ordered_json> remove_user_avatar(const FolderResolver& resolver) {
  Result<fs::path> path = avatar_file(resolver);
  if (!path) return path.failure();
  return removed(*path, "Could not remove user avatar: ");
}

Result<ordered_json> load_journey_custom_image(BoundHome& home, const std::string& journey_id) {
  Result<fs::path> path = journey_image_file(home, journey_id);
  if (!path) return path.failure();
  return loaded(load_stored_image(*path, StoredImageKind::JourneyImage));
}

Result<ordered_json> import_journey_custom_image(Desktop& desktop, BoundHome& home, const std::string& journey_id) {
  // Checked before the picker opens, so nobody chooses a file for an ID that is then refused.
  if (!is_canonical_journey_id(journey_id)) return fail("Journey appearance requires a valid canonical Journey ID.");
  std::optional<fs::path> source = pick_one_file(desktop, "Choose Journey image", "Journey images");
  if (!source) return ordered_json(nullptr);
  Result<fs::path> target = journey_image_file(home, journey_id);
  if (!target) return target.failure();

  // A Journey without an image takes a new place, of which there are 32.
  struct stat st;
  const fs::path folder = target->parent_path();
  // Counting is needed just when this Journey has no image yet and the folder exists. With 32
  // images stored, replacing one of them goes ahead while a new one is refused; with 31 a new one
  // still fits. A missing folder holds nothing to count.
  if (::stat(target->c_str(), &st) != 0 && ::lstat(folder.c_str(), &st) == 0) {
    // The count and the later write are separate steps, so the limit relies on the caller holding
    // SERIAL across both.
    Result<size_t> stored = count_stored_images(folder);
    if (!stored) return reworded(stored.failure(), "Could not inspect Journey appearance storage: " + stored.error());
    if (*stored >= kMaxJourneyImages) return fail("At most 32 Journeys can use custom images on this device.");
  }
  return publish(*source, *target);
}

Result<ordered_json> remove_journey_custom_image(BoundHome& home, const std::string& journey_id) {
  Result<fs::path> path = journey_image_file(home, journey_id);
  if (!path) return path.failure();
  return removed(*path, "Could not remove Journey appearance: ");
}

}  // namespace quillmar
