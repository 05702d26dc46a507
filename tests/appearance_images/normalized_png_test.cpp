/*
 * Checks how normalized_png turns an image file into a 512 x 512 PNG, and which sources it
 * refuses. Image bytes are built in memory, written by the fixture into a temporary folder and
 * handed over as a path, so size, file type and content checks all run as they would on a user's
 * file. Refusals are compared by their exact message, while accepted results are decoded again or
 * have their PNG header read. A PixelMeter passed along shows how much pixel memory a call used,
 * which is how the tests tell an early refusal from a late one. The scaling arithmetic is also
 * tested alone through fill_size.
 */
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "appearance_images/image_codec.h"
#include "appearance_images/image_fixtures.h"
#include "appearance_images/image_resample.h"
#include "appearance_images/journey_appearance.h"
#include "common/temp_folder.h"
#include "gtest/gtest.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using testing::make_jpeg;
using testing::make_png;
using testing::make_webp;
using testing::PngSpec;
using testing::solid_png;

// These are the colour type codes of the PNG format, so they serve both for building sources and
// for comparing with the header of a result.
constexpr int kGrey = 0, kRgb = 2, kPalette = 3, kGreyAlpha = 4, kRgba = 6;

// The messages are matched in full, so a change of wording in the code under test must be repeated
// here.
constexpr const char* kSizeText = "Choose a PNG, JPEG, or WebP image no larger than 5 MiB.";
constexpr const char* kUndecodable = "The selected image could not be safely decoded.";
constexpr const char* kDimensions = "The selected image dimensions are invalid or too large.";

class NormalizedPng : public ::testing::Test {
 protected:
  // A name used before is overwritten, which lets a loop send many sources through one file name.
  fs::path put(const std::string& name, const std::string& bytes) {
    fs::path path = temp / name;
    testing::write_file(path, bytes);
    return path;
  }
  // The default name ends in .png whatever the bytes are; the tests rely on the format being found
  // from the content.
  Result<std::string> normalize(const std::string& bytes, const std::string& name = "source.png",
                                PixelMeter* meter = nullptr) {
    return normalized_png(put(name, bytes), meter);
  }
  // A failed decode is recorded with EXPECT because ASSERT cannot be used in a function that
  // returns a value. The caller then gets an empty image, so sizes should be asserted before
  // pixels are read.
  static PixelImage decoded(const std::string& png) {
    Result<PixelImage> image = decode_image(png, ImageFormat::Png, DecodeLimits{kDecodeMemoryLimit}, nullptr);
    EXPECT_TRUE(image.ok()) << image.error();
    return image.ok() ? std::move(image).value() : PixelImage{};
  }

  testing::TempFolder temp;
};

// 8-bit grey rows from a function of the column.
testing::RowFill grey_columns(uint32_t width, uint8_t (*shade)(uint32_t x, uint32_t width)) {
  // The closure captures by value because it is called after this function has returned. It
  // ignores the row number, so all rows are alike.
  return [=](uint32_t, uint8_t* row) {
    for (uint32_t x = 0; x < width; ++x) row[x] = shade(x, width);
  };
}

TEST_F(NormalizedPng, SourceSizeIsBoundedAtFiveMebibytes) {
  const std::string image = solid_png(64, 64);
  // Zero bytes after the end of the PNG bring the file to exactly the limit. Accepting it also
  // shows that trailing bytes do not spoil the decode.
  const std::string exact = image + std::string(kMaxSourceImageBytes - image.size(), '\0');
  ASSERT_EQ(exact.size(), 5'242'880u);

  Result<std::string> accepted = normalize(exact);
  EXPECT_TRUE(accepted.ok()) << accepted.error();

  struct Case {
    const char* label;
    std::string bytes;
  } refused[] = {{"one byte more", exact + '\0'}, {"empty", ""}};
  for (const Case& c : refused) {
    Result<std::string> result = normalize(c.bytes);
    ASSERT_FALSE(result.ok()) << c.label;
    EXPECT_EQ(result.error(), kSizeText) << c.label;
  }
}

