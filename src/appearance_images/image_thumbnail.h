// Fitting an image into a square for a preview: the aspect ratio is kept and
// the longer side becomes the square's side, so small images are enlarged.
#pragma once

#include <cstdint>

#include "appearance_images/pixel_image.h"

namespace quillmar {

struct FitSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

// Each side times min(side / width, side / height), rounded to the nearest
// whole number (halves away from zero) and at least 1.
// REQUIRES: width, height and side > 0.
FitSize fit_size(uint32_t width, uint32_t height, uint32_t side);

// An 8-bit image of `size` with the channels of `source`: each pixel is the
// mean of the source area it covers (the nearest source pixel when it covers
// less than one). Works row by row: memory beyond the result is one row of
// sums. REQUIRES: source has at least one pixel; size has no zero side.
PixelImage scale_to_size(const PixelImage& source, FitSize size, PixelMeter* meter);

}  // namespace quillmar
