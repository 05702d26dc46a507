// One input is one image file of any format the signature names (PNG, JPEG,
// WebP, GIF, BMP, TIFF). The header's size read and the decode must agree,
// the decode must stay inside its limits, and the PNG it encodes to must
// decode to the same pixels.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "appearance_images/image_codec.h"
#include "fuzz_support.h"

using quillmar::fuzz::require;

namespace {

constexpr uint64_t kMaxDecodedBytes = 16ull * 1024 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const quillmar::ImageFormat format = quillmar::sniff_image_format(bytes);
  if (format == quillmar::ImageFormat::Unknown || format == quillmar::ImageFormat::Unsupported) return 0;
  quillmar::Result<quillmar::ImageSize> header = quillmar::read_image_size(bytes, format);

  quillmar::PixelMeter meter;
  quillmar::DecodeLimits limits;
  limits.max_decoded_bytes = kMaxDecodedBytes;
  limits.max_pixels = 4ull * 1024 * 1024;
  quillmar::Result<quillmar::PixelImage> image = quillmar::decode_image(bytes, format, limits, &meter);
  require(meter.peak() <= kMaxDecodedBytes);
  if (!image) return 0;
  require(header.ok());
  require(image->width == header->width && image->height == header->height);
  require(image->channels >= 1 && image->channels <= 4);
  require(image->bit_depth == 8 || image->bit_depth == 16);
  require(image->pixels.size() == image->row_bytes() * image->height);

  bool too_large = false;
  quillmar::Result<std::string> png = quillmar::encode_png(*image, kMaxDecodedBytes * 2, &too_large);
  if (!png) return 0;
  quillmar::Result<quillmar::PixelImage> back =
      quillmar::decode_image(*png, quillmar::ImageFormat::Png, limits, nullptr);
  require(back.ok());
  require(back->width == image->width && back->height == image->height && back->channels == image->channels &&
          back->bit_depth == image->bit_depth);
  require(std::memcmp(back->pixels.data(), image->pixels.data(), image->pixels.size()) == 0);
  return 0;
}
