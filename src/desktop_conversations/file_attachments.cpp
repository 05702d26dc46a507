/*
 * Turns absolute paths into one JSON response in two passes: the first resolves every path, sorts
 * the results and refuses duplicates, the second inspects each file and builds its record. A path
 * that fails either pass discards the whole response, so a caller gets records for all its files
 * or an error. A preview that cannot be made fails nothing: it only changes the record's kind. No
 * state is kept between calls.
 */
#include "desktop_conversations/file_attachments.h"

#include <sys/stat.h>

#include <algorithm>
#include <new>
#include <string>

#include "appearance_images/image_codec.h"
#include "appearance_images/image_thumbnail.h"
#include "support/files.h"
#include "support/hash.h"
#include "support/random.h"
#include "support/time.h"
#include "support/unicode.h"
#include "support/utf8.h"

namespace quillmar {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Marks the response and each attachment record; the thumbnail object carries its own version,
// "0.1.0".
constexpr const char* kSchemaVersion = "0.2.0";
// A PNG of 256 x 256 RGBA takes about 256 KiB raw; this leaves room for the
// encoder's worst case.
constexpr uint64_t kMaxThumbnailPngBytes = 4 * 1024 * 1024;
// 16-bit RGBA at the pixel bound.
constexpr uint64_t kMaxDecodedBytes = kMaxThumbnailPixels * 8;

ordered_json empty_response() {
  return ordered_json{
      {"schemaVersion", kSchemaVersion}, {"maxFiles", kMaxAttachmentFiles}, {"attachments", ordered_json::array()}};
}

// The given size only spares a pointless read. The read is bounded again, since the file may have
// grown after the caller measured it.
std::optional<ordered_json> thumbnail_of(const fs::path& file, uint64_t size_bytes) {
  if (size_bytes > kMaxThumbnailSourceBytes) return std::nullopt;
  // One open: the size, the header and the pixels all come from these bytes.
  Result<std::string> bytes = read_bounded_file(file, kMaxThumbnailSourceBytes);
  if (!bytes) return std::nullopt;
  // Content decides before the name, so a PNG saved as "photo.jpg" is decoded as a PNG; the
  // extension counts only when the bytes are not recognised.
  ImageFormat format = sniff_image_format(*bytes);
  if (format == ImageFormat::Unknown) format = image_format_for_extension(file.filename().native());
  Result<ImageSize> size = read_image_size(*bytes, format);
  // Checked from the header, before any pixels are decoded. 5000 x 4000 is exactly the bound and
  // passes. The product needs 64 bits: in 32 bits, 65536 x 65536 would wrap to 0 and pass.
  if (!size || uint64_t{size->width} * size->height > kMaxThumbnailPixels) return std::nullopt;

  const FitSize fit = fit_size(size->width, size->height, kThumbnailSide);
  DecodeLimits limits;
  limits.max_decoded_bytes = kMaxDecodedBytes;
  limits.max_pixels = kMaxThumbnailPixels;
  limits.reduce_width = fit.width;
  limits.reduce_height = fit.height;
  Result<PixelImage> image = decode_image(*bytes, format, limits, nullptr);
  if (!image || image->width == 0 || image->height == 0) return std::nullopt;
  // Up to 50 MiB is let go before scaling and encoding need memory of their own.
  bytes = std::string();  // the source is no longer needed

  PixelImage scaled = scale_to_size(*image, fit, nullptr);
  bool too_large = false;
  Result<std::string> png = encode_png(scaled, kMaxThumbnailPngBytes, &too_large);
  if (!png) return std::nullopt;
  return ordered_json{{"schemaVersion", "0.1.0"},
                      {"mediaType", "image/png"},
                      {"dataUrl", "data:image/png;base64," + base64_encode(*png)},
                      {"width", scaled.width},
                      {"height", scaled.height}};
}

}  // namespace