TEST_F(NormalizedPng, SourcesThatAreNotRegularFilesAreRefusedUnopened) {
  fs::create_directory(temp / "folder.png");
  // Opening a FIFO for reading waits until a writer appears, and there is none here. Code that
  // opened the source before checking its type would hang this test.
  ASSERT_EQ(::mkfifo((temp / "fifo.png").c_str(), 0600), 0);
  for (const char* name : {"folder.png", "fifo.png"}) {
    Result<std::string> result = normalized_png(temp / name);
    ASSERT_FALSE(result.ok()) << name;
    EXPECT_EQ(result.error(), kSizeText) << name;
  }
  // A missing file is reported with the system's reason and not with the size text, so the two
  // kinds of failure stay distinct.
  Result<std::string> missing = normalized_png(temp / "missing.png");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Could not inspect the selected image: No such file or directory");
}

TEST_F(NormalizedPng, FormatIsJudgedByContentNotName) {
  const std::string png = solid_png(8, 8);
  std::string bad_crc = png;
  // The signature takes 8 bytes, the chunk length 4, its type 4 and the IHDR data 13, which puts
  // the first CRC byte at 8 + 4 + 4 + 13 = 29.
  bad_crc[29] ^= 0x01;  // inside the IHDR CRC
  const std::string jpeg = make_jpeg(64, 64, false, [](uint32_t, uint8_t* row) { std::memset(row, 0x55, 64 * 3); });

  // Three refusals are told apart: a known image format that is not supported, content that is no
  // known image, and a supported format whose data is damaged. The file names mislead on purpose
  // in several cases.
  struct Case {
    const char* label;
    const char* name;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"GIF named png", "picture.png", testing::tiny_gif(), "Only PNG, JPEG, and WebP images are supported."},
      {"GIF named gif", "picture.gif", testing::tiny_gif(), "Only PNG, JPEG, and WebP images are supported."},
      {"BMP", "picture.png", std::string("BM") + std::string(60, '\0'),
       "Only PNG, JPEG, and WebP images are supported."},
      {"text named png", "notes.png", "just some words, not pixels\n", "The selected file is not a supported image."},
      {"PNG signature then garbage", "x.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, 'x'), kUndecodable},
      {"PNG with a corrupt IHDR", "x.png", bad_crc, kUndecodable},
      {"PNG header promising data it lacks", "x.png", testing::png_header_only(64, 64, kRgb, 8), kUndecodable},
      {"PNG cut inside its image data", "x.png", png.substr(0, png.size() - 20), kUndecodable},
      {"JPEG cut short", "x.jpg", jpeg.substr(0, jpeg.size() / 2), kUndecodable},
      {"WebP container around garbage", "x.webp", std::string("RIFF\x20\0\0\0WEBPVP8 ", 16) + std::string(24, 'x'),
       kUndecodable},
  };
  for (const Case& c : cases) {
    Result<std::string> result = normalize(c.bytes, c.name);
    ASSERT_FALSE(result.ok()) << c.label;
    EXPECT_EQ(result.error(), c.error) << c.label;
  }
}

TEST_F(NormalizedPng, DecodedSizeIsCheckedBeforeAnyPixelIsAllocated) {
  // 16,384 x 4,097 RGBA at 16 bits needs just over 512 MiB once decoded,
  // though each side is within bounds and the file is small.
  PngSpec big;
  big.width = 16384;
  big.height = 4097;
  big.color_type = kRgba;
  big.bit_depth = 16;
  big.compression = 9;
  // A row takes 16,384 x 8 = 131,072 bytes, so 4,096 rows would fill 512 MiB exactly and the last
  // row goes over. Zero pixels compress well, which keeps the file under the source size limit
  // checked next.
  const std::string over_limit = make_png(big, [](uint32_t, uint8_t* row) { std::memset(row, 0, 16384 * 8); });
  ASSERT_LE(over_limit.size(), kMaxSourceImageBytes);

  // A JPEG whose frame header claims 60,000 x 60,000 pixels.
  std::string huge_jpeg = make_jpeg(16, 16, false, [](uint32_t, uint8_t* row) { std::memset(row, 9, 48); });
  // FF C0 marks the baseline frame header. Two length bytes and one precision byte follow the
  // marker, so the height is at offset 5 and the width at offset 7, both with the high byte first:
  // 60,000 is EA 60.
  const size_t sof = huge_jpeg.find("\xff\xc0");
  ASSERT_NE(sof, std::string::npos);
  for (size_t at : {sof + 5, sof + 7}) {
    huge_jpeg[at] = static_cast<char>(60000 >> 8);
    huge_jpeg[at + 1] = static_cast<char>(60000 & 0xff);
  }

  struct Case {
    const char* label;
    std::string bytes;
  } cases[] = {
      {"PNG over the limit", over_limit},
      {"PNG header claiming 2 GiB", testing::png_header_only(16384, 16384, kRgba, 16)},
      {"JPEG header claiming 10 GiB", huge_jpeg},
  };
  for (const Case& c : cases) {
    PixelMeter meter;
    Result<std::string> result = normalize(c.bytes, "big.png", &meter);
    ASSERT_FALSE(result.ok()) << c.label;
    EXPECT_EQ(result.error(), kUndecodable) << c.label;
    // A peak of zero shows that the refusal came before any metered pixel memory was taken; the
    // error text alone could also come from a decode that failed halfway.
    EXPECT_EQ(meter.peak(), 0u) << c.label;
  }
}

