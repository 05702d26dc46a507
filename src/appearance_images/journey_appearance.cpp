/*
 * Turns a picked image into a fixed-size PNG, stores it, and loads it back as a data URL. The path
 * functions give the place of an avatar or a Journey image and refuse symbolic links there.
 * normalized_png produces the bytes, atomic_write puts them in place, and load_stored_image checks
 * a stored file again in full before handing it out. The functions share no state. Each failure
 * carries a sentence for the user, so the order of the checks decides which sentence is shown.
 */
#include "appearance_images/journey_appearance.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <new>

#include "appearance_images/image_codec.h"
#include "appearance_images/image_resample.h"
#include "support/files.h"
#include "support/random.h"
#include "support/utf8.h"

namespace quillmar {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSourceSizeText = "Choose a PNG, JPEG, or WebP image no larger than 5 MiB.";
// Also used when decoding runs out of memory.
constexpr const char* kUndecodableText = "The selected image could not be safely decoded.";

// Looks at the entry itself, not at what it leads to. A failed lstat counts as "not a link", which
// is how folders and files that do not exist yet get through the path functions.
bool entry_is_symlink(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Lower-case ASCII only, whatever the locale.
bool letter_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The sentence for a failure of replace_file, by the step that failed.
std::string replace_failure(const Error& failure) {
  switch (failure.step) {
    case FileStep::Write:
    case FileStep::Close:
      return "Could not write local image: " + failure.text;
    case FileStep::Flush:
      return "Could not sync local image: " + failure.text;
    case FileStep::Rename:
      return "Could not publish local image: " + failure.text;
    default:
      return "Could not stage local image: " + failure.text;
  }
}

// In `inspect` and `read` the text ends with a colon and a space, because the cause is appended;
// the others are whole sentences. The tables below fill the fields by position, so a new field
// must be added at the same place in both.
struct StoredTexts {
  const char* inspect;
  const char* not_regular;
  const char* read;
  const char* invalid;
  const char* undecodable;
  const char* dimensions;
};

const StoredTexts& stored_texts(StoredImageKind kind) {
  static constexpr StoredTexts kAvatar = {
      "Could not inspect stored user avatar: ",   "Stored user avatar is not a regular app-controlled file.",
      "Could not read stored user avatar: ",      "Stored user avatar is invalid.",
      "Stored user avatar could not be decoded.", "Stored user avatar has invalid dimensions.",
  };
  static constexpr StoredTexts kJourney = {
      "Could not inspect Journey appearance: ",
      "Stored Journey appearance is not a regular app-controlled file.",
      "Could not read Journey appearance: ",
      "Stored Journey appearance is invalid.",
      "Stored Journey appearance could not be decoded.",
      "Stored Journey appearance has invalid dimensions.",
  };
  return kind == StoredImageKind::UserAvatar ? kAvatar : kJourney;
}

}  // namespace

// An accepted id becomes a file name in appearance_image_path. With no dot, slash or capital
// allowed it cannot leave the folder, and two ids cannot differ by case alone. "a-1" passes; "-a",
// "a_1" and "A1" do not.
bool is_canonical_journey_id(std::string_view id) {
  if (id.empty() || id.size() > 80) return false;
  if (!letter_or_digit(id.front()) || !letter_or_digit(id.back())) return false;
  for (char c : id) {
    if (!letter_or_digit(c) && c != '-') return false;
  }
  return true;
}

Result<fs::path> user_avatar_path(const fs::path& app_data) {
  const fs::path folder = app_data / kUserAvatarFolder;
  if (entry_is_symlink(folder)) return fail("User avatar storage must not be a symbolic link.");
  fs::path file = folder / kUserAvatarFile;
  if (entry_is_symlink(file)) return fail("Stored user avatar must not be a symbolic link.");
  return file;
}

// A link at the file itself is left for load_stored_image to refuse.
Result<fs::path> appearance_image_path(const fs::path& state_dir, std::string_view journey_id) {
  const fs::path folder = state_dir / kJourneyAppearanceFolder;
  if (entry_is_symlink(folder)) return fail("Journey appearance storage must not be a symbolic link.");
  if (!is_canonical_journey_id(journey_id)) return fail("Journey appearance requires a valid canonical Journey ID.");
  return folder / (std::string(journey_id) + ".png");
}

Result<size_t> count_stored_images(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return fail(system_text(errno));
  size_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    // The comparison is exact: "a.PNG" is not counted, nor is a file named just ".png", which has
    // no extension. Temporaries of atomic_write end in ".tmp" and so do not count either.
    if (fs::path(name).extension() != ".png") continue;
    bool regular = entry->d_type == DT_REG;
    // Some file systems do not report the type in the directory entry, so it is asked for here,
    // relative to the open folder and without following a link.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      regular = ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    }
    if (regular) ++count;
  }
  ::closedir(dir);
  return count;
}

