// GIF, TIFF and BMP decoding, the header size reads of every format and the
// pixel bound, on small images written with the libraries directly.
#include <gtest/gtest.h>

#include <string>

#include "appearance_images/image_codec.h"
#include "appearance_images/image_fixtures.h"

namespace quillmar {
namespace {

using testing::make_bmp24;
using testing::make_bmp_palette;
using testing::make_gif;
using testing::make_tiff;

// Limits wide enough for the small images here, so a refusal comes from the bytes themselves.
// Tests about a limit take a copy and overwrite the field they need.
DecodeLimits roomy() { return DecodeLimits{64u << 20, 0}; }

// The RGB(A) samples of pixel (x, y).
std::string pixel(const PixelImage& image, uint32_t x, uint32_t y) {
  // There is no range check, so x and y must lie inside the image. Rows are stepped by row_bytes()
  // and not by width times channels.
  const uint8_t* p = image.pixels.data() + image.row_bytes() * y + size_t{x} * image.channels;
  // The explicit length keeps samples of zero, which would end a C string.
  return std::string(reinterpret_cast<const char*>(p), image.channels);
}

TEST(MoreDecoders, DecodeEachFormatWithItsSizeAndColours) {
  struct Case {
    const char* name;
    std::string bytes;
    ImageFormat format;
    uint32_t width, height, channels;
    uint32_t x0, y0;  // a red pixel
    uint32_t x1, y1;  // a blue pixel
  };
  // Each pair of points lies well inside the two coloured halves: the TIFF is 50 wide and split at
  // 25, so x is 2 and 45. Both bitmaps expect red in row 0 and blue in row 5, so a decoder that
  // ignored the row order would swap the colours in one of them.
  const Case cases[] = {
      {"gif", make_gif(40, 30), ImageFormat::Gif, 40, 30, 4, 5, 2, 5, 28},
      {"interlaced gif", make_gif(40, 30, true), ImageFormat::Gif, 40, 30, 4, 5, 2, 5, 28},
      {"tiff", make_tiff(50, 20), ImageFormat::Tiff, 50, 20, 4, 2, 5, 45, 5},
      {"bmp bottom-up", make_bmp24(7, 6), ImageFormat::Bmp, 7, 6, 3, 3, 0, 3, 5},
      {"bmp top-down", make_bmp24(7, 6, true), ImageFormat::Bmp, 7, 6, 3, 3, 0, 3, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sniff_image_format(c.bytes), c.format);
    Result<ImageSize> size = read_image_size(c.bytes, c.format);
    ASSERT_TRUE(size.ok()) << size.error();
    EXPECT_EQ(size->width, c.width);
    EXPECT_EQ(size->height, c.height);
    Result<PixelImage> image = decode_image(c.bytes, c.format, roomy(), nullptr);
    ASSERT_TRUE(image.ok()) << image.error();
    EXPECT_EQ(image->width, c.width);
    EXPECT_EQ(image->height, c.height);
    // Asserted, since the samples compared below depend on the channel count.
    ASSERT_EQ(image->channels, c.channels);
    // Cutting to three samples lets RGB and RGBA images share one comparison.
    EXPECT_EQ(pixel(*image, c.x0, c.y0).substr(0, 3), std::string("\xff\x00\x00", 3));
    EXPECT_EQ(pixel(*image, c.x1, c.y1).substr(0, 3), std::string("\x00\x00\xff", 3));
    if (c.channels == 4) {
      EXPECT_EQ(uint8_t(pixel(*image, c.x0, c.y0)[3]), 255);
    }
  }
}

TEST(MoreDecoders, ReadsPaletteBitmapsOfEveryDepth) {
  for (uint32_t bits : {1u, 4u, 8u}) {
    SCOPED_TRACE(bits);
    // One bit can index only two entries; the deeper bitmaps use a short palette of four.
    const uint32_t colors = bits == 1 ? 2 : 4;
    // A width of 9 leaves the last byte of a row partly used at 1 and 4 bits. Because 9 is a
    // multiple of the three indices, each row starts again at index 0.
    const std::string bmp = make_bmp_palette(9, 3, bits, colors, {0, 1, static_cast<uint8_t>(colors - 1)});
    Result<PixelImage> image = decode_image(bmp, ImageFormat::Bmp, roomy(), nullptr);
    ASSERT_TRUE(image.ok()) << image.error();
    // Pixel 1 of row 0 takes index 1: red 10, green 20, blue 40.
    EXPECT_EQ(pixel(*image, 1, 0), std::string("\x0a\x14\x28", 3));
    EXPECT_EQ(pixel(*image, 0, 0), std::string("\x00\x00\x00", 3));
  }
}

// Each mutation of a valid 24-bit bitmap that a strict reader must refuse.
TEST(MoreDecoders, RefusesBrokenBitmaps) {
  const std::string good = make_bmp24(4, 4);
  // Overwrites bytes in place without changing the file length, so each case breaks a single
  // header field.
  auto with = [&](size_t at, std::string bytes) {
    std::string out = good;
    out.replace(at, bytes.size(), bytes);
    return out;
  };
  // 0x7fffffff in little-endian order, the largest signed 32-bit value.
  const std::string le_max("\xff\xff\xff\x7f", 4);
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Offsets follow the BMP layout of a 14-byte file header and a 40-byte info header, so pixels
  // can start at 54 at the earliest and an offset of 16 points into the header. A header size of
  // 0x29 is 41, one more than the valid 40. The strings have explicit lengths because they contain
  // zero bytes.
  const Case cases[] = {
      {"cut short", good.substr(0, good.size() - 1)},
      {"pixel offset past the end", with(10, le_max)},
      {"pixel offset inside the header", with(10, std::string("\x10\0\0\0", 4))},
      {"unknown header size", with(14, std::string("\x29\0\0\0", 4))},
      {"zero width", with(18, std::string(4, '\0'))},
      {"huge width", with(18, le_max)},
      {"zero height", with(22, std::string(4, '\0'))},
      {"two planes", with(26, std::string("\x02\0", 2))},
      {"bit depth 2", with(28, std::string("\x02\0", 2))},
      {"run-length compression", with(30, std::string("\x01\0\0\0", 4))},
      {"bit masks on 24 bits", with(30, std::string("\x03\0\0\0", 4))},
      {"header alone", good.substr(0, 30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decode_image(c.bytes, ImageFormat::Bmp, roomy(), nullptr).ok());
    // The size read must be as strict as the decoder, even when only the last pixel byte is
    // missing.
    EXPECT_FALSE(read_image_size(c.bytes, ImageFormat::Bmp).ok());
  }
  // An index past a short palette.
  const std::string outside = make_bmp_palette(4, 2, 8, 2, {0, 1, 5});
  EXPECT_FALSE(decode_image(outside, ImageFormat::Bmp, roomy(), nullptr).ok());
  // A palette that claims more entries than the depth allows.
  std::string long_palette = make_bmp_palette(4, 2, 1, 2, {0, 1});
  // Offset 46 holds the number of colours used, 32 bytes into the info header. Three is more than
  // the two entries that 1 bit can address.
  long_palette.replace(46, 4, std::string("\x03\0\0\0", 4));
  EXPECT_FALSE(decode_image(long_palette, ImageFormat::Bmp, roomy(), nullptr).ok());
}

TEST(MoreDecoders, RefusesCutGifAndTiffStreams) {
  const std::string gif = make_gif(20, 20);
  const std::string tiff = make_tiff(20, 20);
  // Three bytes end inside the 6-byte signature, 13 end right after the screen descriptor, and
  // half the file ends later in the stream.
  for (size_t keep : {size_t{3}, size_t{13}, gif.size() / 2}) {
    SCOPED_TRACE(keep);
    EXPECT_FALSE(decode_image(gif.substr(0, keep), ImageFormat::Gif, roomy(), nullptr).ok());
  }
  // Four bytes stop before the directory offset, and nine stop one byte past the 8-byte header.
  for (size_t keep : {size_t{4}, size_t{9}, tiff.size() / 2}) {
    SCOPED_TRACE(keep);
    EXPECT_FALSE(decode_image(tiff.substr(0, keep), ImageFormat::Tiff, roomy(), nullptr).ok());
  }
}

TEST(MoreDecoders, EveryDecoderKeepsThePixelBound) {
  // Writes 800 bytes, the full row buffer for a width of 100, so the same fill serves JPEG and
  // WebP.
  const testing::RowFill grey = [](uint32_t, uint8_t* row) { std::fill(row, row + 100 * 8, 0x40); };
  struct Case {
    const char* name;
    std::string bytes;
    ImageFormat format;
  };
  const Case cases[] = {
      {"png", testing::solid_png(100, 30), ImageFormat::Png},
      {"jpeg", testing::make_jpeg(100, 30, false, grey), ImageFormat::Jpeg},
      {"webp", testing::make_webp(100, 30, false, grey), ImageFormat::WebP},
      {"gif", make_gif(100, 30), ImageFormat::Gif},
      {"tiff", make_tiff(100, 30), ImageFormat::Tiff},
      {"bmp", make_bmp24(100, 30), ImageFormat::Bmp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodeLimits limits = roomy();
    // The images have 100 * 30 = 3000 pixels, so the bound is inclusive: 3000 passes and 2999
    // fails.
    limits.max_pixels = 3000;
    EXPECT_TRUE(decode_image(c.bytes, c.format, limits, nullptr).ok());
    limits.max_pixels = 2999;
    EXPECT_FALSE(decode_image(c.bytes, c.format, limits, nullptr).ok());
    // The size read takes no limits, so it still reports the dimensions of an image the decoder
    // has just refused.
    Result<ImageSize> size = read_image_size(c.bytes, c.format);
    ASSERT_TRUE(size.ok()) << size.error();
    EXPECT_EQ(size->width, 100u);
    EXPECT_EQ(size->height, 30u);
  }
}

TEST(MoreDecoders, JpegReducesOnlyWhileBothSidesStayLargeEnough) {
  const testing::RowFill grey = [](uint32_t, uint8_t* row) { std::fill(row, row + 2000 * 8, 0x40); };
  const std::string jpeg = testing::make_jpeg(2000, 1000, false, grey);
  DecodeLimits limits = roomy();
  // Halving gives 1000 by 500 and quartering 500 by 250, both still at least 256 by 128. An eighth
  // would be 250 by 125, too small on both sides, so the decoder has to stop at a quarter.
  limits.reduce_width = 256;
  limits.reduce_height = 128;
  Result<PixelImage> reduced = decode_image(jpeg, ImageFormat::Jpeg, limits, nullptr);
  ASSERT_TRUE(reduced.ok()) << reduced.error();
  EXPECT_EQ(reduced->width, 500u);  // by 4; by 8 would give 250 wide
  EXPECT_EQ(reduced->height, 250u);
}

TEST(MoreDecoders, ExtensionsNameTheDecodableFormats) {
  // Letter case in the extension does not matter, unlike in the count of stored images.
  EXPECT_EQ(image_format_for_extension("photo.PNG"), ImageFormat::Png);
  EXPECT_EQ(image_format_for_extension("a.jpeg"), ImageFormat::Jpeg);
  EXPECT_EQ(image_format_for_extension("a.Tif"), ImageFormat::Tiff);
  EXPECT_EQ(image_format_for_extension("a.gif"), ImageFormat::Gif);
  EXPECT_EQ(image_format_for_extension("a.bmp"), ImageFormat::Bmp);
  EXPECT_EQ(image_format_for_extension("a.webp"), ImageFormat::WebP);
  EXPECT_EQ(image_format_for_extension("photo.dat"), ImageFormat::Unknown);
  // Without a dot the whole name is a stem, so a file called "png" has no extension to go by.
  EXPECT_EQ(image_format_for_extension("png"), ImageFormat::Unknown);
}

}  // namespace
}  // namespace quillmar