TEST_F(NormalizedPng, SidesAboveSixteenThousandThreeHundredEightyFourAreRefused) {
  struct Case {
    // Each side is tried at the limit and one pixel above it while the other side is 1, so the
    // total pixel count cannot be the reason for a refusal.
    uint32_t width, height;
    bool accepted;
  } cases[] = {{16384, 1, true}, {1, 16384, true}, {16385, 1, false}, {1, 16385, false}};
  for (const Case& c : cases) {
    Result<std::string> result = normalize(solid_png(c.width, c.height, kGrey));
    EXPECT_EQ(result.ok(), c.accepted) << c.width << "x" << c.height;
    if (!c.accepted && !result.ok()) {
      EXPECT_EQ(result.error(), kDimensions);
    }
  }
}

TEST_F(NormalizedPng, ElongatedSourceIsCroppedBeforeItIsScaled) {
  // Scaling 16,384 x 1 to cover 512 x 512 first would pass through an
  // 8,388,608 x 512 RGB image (12 GiB); only the crop is ever computed.
  constexpr uint64_t kBound = 2u << 20;
  for (auto [width, height] : {std::pair{16384u, 1u}, std::pair{1u, 16384u}}) {
    PixelMeter meter;
    Result<std::string> png = normalize(solid_png(width, height, kRgb, 8, 0x7b), "wide.png", &meter);
    ASSERT_TRUE(png.ok()) << png.error();
    // The output alone is 512 x 512 x 3 = 786,432 bytes, so 2 MiB leaves room for working rows but
    // not for a full scaled image.
    EXPECT_LE(meter.peak(), kBound) << width << "x" << height;
    // All metered memory must have been given back by the time the call returns.
    EXPECT_EQ(meter.live(), 0u);

    PixelImage out = decoded(*png);
    ASSERT_EQ(out.width, 512u);
    ASSERT_EQ(out.height, 512u);
    ASSERT_EQ(out.channels, 3u);
    // With one value in all samples, any correctly weighted blend returns that value; a filter
    // whose weights do not add up to one, or a pixel left unwritten, would stand out.
    for (size_t i = 0; i < out.pixels.size(); ++i) ASSERT_EQ(out.pixels.data()[i], 0x7b) << "sample " << i;
  }
}

