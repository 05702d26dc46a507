// Recognising, decoding and encoding raster images (appearance images and
// attachment thumbnails).
// Decoders treat every byte as untrusted: the decoded size is checked against
// a memory limit before any pixel buffer is allocated, and library errors
// come back as failures, never as aborts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "appearance_images/pixel_image.h"
#include "support/result.h"

namespace quillmar {

enum class ImageFormat {
  Unknown,  // no known signature
  Png,
  Jpeg,
  WebP,
  Gif,
  Bmp,
  Tiff,
  Unsupported,  // a known image format without a decoder here (ICO, QOI, ...)
};

// The format `bytes` hold, by their leading signature alone.
ImageFormat sniff_image_format(std::string_view bytes);

// The decodable format a file name's extension names (ASCII letters in any
// case), or Unknown.
ImageFormat image_format_for_extension(std::string_view file_name);

struct ImageSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

// The dimensions the header of `bytes` declares for `format`, read without
// decoding any pixels. Fails for a header that is cut short or invalid.
Result<ImageSize> read_image_size(std::string_view bytes, ImageFormat format);

struct DecodeLimits {
  // Most bytes the decoded pixels (and the decoder's own working memory,
  // where the library can bound it) may take.
  uint64_t max_decoded_bytes = 0;
  // Most pixels (width times height) of the image; 0 sets no such bound.
  uint64_t max_pixels = 0;
  // JPEG only: the decoder may scale the image down by 2, 4 or 8 while
  // both of its sides stay at least these (0 and 0: full size).
  uint32_t reduce_width = 0;
  uint32_t reduce_height = 0;
};

// Decodes `bytes` as `format`. PNG keeps its colour type and bit depth,
// palettes and transparency keys expanded to channels and depths below 8
// raised to 8; JPEG gives grey or RGB (CMYK converted); WebP gives RGB, or
// RGBA when it carries alpha, and animated WebP is refused; GIF gives the
// first frame as RGBA on its logical screen; BMP gives RGB, or RGBA when
// its masks carry alpha; TIFF gives RGBA of its first directory. Fails with
// a short description of why; nothing is allocated for pixels when the
// header already shows a limit would be passed.
Result<PixelImage> decode_image(std::string_view bytes, ImageFormat format, const DecodeLimits& limits,
                                PixelMeter* meter);

// Encodes `image` as PNG in its own colour type and bit depth. Fails with
// the library's description; when the output would pass `max_bytes`,
// encoding stops early and *too_large is set.
Result<std::string> encode_png(const PixelImage& image, uint64_t max_bytes, bool* too_large);

}  // namespace quillmar
