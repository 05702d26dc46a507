// Recognising, decoding and encoding the raster formats of appearance images.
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
  Unknown,     // no known signature
  Png,
  Jpeg,
  WebP,
  Unsupported, // a known image format other than the three above (GIF, BMP, ...)
};

// The format `bytes` hold, by their leading signature alone.
ImageFormat sniff_image_format(std::string_view bytes);

struct DecodeLimits {
  // Most bytes the decoded pixels (and the decoder's own working memory,
  // where the library can bound it) may take.
  uint64_t max_decoded_bytes = 0;
};

// Decodes `bytes` as `format` (Png, Jpeg or WebP). PNG keeps its colour type
// and bit depth, palettes and transparency keys expanded to channels and
// depths below 8 raised to 8; JPEG gives grey or RGB (CMYK converted); WebP
// gives RGB, or RGBA when it carries alpha. Animated WebP is refused. Fails
// with a short description of why; nothing is allocated for pixels when the
// header already shows the limit would be passed.
Result<PixelImage> decode_image(std::string_view bytes, ImageFormat format, const DecodeLimits& limits,
                                PixelMeter* meter);

// Encodes `image` as PNG in its own colour type and bit depth. Fails with
// the library's description; when the output would pass `max_bytes`,
// encoding stops early and *too_large is set.
Result<std::string> encode_png(const PixelImage& image, uint64_t max_bytes, bool* too_large);

}  // namespace quillmar
