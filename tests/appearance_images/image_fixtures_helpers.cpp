/*
 * Builds test images in memory and returns them as byte strings. PNG, JPEG and WebP go through
 * their codec libraries, which take rows from the caller's fill function; the header-only PNG and
 * the tiny GIF are assembled by hand. PNG output is appended to the result through a callback,
 * while the JPEG and WebP libraries allocate buffers that are copied and then released here. WebP
 * gathers all rows first, because its simple encoding call takes a whole image.
 */
#include "appearance_images/image_fixtures.h"

#include <jpeglib.h>
#include <png.h>
#include <stdio.h>
#include <webp/encode.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace quillmar::testing {

namespace {

// Most significant byte first, as PNG stores integers: 512 becomes 00 00 02 00.
void append_be32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// Each char goes through uint8_t first, since a signed char of 0x80 or more would otherwise spread
// its sign over the higher bits. The caller must make sure that at + 3 lies inside the string.
uint32_t be32(const std::string& s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) | (uint32_t(uint8_t(s[at + 2])) << 8) |
         uint32_t(uint8_t(s[at + 3]));
}

// The CRC-32 of PNG chunks (and zlib).
uint32_t crc32_of(const std::string& bytes) {
  uint32_t crc = 0xffffffffu;
  for (unsigned char b : bytes) {
    crc ^= b;
    // Subtracting the low bit from zero gives a mask of all ones or all zeros, so the polynomial
    // is mixed in only when the bit shifted out is 1.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xffffffffu;
}

// libpng hands over the output in pieces; the I/O pointer is the string registered with
// png_set_write_fn.
void png_sink(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}
// A real function is needed, because libpng's default flush would treat the I/O pointer as a FILE.
void png_no_flush(png_structp) {}
// libpng requires that its error handler does not return, which throwing satisfies.
[[noreturn]] void png_throw(png_structp, png_const_charp message) { throw std::runtime_error(message); }

int samples_per_pixel(int color_type) {
  switch (color_type) {
    case PNG_COLOR_TYPE_GRAY:
      return 1;
    case PNG_COLOR_TYPE_PALETTE:
      return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return 2;
    case PNG_COLOR_TYPE_RGB:
      return 3;
    default:
      return 4;
  }
}

}  // namespace

