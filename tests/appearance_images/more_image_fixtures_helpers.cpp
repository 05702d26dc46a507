// GIF (giflib), TIFF (libtiff) and BMP sources for the decoder tests,
// written without the module under test.
#include <gif_lib.h>
#include <stdlib.h>
#include <tiffio.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "appearance_images/image_fixtures.h"

namespace quillmar::testing {

namespace {

// giflib calls this for each piece of encoded output. UserData is the string given to EGifOpen, so
// pieces are appended in the order they are encoded. The return value reports how many bytes were
// taken; giflib treats a smaller number as a write error.
int gif_sink(GifFileType* gif, const GifByteType* bytes, int count) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(bytes), size_t(count));
  return count;
}

// Writes the low byte first whatever the byte order of the host, as BMP fields require: 0x1234
// becomes 34 12. Bits above the lowest 16 are dropped.
void put_le16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v));
  out.push_back(static_cast<char>(v >> 8));
}
void put_le32(std::string& out, uint32_t v) {
  put_le16(out, v & 0xffff);
  put_le16(out, v >> 16);
}

}  // namespace

// The rows above height / 2 use palette entry 1 (red) and the rest entry 3 (blue). The division
// rounds down, so a height of 5 gives 2 red rows and 3 blue ones.
std::string make_gif(uint32_t width, uint32_t height, bool interlaced) {
  std::string out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, gif_sink, &error);
  if (gif == nullptr) throw std::runtime_error("EGifOpen failed");
  // A GIF colour table holds a power of two entries, hence four although two are drawn.
  // GifMakeMapObject copies the array, and that copy is freed below once the encoder is closed.
  GifColorType colors[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  ColorMapObject* map = GifMakeMapObject(4, colors);
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, int(width), int(height), 2, 0, map);
  EGifPutImageDesc(gif, 0, 0, int(width), int(height), interlaced, nullptr);
  std::vector<GifPixelType> line(width);
  // Interlaced frames are written in pass order; the content is by row.
  std::vector<uint32_t> order;
  if (interlaced) {
    // The four passes start at rows 0, 4, 2 and 1 with steps 8, 8, 4 and 2. A height of 10 gives
    // the order 0, 8, 4, 2, 6, 1, 3, 5, 7, 9, each row once.
    for (uint32_t start : {0u, 4u, 2u, 1u}) {
      for (uint32_t y = start; y < height; y += start == 0 || start == 4 ? 8 : start == 2 ? 4 : 2) order.push_back(y);
    }
  } else {
    for (uint32_t y = 0; y < height; ++y) order.push_back(y);
  }
  for (uint32_t y : order) {
    // The colour depends on the image row y, not on how many lines were written, so both row
    // orders describe the same picture.
    for (uint32_t x = 0; x < width; ++x) line[x] = static_cast<GifPixelType>(y < height / 2 ? 1 : 3);
    EGifPutLine(gif, line.data(), int(width));
  }
  // Closing writes the GIF trailer through gif_sink, so the string is complete only after this
  // call.
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  return out;
}

// The columns left of width / 2 are red and the others blue. The image goes through a temporary
// file because TIFFOpen takes a path; mkstemp fills in the X characters of name and creates the
// file, which is then reopened by that name.
std::string make_tiff(uint32_t width, uint32_t height) {
  char name[] = "/tmp/quillmar-tiff-XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::close(fd);
  TIFF* tiff = TIFFOpen(name, "w");
  if (tiff == nullptr) throw std::runtime_error("TIFFOpen failed");
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  // Strips are compressed separately, so an image taller than 16 rows has several: 40 rows make
  // two full strips and one of 8.
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 16);
  std::vector<uint8_t> row(size_t{width} * 3);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      row[3 * x] = static_cast<uint8_t>(x < width / 2 ? 255 : 0);
      row[3 * x + 1] = 0;
      row[3 * x + 2] = static_cast<uint8_t>(x < width / 2 ? 0 : 255);
    }
    TIFFWriteScanline(tiff, row.data(), y, 0);
  }
  // The last strip and the image directory are written on close; reading the file back earlier
  // would give a truncated TIFF.
  TIFFClose(tiff);
  std::ifstream in(name, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  ::unlink(name);
  return bytes.str();
}

