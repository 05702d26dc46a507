// Files dropped on the window or chosen in the picker, as attachment records
// for the Composer: resolved, checked, named by a stable identifier and, for
// images, given a small PNG preview. Nothing is copied or stored.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/desktop.h"
#include "support/result.h"

namespace quillmar {

inline constexpr size_t kMaxAttachmentFiles = 32;
inline constexpr uint64_t kMaxThumbnailSourceBytes = 52428800;
inline constexpr uint64_t kMaxThumbnailPixels = 20000000;
inline constexpr uint32_t kThumbnailSide = 256;

// The FileAttachmentResponse for `paths`, in component order; the first
// unfit path fails the whole call with its sentence.
Result<nlohmann::ordered_json> inspect_file_attachments_at(std::string_view journey_id,
                                                           const std::vector<std::filesystem::path>& paths);

// The FileAttachmentThumbnailTransport of the regular file at the canonical
// path `file` of `size_bytes`, or none when it is too large or does not
// decode as an image. The header checks and the decoding read one and the
// same copy of the file.
std::optional<nlohmann::ordered_json> attachment_thumbnail(const std::filesystem::path& file, uint64_t size_bytes);

// "file-" and the first 24 hexadecimal digits of SHA-256 over the Journey id,
// one zero byte and the path text.
std::string file_attachment_id(std::string_view journey_id, std::string_view absolute_path);

// The picker of `choose_file_attachments`: several files, no filter.
PickerRequest file_attachment_picker();

}  // namespace quillmar
