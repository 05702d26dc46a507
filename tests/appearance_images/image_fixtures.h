// Source images for the appearance tests, written with the codec libraries
// directly (not with the module under test), row by row so that very wide
// or very large images never sit whole in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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

// A GIF of one frame: the top half colour 1 (red), the bottom half colour 3
// (blue) of a four-colour table.
std::string make_gif(uint32_t width, uint32_t height, bool interlaced = false);
// An LZW-compressed RGB TIFF: the left half red, the right half blue.
std::string make_tiff(uint32_t width, uint32_t height);
// A 24-bit BMP with a 40-byte header: the top half red, the bottom half blue.
std::string make_bmp24(uint32_t width, uint32_t height, bool top_down = false);
// A palette BMP of 1, 4 or 8 bits with `colors` entries (entry i is red
// 10i, green 20i, blue 40i), rows bottom-up, pixel (x, y) taking
// indices[(y * width + x) % size].
std::string make_bmp_palette(uint32_t width, uint32_t height, uint32_t bits, uint32_t colors,
                             const std::vector<uint8_t>& indices);

struct PngHeader {
  uint32_t width = 0;
  uint32_t height = 0;
  int bit_depth = 0;
  int color_type = -1;
};
// The IHDR fields of PNG bytes (all zero when too short).
PngHeader png_header(const std::string& png);

}  // namespace quillmar::testing
