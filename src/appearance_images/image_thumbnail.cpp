/*
 * Scales an image to a given size by averaging the block of source pixels that each output pixel
 * covers, with 8-bit output whatever the input depth. fit_size works out a size that keeps the
 * aspect ratio, and scale_to_size takes such a size and does the averaging. Both axes use span to
 * split the source into blocks.
 */
#include "appearance_images/image_thumbnail.h"

#include <algorithm>
#include <vector>

namespace quillmar {

namespace {

// side * other / longer, rounded half away from zero, at least 1.
uint32_t scaled_side(uint32_t other, uint32_t longer, uint32_t side) {
  // For 4000 x 3 and side 100 the short side is (600 + 4000) / 8000 = 0, which the max below
  // raises to 1.
  const uint64_t twice = 2 * uint64_t{other} * side + longer;
  return static_cast<uint32_t>(std::max<uint64_t>(1, twice / (2 * uint64_t{longer})));
}

struct Span {
  uint64_t first = 0;
  uint64_t end = 0;
};

// The source positions [first, end) that output position `k` of `count`
// covers on an axis of `length`; never empty.
Span span(uint64_t k, uint64_t count, uint64_t length) {
  // Ten positions over 4 outputs give [0,2), [2,5), [5,7) and [7,10), without gaps or overlap.
  Span s{k * length / count, (k + 1) * length / count};
  // Happens when enlarging: 2 positions over 4 outputs would give [0,0) first, which becomes
  // [0,1). `first` is below `length`, so the end stays inside the axis.
  if (s.end <= s.first) s.end = s.first + 1;
  return s;
}

}  // namespace

FitSize fit_size(uint32_t width, uint32_t height, uint32_t side) {
  if (width >= height) return {side, scaled_side(height, width, side)};
  return {scaled_side(width, height, side), side};
}

PixelImage scale_to_size(const PixelImage& source, FitSize size, PixelMeter* meter) {
  const uint32_t channels = source.channels;
  const bool wide = source.bit_depth == 16;
  PixelImage out;
  out.width = size.width;
  out.height = size.height;
  out.channels = channels;
  out.bit_depth = 8;
  out.pixels = PixelBuffer(out.row_bytes() * out.height, meter);

  std::vector<Span> columns(size.width);
  for (uint32_t x = 0; x < size.width; ++x) columns[x] = span(x, size.width, source.width);
  // One running total per output sample of the current row, reset for each row.
  std::vector<uint64_t> sums(size_t{size.width} * channels);
  const size_t source_row = source.row_bytes();

  for (uint32_t y = 0; y < size.height; ++y) {
    const Span rows = span(y, size.height, source.height);
    std::fill(sums.begin(), sums.end(), 0);
    for (uint64_t sy = rows.first; sy < rows.end; ++sy) {
      const uint8_t* row = source.pixels.data() + source_row * sy;
      for (uint32_t x = 0; x < size.width; ++x) {
        uint64_t* sum = &sums[size_t{x} * channels];
        for (uint64_t sx = columns[x].first; sx < columns[x].end; ++sx) {
          if (wide) {
            const auto* px = reinterpret_cast<const uint16_t*>(row) + sx * channels;
            // Keeps the high byte of a 16-bit sample, so 0x1234 adds 0x12.
            for (uint32_t c = 0; c < channels; ++c) sum[c] += px[c] >> 8;
          } else {
            const uint8_t* px = row + sx * channels;
            for (uint32_t c = 0; c < channels; ++c) sum[c] += px[c];
          }
        }
      }
    }
    uint8_t* target = out.pixels.data() + out.row_bytes() * y;
    for (uint32_t x = 0; x < size.width; ++x) {
      const uint64_t count = (columns[x].end - columns[x].first) * (rows.end - rows.first);
      for (uint32_t c = 0; c < channels; ++c) {
        // Half the count rounds to nearest: a sum of 10 over 4 pixels gives 12 / 4 = 3. span is
        // never empty, so the count is not zero.
        target[size_t{x} * channels + c] = static_cast<uint8_t>((sums[size_t{x} * channels + c] + count / 2) / count);
      }
    }
  }
  return out;
}

}  // namespace quillmar