// Running out of memory on a large image costs the preview, not the attachment. Other exceptions
// still reach the caller.
std::optional<ordered_json> attachment_thumbnail(const fs::path& file, uint64_t size_bytes) {
  try {
    return thumbnail_of(file, size_bytes);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::string file_attachment_id(std::string_view journey_id, std::string_view absolute_path) {
  std::string input;
  input.reserve(journey_id.size() + 1 + absolute_path.size());
  input.append(journey_id);
  // The zero byte keeps the two parts apart: without it "ab" + "c" and "a" + "bc" would hash
  // alike. inspect_file_attachments_at refuses zero bytes in both parts.
  input.push_back('\0');
  input.append(absolute_path);
  return "file-" + sha256_hex(input).substr(0, 24);
}

Result<ordered_json> inspect_file_attachments_at(std::string_view journey_id, const std::vector<fs::path>& paths) {
  if (is_blank(journey_id) || journey_id.find('\0') != std::string_view::npos) {
    return fail("Journey id is required for file attachment selection.");
  }
  if (paths.size() > kMaxAttachmentFiles) {
    return fail("Attach no more than " + std::to_string(kMaxAttachmentFiles) + " files to one message.");
  }
  // Taken once, so all records of one selection carry the same time.
  const std::string selected_at = format_rfc3339_millis(now_utc());

  std::vector<fs::path> resolved;
  resolved.reserve(paths.size());
  for (const fs::path& path : paths) {
    if (!path.is_absolute()) return fail("Dropped file paths must be absolute.");
    // The system would read such a path only up to its zero byte.
    if (path.native().find('\0') != std::string::npos) return fail("Could not resolve a selected file.");
    std::error_code ec;
    // Needs the file to exist and resolves links, so a link and its target become equal paths and
    // are caught as duplicates below.
    fs::path canonical = fs::canonical(path, ec);
    if (ec) return fail("Could not resolve a selected file.");
    resolved.push_back(std::move(canonical));
  }
  // path::compare goes component by component: "/a/c" before "/a-b".
  std::stable_sort(resolved.begin(), resolved.end(),
                   [](const fs::path& a, const fs::path& b) { return a.compare(b) < 0; });
  // std::unique compares neighbours only, so it depends on the sort above.
  auto last = std::unique(resolved.begin(), resolved.end(),
                          [](const fs::path& a, const fs::path& b) { return a.compare(b) == 0; });
  if (last != resolved.end()) return fail("Selected file paths must be unique.");

  ordered_json response = empty_response();
  for (const fs::path& path : resolved) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return fail("Could not inspect a selected file.");
    if (!S_ISREG(st.st_mode)) return fail("Only regular files can be attached.");
    // The identifier is hashed from this converted text, not from the raw path bytes, so it can be
    // recomputed from the record's absolutePath.
    const std::string absolute = lossy_utf8(path.native());
    if (absolute.find('\0') != std::string::npos) return fail("Selected file path is invalid.");
    const std::string name = lossy_utf8(path.filename().native());
    if (name.empty()) return fail("Selected file has no display name.");
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    std::optional<ordered_json> thumbnail = attachment_thumbnail(path, size);

    // The kind follows from the preview, not from the extension: an image over the size bound is
    // recorded as "file".
    ordered_json attachment{{"schemaVersion", kSchemaVersion},
                            {"attachmentId", file_attachment_id(journey_id, absolute)},
                            {"journeyId", std::string(journey_id)},
                            {"absolutePath", absolute},
                            {"displayName", name},
                            {"sizeBytes", size},
                            {"selectedAt", selected_at},
                            {"kind", thumbnail ? "image" : "file"}};
    if (thumbnail) attachment["thumbnail"] = std::move(*thumbnail);
    response["attachments"].push_back(std::move(attachment));
  }
  return response;
}

// No count limit is set here; inspect_file_attachments_at refuses more than 32 paths.
PickerRequest file_attachment_picker() {
  PickerRequest request;
  request.title = "Anexar arquivos";
  request.folders = false;
  request.multiple = true;
  return request;
}

}  // namespace quillmar
