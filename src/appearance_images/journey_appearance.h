// Appearance images: the user avatar ("user-avatar/avatar.png" in the
// application-data folder) and one image per Journey ("journey-appearance/
// <journeyId>.png" in the per-home state folder). Both are 512 x 512 PNG
// files of at most 2 MiB that this module produces itself from a picked PNG,
// JPEG or WebP source, and hands out as data URLs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "appearance_images/pixel_image.h"
#include "support/result.h"

namespace quillmar {

inline constexpr uint32_t kAppearanceSide = 512;
inline constexpr uint64_t kMaxStoredImageBytes = 2'097'152;
inline constexpr uint64_t kMaxSourceImageBytes = 5'242'880;
inline constexpr uint32_t kMaxSourceSide = 16'384;
inline constexpr uint64_t kDecodeMemoryLimit = 536'870'912;
inline constexpr size_t kMaxJourneyImages = 32;

inline constexpr const char* kUserAvatarFolder = "user-avatar";
inline constexpr const char* kUserAvatarFile = "avatar.png";
inline constexpr const char* kJourneyAppearanceFolder = "journey-appearance";

// 1 to 80 bytes of "a"-"z", "0"-"9" and "-", starting and ending with a
// letter or digit.
bool is_canonical_journey_id(std::string_view id);

// <app_data>/user-avatar/avatar.png. Neither the folder nor the file may be a
// symbolic link; absent entries pass.
Result<std::filesystem::path> user_avatar_path(const std::filesystem::path& app_data);

// <state_dir>/journey-appearance/<journeyId>.png. The folder may not be a
// symbolic link (checked first) and the id must be canonical. The file
// itself is not inspected.
Result<std::filesystem::path> appearance_image_path(const std::filesystem::path& state_dir,
                                                    std::string_view journey_id);

// The number of regular files (not following links) whose extension is
// exactly "png" in `folder`; unreadable entries are skipped.
Result<size_t> count_stored_images(const std::filesystem::path& folder);

// Reads the source at `source` (following links), decodes it and scales it
// to fill 512 x 512; the PNG bytes, or one user sentence. When `meter` is
// given it is charged with every pixel buffer the operation holds.
Result<std::string> normalized_png(const std::filesystem::path& source, PixelMeter* meter = nullptr);

// Durably replaces `target` by `bytes`: a hidden temporary sibling written
// and flushed, renamed over the target, the folder flushed. The target is
// only ever replaced by the rename; on failure the temporary is removed.
Status atomic_write(const std::filesystem::path& target, std::string_view bytes);

// "data:image/png;base64," and the Base64 of `png` exactly as given.
std::string data_url(std::string_view png);

// Which stored image a load reads, for its texts.
enum class StoredImageKind { UserAvatar, JourneyImage };

// Loads the stored image at `path`: its data URL, or null when nothing can
// be inspected there (following links). Refuses anything that is not a
// regular file, larger than 2 MiB, not PNG or not 512 x 512.
Result<std::optional<std::string>> load_stored_image(const std::filesystem::path& path, StoredImageKind kind);

}  // namespace quillmar
