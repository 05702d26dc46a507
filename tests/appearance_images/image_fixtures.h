// Source images for the appearance tests, written with the codec libraries
// directly (not with the module under test), row by row so that very wide
// or very large images never sit whole in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace quillmar::testing {

// Fills one row of raw samples (16-bit samples big-endian, as PNG stores
// them; palette images one index byte per pixel). The row buffer always
// holds at least width * 8 bytes, so a fill may write that many.
using RowFill = std::function<void(uint32_t y, uint8_t* row)>;

struct PngSpec {
  uint32_t width = 1;
  uint32_t height = 1;
  int color_type = 2;  // PNG_COLOR_TYPE_RGB
  int bit_depth = 8;
  bool interlaced = false;
  bool transparency = false;  // a tRNS chunk (palette: entry 0 clear)
  int compression = 6;
};

std::string make_png(const PngSpec& spec, const RowFill& fill);
// A PNG of one colour per channel value `value` (every sample byte).
std::string solid_png(uint32_t width, uint32_t height, int color_type = 2, int bit_depth = 8, uint8_t value = 0x80);

// A baseline JPEG, grey (1 component) or RGB.
std::string make_jpeg(uint32_t width, uint32_t height, bool grey, const RowFill& fill);
// A lossless WebP of RGB or RGBA rows.
std::string make_webp(uint32_t width, uint32_t height, bool alpha, const RowFill& fill);

// Only the signature and an IHDR chunk (with a correct CRC) claiming these
// dimensions: no image data follows.
std::string png_header_only(uint32_t width, uint32_t height, int color_type, int bit_depth);

// A small valid GIF.
std::string tiny_gif();

struct PngHeader {
  uint32_t width = 0;
  uint32_t height = 0;
  int bit_depth = 0;
  int color_type = -1;
};
// The IHDR fields of PNG bytes (all zero when too short).
PngHeader png_header(const std::string& png);

}  // namespace quillmar::testing