TEST_F(NormalizedPng, OutputKeepsTheDecodedColourTypeAndDepth) {
  // The fill covers 40 x 8 bytes, a whole row of the widest case, RGBA at 16 bits.
  auto png = [](int color_type, int depth, bool transparency = false, bool interlaced = false) {
    PngSpec spec;
    spec.width = 40;
    spec.height = 30;
    spec.color_type = color_type;
    spec.bit_depth = depth;
    spec.transparency = transparency;
    spec.interlaced = interlaced;
    return make_png(spec, [](uint32_t y, uint8_t* row) { std::memset(row, static_cast<int>(y * 7), 40 * 8); });
  };
  auto fill = [](uint32_t y, uint8_t* row) { std::memset(row, static_cast<int>(y * 5), 40 * 4); };
  // Samples of 16 bits stay at 16 and those below 8 are widened to 8. A palette becomes RGB, and
  // transparency given by a key or in a palette becomes an alpha channel.
  struct Case {
    const char* label;
    std::string bytes;
    int depth;
    int color_type;
  } cases[] = {
      {"grey 8", png(kGrey, 8), 8, kGrey},
      {"grey 1", png(kGrey, 1), 8, kGrey},
      {"grey 16", png(kGrey, 16), 16, kGrey},
      {"grey with a transparency key", png(kGrey, 8, true), 8, kGreyAlpha},
      {"grey and alpha", png(kGreyAlpha, 8), 8, kGreyAlpha},
      {"RGB", png(kRgb, 8), 8, kRgb},
      {"RGB interlaced", png(kRgb, 8, false, true), 8, kRgb},
      {"RGBA", png(kRgba, 8), 8, kRgba},
      {"RGBA 16", png(kRgba, 16), 16, kRgba},
      {"palette", png(kPalette, 8), 8, kRgb},
      {"palette 4 with transparency", png(kPalette, 4, true), 8, kRgba},
      {"JPEG grey", make_jpeg(40, 30, true, fill), 8, kGrey},
      {"JPEG colour", make_jpeg(40, 30, false, fill), 8, kRgb},
      {"WebP", make_webp(40, 30, false, fill), 8, kRgb},
      {"WebP with alpha", make_webp(40, 30, true, fill), 8, kRgba},
  };
  for (const Case& c : cases) {
    Result<std::string> result = normalize(c.bytes, "source.img");
    ASSERT_TRUE(result.ok()) << c.label << ": " << result.error();
    // The header is read straight from the result, because a decode could itself convert the type
    // or depth and hide a difference.
    testing::PngHeader header = testing::png_header(*result);
    EXPECT_EQ(header.width, 512u) << c.label;
    EXPECT_EQ(header.height, 512u) << c.label;
    EXPECT_EQ(header.bit_depth, c.depth) << c.label;
    EXPECT_EQ(header.color_type, c.color_type) << c.label;
  }
}

TEST_F(NormalizedPng, ScalingFillsTheSquareAndCutsAroundTheCentre) {
  // The second term tells apart columns that lie 256 apart. Without it x * 37 repeats every 256
  // columns in a byte, and column 256 would look like column 0; with it they hold 32 and 0. A
  // missing crop in the wide case is therefore noticed.
  auto pattern = [](uint32_t x, uint32_t) { return static_cast<uint8_t>((x * 37) ^ (x >> 3)); };
  struct Case {
    const char* label;
    uint32_t width, height;
    uint32_t first_column;  // of the source that lands at the output's left edge
  } exact[] = {{"square at size", 512, 512, 0}, {"twice as wide", 1024, 512, 256}};
  for (const Case& c : exact) {
    PngSpec spec;
    spec.width = c.width;
    spec.height = c.height;
    spec.color_type = kGrey;
    Result<std::string> result = normalize(make_png(spec, grey_columns(c.width, pattern)));
    ASSERT_TRUE(result.ok()) << c.label << ": " << result.error();
    PixelImage out = decoded(*result);
    for (uint32_t y = 0; y < 512; y += 97) {
      for (uint32_t x = 0; x < 512; ++x) {
        // Both sources are already 512 high, so the scale is one and the samples must come through
        // unchanged, not merely close.
        ASSERT_EQ(out.pixels.data()[y * 512 + x], pattern(x + c.first_column, c.width)) << c.label << " at " << x;
      }
    }
  }

  // 2,000 x 1,000 scales to 1,024 x 512: 256 scaled columns are cut on each
  // side, so the dark outer quarters of the source are cut away.
  PngSpec wide;
  wide.width = 2000;
  wide.height = 1000;
  wide.color_type = kGrey;
  // The scale is 512 / 1,000, so source column 500 lands on scaled column 256, which is exactly
  // where the left cut falls.
  auto bands = [](uint32_t x, uint32_t) -> uint8_t { return x < 500 || x >= 1500 ? 0 : 255; };
  Result<std::string> result = normalize(make_png(wide, grey_columns(2000, bands)));
  ASSERT_TRUE(result.ok()) << result.error();
  PixelImage out = decoded(*result);
  ASSERT_EQ(out.width, 512u);
  const uint8_t* row = out.pixels.data() + 200 * 512;
  for (uint32_t x = 0; x < 256; ++x) {
    // The source is symmetric, so a cut that is off centre would make the two ends differ. One
    // step is allowed for rounding.
    EXPECT_NEAR(row[x], row[511 - x], 1) << "column " << x;
  }
  // Four columns at each end are left out because the filter may mix in dark pixels from beyond
  // the cut.
  for (uint32_t x = 4; x < 508; ++x) EXPECT_EQ(row[x], 255) << "column " << x;
  EXPECT_LT(row[0], 255);  // the cut lies on the band edge
}