std::string make_bmp24(uint32_t width, uint32_t height, bool top_down) {
  // BMP rows are padded to a multiple of four bytes: a width of 5 needs 15 bytes and takes 16.
  const uint32_t row_bytes = (width * 3 + 3) / 4 * 4;
  std::string out = "BM";
  put_le32(out, 54 + row_bytes * height);
  put_le32(out, 0);
  // Pixels start after the 14-byte file header and the 40-byte info header.
  put_le32(out, 54);
  put_le32(out, 40);
  put_le32(out, width);
  // A negative height marks rows stored from the top down; a height of 2 is then written as
  // 0xfffffffe.
  put_le32(out, top_down ? uint32_t(-int32_t(height)) : height);
  put_le16(out, 1);
  put_le16(out, 24);
  put_le32(out, 0);
  put_le32(out, row_bytes * height);
  put_le32(out, 2835);
  put_le32(out, 2835);
  put_le32(out, 0);
  put_le32(out, 0);
  for (uint32_t r = 0; r < height; ++r) {
    const uint32_t y = top_down ? r : height - 1 - r;  // the image row this stored row holds
    std::string row;
    for (uint32_t x = 0; x < width; ++x) {
      // Top half red, bottom half blue; stored blue, green, red.
      const bool top = y < height / 2;
      row.push_back(static_cast<char>(top ? 0 : 255));
      row.push_back(0);
      row.push_back(static_cast<char>(top ? 255 : 0));
    }
    row.resize(row_bytes, '\0');
    out += row;
  }
  return out;
}

// The indices are read row by row from the top of the image and start again when they run out, so
// a short list makes a repeating pattern. The list must not be empty, because its size is the
// divisor of a remainder. Each index must fit in the given number of bits, or it would spill into
// the neighbouring pixel.
std::string make_bmp_palette(uint32_t width, uint32_t height, uint32_t bits, uint32_t colors,
                             const std::vector<uint8_t>& indices) {
  // Rows are padded to whole 32-bit words: 9 pixels of 4 bits are 36 bits and take 8 bytes.
  const uint32_t row_bytes = (width * bits + 31) / 32 * 4;
  const uint32_t offset = 54 + 4 * colors;
  std::string out = "BM";
  put_le32(out, offset + row_bytes * height);
  put_le32(out, 0);
  put_le32(out, offset);
  put_le32(out, 40);
  put_le32(out, width);
  put_le32(out, height);
  put_le16(out, 1);
  put_le16(out, bits);
  put_le32(out, 0);
  put_le32(out, 0);
  put_le32(out, 0);
  put_le32(out, 0);
  put_le32(out, colors);
  put_le32(out, 0);
  for (uint32_t i = 0; i < colors; ++i) {
    out.push_back(static_cast<char>(i * 40));  // blue
    out.push_back(static_cast<char>(i * 20));  // green
    out.push_back(static_cast<char>(i * 10));  // red
    out.push_back(0);
  }
  for (uint32_t r = 0; r < height; ++r) {
    std::string row(row_bytes, '\0');
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t index = indices[(size_t{height - 1 - r} * width + x) % indices.size()];
      const uint32_t bit = x * bits;
      // The leftmost pixel takes the highest bits of its byte. At 4 bits, x = 0 shifts by 4 and x
      // = 1 by 0, both in byte 0; the OR keeps the pixels already packed there.
      row[bit / 8] = static_cast<char>(uint8_t(row[bit / 8]) | index << (8 - bits - bit % 8));
    }
    out += row;
  }
  return out;
}

}  // namespace quillmar::testing
