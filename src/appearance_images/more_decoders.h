// The decoders behind image_codec.h for GIF (giflib), TIFF (libtiff) and
// BMP (a strict reader of our own). Each checks the declared size against
// the limits before it allocates pixels, and reports every library error
// as a failure.
#pragma once

#include <string_view>

#include "appearance_images/image_codec.h"
#include "appearance_images/pixel_image.h"
#include "support/result.h"

namespace quillmar {

Result<ImageSize> read_gif_size(std::string_view bytes);
Result<PixelImage> decode_gif(std::string_view bytes, const DecodeLimits& limits, PixelMeter* meter);

Result<ImageSize> read_tiff_size(std::string_view bytes);
Result<PixelImage> decode_tiff(std::string_view bytes, const DecodeLimits& limits, PixelMeter* meter);

Result<ImageSize> read_bmp_size(std::string_view bytes);
Result<PixelImage> decode_bmp(std::string_view bytes, const DecodeLimits& limits, PixelMeter* meter);

}  // namespace quillmar