// The header, palette and transparency must all be set before png_write_info, which writes them
// ahead of the image data.
std::string make_png(const PngSpec& spec, const RowFill& fill) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_throw, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, png_sink, png_no_flush);
  png_set_compression_level(png, spec.compression);
  png_set_IHDR(png, info, spec.width, spec.height, spec.bit_depth, spec.color_type,
               spec.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (spec.color_type == PNG_COLOR_TYPE_PALETTE) {
    std::vector<png_color> palette(1u << spec.bit_depth);
    for (size_t i = 0; i < palette.size(); ++i) {
      // Red climbs evenly from 0 to 255: a depth of 2 gives four entries with 0, 85, 170 and 255.
      palette[i] = png_color{static_cast<png_byte>(i * 255 / (palette.size() - 1)), 0x40, 0x20};
    }
    png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
    if (spec.transparency) {
      // One value is enough, as PNG treats palette entries beyond the end of tRNS as opaque.
      png_byte alpha[1] = {0};
      png_set_tRNS(png, info, alpha, 1, nullptr);
    }
  } else if (spec.transparency) {
    // Without a palette, tRNS names a single colour instead of a list of alphas. PNG permits it
    // for grey and RGB, not for types with their own alpha channel.
    png_color_16 key{};
    png_set_tRNS(png, info, nullptr, 0, &key);
  }
  png_write_info(png, info);
  // Adam7 takes seven passes and libpng wants every row in each, so fill must return the same row
  // whenever it is asked for the same y.
  const int passes = spec.interlaced ? png_set_interlace_handling(png) : 1;
  // Bits are rounded up to whole bytes: 9 palette pixels of 1 bit need (9 + 7) / 8 = 2 bytes.
  const size_t row_bytes = (size_t{spec.width} * samples_per_pixel(spec.color_type) * spec.bit_depth + 7) / 8;
  std::vector<uint8_t> row(std::max(row_bytes, size_t{spec.width} * 8));
  for (int pass = 0; pass < passes; ++pass) {
    for (uint32_t y = 0; y < spec.height; ++y) {
      fill(y, row.data());
      png_write_row(png, row.data());
    }
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string solid_png(uint32_t width, uint32_t height, int color_type, int bit_depth, uint8_t value) {
  PngSpec spec;
  spec.width = width;
  spec.height = height;
  spec.color_type = color_type;
  spec.bit_depth = bit_depth;
  spec.compression = 9;
  const size_t row_bytes = (size_t{width} * samples_per_pixel(color_type) * bit_depth + 7) / 8;
  // The value fills every byte, so 0x80 at 16 bits gives samples of 0x8080.
  return make_png(spec, [=](uint32_t, uint8_t* row) { std::fill(row, row + row_bytes, value); });
}

std::string make_jpeg(uint32_t width, uint32_t height, bool grey, const RowFill& fill) {
  jpeg_compress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // Starting from a null buffer makes libjpeg allocate one, which then has to be freed here.
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = grey ? 1 : 3;
  info.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
  // The defaults depend on the input colour space, so that must be set first.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 95, TRUE);
  jpeg_start_compress(&info, TRUE);
  std::vector<uint8_t> row(size_t{width} * 8);
  // jpeg_write_scanlines advances next_scanline, which is what ends this loop.
  while (info.next_scanline < height) {
    fill(info.next_scanline, row.data());
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  // Buffer and size are final only after jpeg_finish_compress.
  std::string out(reinterpret_cast<const char*>(buffer), size);
  free(buffer);
  return out;
}

std::string make_webp(uint32_t width, uint32_t height, bool alpha, const RowFill& fill) {
  const int channels = alpha ? 4 : 3;
  std::vector<uint8_t> pixels(size_t{width} * height * channels);
  std::vector<uint8_t> row(size_t{width} * 8);
  for (uint32_t y = 0; y < height; ++y) {
    fill(y, row.data());
    // Only the used part of the row is copied, so rows lie packed without gaps, as the stride
    // below states.
    std::copy_n(row.data(), size_t{width} * channels, pixels.data() + size_t{y} * width * channels);
  }
  uint8_t* output = nullptr;
  const int stride = static_cast<int>(width) * channels;
  size_t size = alpha ? WebPEncodeLosslessRGBA(pixels.data(), width, height, stride, &output)
                      : WebPEncodeLosslessRGB(pixels.data(), width, height, stride, &output);
  std::string out(reinterpret_cast<const char*>(output), size);
  WebPFree(output);
  return out;
}

std::string png_header_only(uint32_t width, uint32_t height, int color_type, int bit_depth) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  // The type goes into the chunk because the CRC covers type and data, but not the length.
  std::string chunk = "IHDR";
  append_be32(chunk, width);
  append_be32(chunk, height);
  chunk.push_back(static_cast<char>(bit_depth));
  chunk.push_back(static_cast<char>(color_type));
  // Compression, filter and interlace method, all zero.
  chunk.append(3, '\0');
  // The length counts the data alone: 4 + 4 + 1 + 1 + 3 = 13, without the type.
  append_be32(out, 13);
  out += chunk;
  append_be32(out, crc32_of(chunk));
  return out;
}

std::string tiny_gif() {
  static const unsigned char kGif[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80,
                                       0x00, 0x00, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x21, 0xf9, 0x04,
                                       0x01, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x01,
                                       0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b};
  // The explicit size keeps the zero bytes, at which a C string would end.
  return std::string(reinterpret_cast<const char*>(kGif), sizeof kGif);
}

PngHeader png_header(const std::string& png) {
  // The last byte read is at offset 25. The width starts at 16, after 8 bytes of signature, 4 of
  // length and 4 of type. For shorter input color_type stays at -1.
  if (png.size() < 26) return {};
  return PngHeader{be32(png, 16), be32(png, 20), uint8_t(png[24]), uint8_t(png[25])};
}

}  // namespace quillmar::testing