Result<std::string> normalized_png(const fs::path& source, PixelMeter* meter) {
  struct stat st;
  if (::stat(source.c_str(), &st) != 0) return fail("Could not inspect the selected image: " + system_text(errno));
  // The sign is tested before the cast, since a negative size would turn into a huge unsigned one.
  if (!S_ISREG(st.st_mode) || st.st_size < 1 || static_cast<uint64_t>(st.st_size) > kMaxSourceImageBytes) {
    return fail(kSourceSizeText);
  }

  // The bounded reader refuses a final symbolic link; the source's links
  // are followed on purpose, so read the file they lead to.
  std::error_code ec;
  const fs::path real = fs::canonical(source, ec);
  if (ec) return fail("Could not read the selected image: " + ec.message());
  Result<std::string> bytes = read_bounded_file(real, kMaxSourceImageBytes);
  if (!bytes) {
    // The file can change between the stat above and this read, so these two kinds get the same
    // sentence as the first check.
    const ErrorKind why = bytes.failure().kind;
    if (why == ErrorKind::TooLarge || why == ErrorKind::NotRegularFile) return fail(kSourceSizeText);
    return reworded(bytes.failure(), "Could not read the selected image: " + bytes.error());
  }
  // The file may have been emptied since its size was checked.
  if (bytes->empty()) return fail(kSourceSizeText);

  // The format comes from the content; the file's extension plays no part.
  const ImageFormat format = sniff_image_format(*bytes);
  if (format == ImageFormat::Unknown) return fail("The selected file is not a supported image.");
  if (format != ImageFormat::Png && format != ImageFormat::Jpeg && format != ImageFormat::WebP) {
    return fail("Only PNG, JPEG, and WebP images are supported.");
  }

  // Declared outside the try block so that the pixels outlive it and can be released at a chosen
  // moment below.
  std::optional<PixelImage> decoded;
  try {
    Result<PixelImage> image = decode_image(*bytes, format, DecodeLimits{kDecodeMemoryLimit}, meter);
    if (!image) return fail(kUndecodableText);
    decoded.emplace(std::move(image).value());
  } catch (const std::bad_alloc&) {
    return fail(kUndecodableText);
  }
  bytes = std::string();  // the source bytes are no longer needed
  if (decoded->width == 0 || decoded->height == 0 || decoded->width > kMaxSourceSide ||
      decoded->height > kMaxSourceSide) {
    return fail("The selected image dimensions are invalid or too large.");
  }

  try {
    PixelImage square = fill_square(*decoded, kAppearanceSide, meter);
    // Frees the full-size raster, and its charge on the meter, before encoding; only the small
    // square is needed from here on.
    decoded.reset();
    bool too_large = false;
    // `too_large` is tested before the general failure so that an image over the limit gets its
    // own sentence.
    Result<std::string> png = encode_png(square, kMaxStoredImageBytes, &too_large);
    if (too_large) return fail("The normalized image exceeds the local storage limit.");
    if (!png) return reworded(png.failure(), "Could not normalize the selected image: " + png.error());
    return png;
  } catch (const std::bad_alloc&) {
    return fail("Could not normalize the selected image: out of memory");
  }
}

Status atomic_write(const fs::path& target, std::string_view bytes) {
  const fs::path parent = target.parent_path();
  if (parent.empty()) return fail("Local image storage has no parent directory.");
  Status prepared = create_folder(parent);
  if (!prepared) return reworded(prepared.failure(), "Could not prepare local image storage: " + prepared.error());

  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 would put a minus sign into the temporary's name.
  if (since_epoch.count() < 0) return fail("System clock cannot stage a local image.");
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  std::string name = target.filename().string();
  if (name.empty() || !is_valid_utf8(name)) name = "image";
  // The temporary is in the target's own folder because a rename cannot cross file systems. For
  // "avatar.png" and process 41 the name is ".avatar.png.41.", the nanoseconds, then ".tmp".
  const fs::path temporary =
      parent / ("." + name + "." + std::to_string(::getpid()) + "." + std::to_string(nanos) + ".tmp");

  ReplaceOptions options;
  options.temporary = temporary;
  options.sync_file = true;
  options.sync_folder = false;  // flushed below, reported in its own words
  options.mode = 0666;          // the default mode, narrowed by the umask
  Status replaced = replace_file(target, bytes, options);
  if (!replaced) return fail(replace_failure(replaced.failure()));
  // The rename is already done, so a failure here is reported with the new image in place.
  Status synced = fsync_folder(parent);
  if (!synced) return reworded(synced.failure(), "Could not sync local image directory: " + synced.error());
  return {};
}

std::string data_url(std::string_view png) { return "data:image/png;base64," + base64_encode(png); }

Result<std::optional<std::string>> load_stored_image(const fs::path& path, StoredImageKind kind) {
  const StoredTexts& texts = stored_texts(kind);
  struct stat st;
  // Following links, this gives null for a missing file and also for a link that leads nowhere.
  if (::stat(path.c_str(), &st) != 0) return std::optional<std::string>();
  // This second look does not follow links, so a link to a regular file is refused by the next
  // test.
  if (::lstat(path.c_str(), &st) != 0) return fail(texts.inspect + system_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(texts.not_regular);

  Result<std::string> bytes = read_bounded_file(path, kMaxStoredImageBytes);
  if (!bytes) {
    const ErrorKind why = bytes.failure().kind;
    if (why == ErrorKind::TooLarge) return fail(texts.invalid);
    if (why == ErrorKind::NotRegularFile) return fail(texts.not_regular);
    return reworded(bytes.failure(), texts.read + bytes.error());
  }
  if (sniff_image_format(*bytes) != ImageFormat::Png) return fail(texts.invalid);
  try {
    // Decoding serves only as a check: the pixels are dropped and the file's own bytes are
    // returned. No meter is charged.
    Result<PixelImage> image = decode_image(*bytes, ImageFormat::Png, DecodeLimits{kDecodeMemoryLimit}, nullptr);
    if (!image) return fail(texts.undecodable);
    if (image->width != kAppearanceSide || image->height != kAppearanceSide) return fail(texts.dimensions);
  } catch (const std::bad_alloc&) {
    return fail(texts.undecodable);
  }
  return std::optional<std::string>(data_url(*bytes));
}

}  // namespace quillmar