TEST_F(NormalizedPng, SixteenBitSamplesAreBlendedAsNumbers) {
  // Left half 255, right half 256: byte order mistakes turn the blend at the
  // seam into values far outside [255, 256].
  PngSpec spec;
  spec.width = 2000;
  spec.height = 1000;
  spec.color_type = kGrey;
  spec.bit_depth = 16;
  // PNG stores 16-bit samples with the high byte first, so 00 FF is 255 and 01 00 is 256.
  Result<std::string> result = normalize(make_png(spec, [](uint32_t, uint8_t* row) {
    for (uint32_t x = 0; x < 2000; ++x) {
      row[2 * x] = x < 1000 ? 0x00 : 0x01;
      row[2 * x + 1] = x < 1000 ? 0xff : 0x00;
    }
  }));
  ASSERT_TRUE(result.ok()) << result.error();
  PixelImage out = decoded(*result);
  ASSERT_EQ(out.bit_depth, 16u);
  // Decoded samples are read in the byte order of the host. If the bytes were swapped, 255 would
  // appear as 65,280 and 256 as 1.
  const auto* samples = reinterpret_cast<const uint16_t*>(out.pixels.data());
  EXPECT_EQ(samples[100 * 512 + 10], 255);
  EXPECT_EQ(samples[100 * 512 + 500], 256);
  // The seam at source column 1,000 scales to 512 and, after 256 columns are cut, lies at output
  // column 256. The window takes 16 columns on each side and allows one step beyond the two source
  // values.
  for (uint32_t x = 240; x < 272; ++x) {
    EXPECT_GE(samples[100 * 512 + x], 254) << x;
    EXPECT_LE(samples[100 * 512 + x], 257) << x;
  }
}

TEST_F(NormalizedPng, ResultOverTwoMebibytesIsRefused) {
  // The fixed seed gives the same bytes on each run, so the size of the result does not vary.
  std::mt19937 noise(7);
  PngSpec spec;
  spec.width = 512;
  spec.height = 512;
  spec.color_type = kRgba;
  spec.bit_depth = 16;
  const std::string source = make_png(spec, [&](uint32_t, uint8_t* row) {
    // The pixels are 512 x 512 x 8 bytes, exactly 2 MiB, and noise hardly compresses. The PNG's
    // own row and chunk bytes then push the result over the limit. The source already has the
    // output size, so no scaling smooths the noise.
    for (size_t i = 0; i < 512 * 8; ++i) row[i] = static_cast<uint8_t>(noise());
  });
  ASSERT_LE(source.size(), kMaxSourceImageBytes);
  Result<std::string> result = normalize(source);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "The normalized image exceeds the local storage limit.");
}

TEST(FillSize, ShorterSideBecomesTheSquaresSide) {
  struct Case {
    uint32_t width, height;
    uint64_t scaled_width, scaled_height;
  } cases[] = {
      {2000, 1000, 1024, 512}, {1000, 2000, 512, 1024}, {16384, 1, 8388608, 512},
      {300, 300, 512, 512},    {3, 2, 768, 512},        {1000, 999, 513, 512},
  };
  for (const Case& c : cases) {
    // In the 1,000 x 999 case the width is 1,000 x 512 / 999, about 512.5, and must come out as
    // 513; cutting off the fraction would give 512, the same as the height.
    FillSize size = fill_size(c.width, c.height, 512);
    EXPECT_EQ(size.width, c.scaled_width) << c.width << "x" << c.height;
    EXPECT_EQ(size.height, c.scaled_height) << c.width << "x" << c.height;
  }
}

}  // namespace
}  // namespace quillmar
