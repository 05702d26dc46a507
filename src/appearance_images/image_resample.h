// Scaling an image to fill a square: the image is scaled, keeping its aspect
// ratio, until it covers side x side pixels, and the overflow is cut equally
// around the centre. Resampling uses a Lanczos filter of radius 3.
//
// Only the pixels that survive the cut are ever computed: the crop window is
// fixed in scaled coordinates first, mapped back to the source rows and
// columns it depends on, and only those are resampled. The result is the same
// as scaling the whole image and then cutting it, but the working memory
// stays bounded by the source and the square, whatever the aspect ratio (a
// 16,384 x 1 source would otherwise pass through 8,388,608 x 512 pixels).
#pragma once

#include <cstdint>

#include "appearance_images/pixel_image.h"

namespace quillmar {

// The size the whole image would be scaled to so that it covers side x side:
// one of the two equals `side`, the other is at least `side`.
struct FillSize {
  uint64_t width = 0;
  uint64_t height = 0;
};
FillSize fill_size(uint32_t width, uint32_t height, uint32_t side);

// A side x side image with the channels and bit depth of `source`.
// REQUIRES: source has at least one pixel; side > 0.
PixelImage fill_square(const PixelImage& source, uint32_t side, PixelMeter* meter);

}  // namespace quillmar
