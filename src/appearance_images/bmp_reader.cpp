// A strict reader of uncompressed Windows bitmaps: the OS/2 core header and
// the Windows info headers (40, 52, 56, 108 and 124 bytes); 1, 4 and 8 bits
// through a palette, 16 and 32 bits plain or through bit masks, 24 bits
// plain; rows bottom-up or top-down. Every offset, count and mask is checked
// against the file before it is used; run-length and embedded JPEG or PNG
// bitmaps are refused.
#include <bit>
#include <cstring>
#include <new>
#include <vector>

#include "appearance_images/more_decoders.h"

namespace quillmar {

namespace {

constexpr const char* kOverLimit = "the decoded image would pass the memory limit";

// Built from single bytes, so it works at odd addresses and on hosts of either byte order.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// Each byte is widened before its shift; as a plain int, a high top byte would be shifted into the
// sign bit.
uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

constexpr uint32_t kRgb = 0;
constexpr uint32_t kBitFields = 3;
constexpr uint32_t kAlphaBitFields = 6;

// One channel's mask: where it starts and how many bits it has.
struct Mask {
  uint32_t mask = 0;
  int shift = 0;
  int bits = 0;

  static Result<Mask> of(uint32_t mask) {
    Mask m;
    m.mask = mask;
    // An absent channel stays all zero. Going on would give a shift of 32, which is undefined for
    // a 32-bit value.
    if (mask == 0) return m;
    m.shift = std::countr_zero(mask);
    m.bits = std::popcount(mask);
    // Moved down to bit 0, a mask without gaps equals a run of `bits` ones. 0x03E0 has shift 5 and
    // 5 bits, and both sides are 0x1F; 0x0005 has 2 bits, and 5 differs from 3, so it fails.
    if ((mask >> m.shift) != (uint32_t{0xFFFFFFFF} >> (32 - m.bits)))
      return fail("a BMP channel mask is not contiguous");
    return m;
  }

  uint8_t read(uint32_t value) const {
    // Without this return `top` would be 0 and the division below would divide by zero.
    if (bits == 0) return 0;
    const uint32_t v = (value & mask) >> shift;
    const uint64_t top = (uint64_t{1} << bits) - 1;
    // Scales the channel to 0..255 and rounds to the nearest value: 16 in 5 bits gives (16 * 255 +
    // 15) / 31 = 132. The product is formed in 64 bits because a wide mask would overflow 32.
    return static_cast<uint8_t>((uint64_t{v} * 255 + top / 2) / top);
  }
};

struct BmpLayout {
  uint32_t width = 0;
  uint32_t height = 0;
  bool top_down = false;
  uint32_t bits = 0;
  uint64_t pixel_offset = 0;
  uint64_t row_bytes = 0;
  std::vector<uint8_t> palette;  // RGB triples
  Mask red, green, blue, alpha;
  bool masked = false;
};

Result<BmpLayout> read_layout(std::string_view bytes) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  const uint64_t size = bytes.size();
  // 26 bytes are the 14-byte file header and the smallest info header of 12, enough for the two
  // reads that follow.
  if (size < 26 || data[0] != 'B' || data[1] != 'M') return fail("invalid BMP header");
  BmpLayout layout;
  layout.pixel_offset = le32(data + 10);
  const uint32_t header = le32(data + 14);
  if (header != 12 && header != 40 && header != 52 && header != 56 && header != 108 && header != 124) {
    return fail("unsupported BMP header");
  }
  if (14 + uint64_t{header} > size) return fail("the BMP header is cut short");
  const uint8_t* h = data + 14;
  int64_t width = 0, height = 0;
  uint32_t planes = 0, compression = kRgb, colors_used = 0;
  if (header == 12) {
    width = le16(h + 4);
    height = le16(h + 6);
    planes = le16(h + 8);
    layout.bits = le16(h + 10);
  } else {
    // Width and height are signed in these headers, and a negative height marks rows stored from
    // the top down.
    width = static_cast<int32_t>(le32(h + 4));
    height = static_cast<int32_t>(le32(h + 8));
    planes = le16(h + 12);
    layout.bits = le16(h + 14);
    compression = le32(h + 16);
    colors_used = le32(h + 32);
  }
  if (planes != 1) return fail("invalid BMP plane count");
  // INT32_MIN is refused because it has no positive counterpart in 32 bits.
  if (width <= 0 || height == 0 || height == INT32_MIN) return fail("invalid BMP dimensions");
  layout.top_down = height < 0;
  layout.width = static_cast<uint32_t>(width);
  layout.height = static_cast<uint32_t>(height < 0 ? -height : height);
  const uint32_t b = layout.bits;
  if (b != 1 && b != 4 && b != 8 && b != 16 && b != 24 && b != 32) return fail("unsupported BMP bit depth");

  uint64_t after_header = 14 + uint64_t{header};
  if (compression == kBitFields || compression == kAlphaBitFields) {
    if (b != 16 && b != 32) return fail("BMP bit masks need 16 or 32 bits");
    uint32_t masks[4] = {0, 0, 0, 0};
    const int count = compression == kAlphaBitFields ? 4 : 3;
    // The same offset serves both cases: right after a 40-byte header, or at the red, green and
    // blue fields inside a larger one.
    const uint8_t* at = h + 40;
    if (header == 40) {  // the masks follow the header
      if (after_header + 4u * count > size) return fail("the BMP masks are cut short");
      after_header += 4u * count;
    }
    for (int i = 0; i < count; ++i) masks[i] = le32(at + 4 * i);
    // Headers of 56 bytes and more have an alpha field of their own, so it counts even when the
    // compression value names three masks.
    if (header >= 56) masks[3] = le32(h + 52);
    Result<Mask> r = Mask::of(masks[0]), g = Mask::of(masks[1]), bl = Mask::of(masks[2]), a = Mask::of(masks[3]);
    if (!r || !g || !bl || !a) return fail("a BMP channel mask is not contiguous");
    if (r->mask == 0 && g->mask == 0 && bl->mask == 0) return fail("the BMP masks are empty");
    // A 16-bit pixel is read into a 32-bit value whose upper half is zero, so a mask reaching up
    // there is refused.
    const uint64_t limit = b == 16 ? 0xFFFF : 0xFFFFFFFF;
    if (((r->mask | g->mask | bl->mask | a->mask) & ~limit) != 0) return fail("a BMP mask passes the pixel size");
    if ((r->mask & g->mask) || (r->mask & bl->mask) || (g->mask & bl->mask) ||
        ((r->mask | g->mask | bl->mask) & a->mask)) {
      return fail("BMP channel masks overlap");
    }
    layout.red = *r;
    layout.green = *g;
    layout.blue = *bl;
    layout.alpha = *a;
    layout.masked = true;
  } else if (compression != kRgb) {
    return fail("compressed BMP files are not supported");
  } else if (b == 16) {
    // Plain 16-bit pixels hold five bits per channel, and the top bit is ignored. These constants
    // are contiguous, so the results are used without a check.
    layout.red = *Mask::of(0x7C00);
    layout.green = *Mask::of(0x03E0);
    layout.blue = *Mask::of(0x001F);
    layout.masked = true;
  } else if (b == 32) {
    // No alpha mask is set here, so the fourth byte is ignored and decode_bmp makes a
    // three-channel image.
    layout.red = *Mask::of(0x00FF0000);
    layout.green = *Mask::of(0x0000FF00);
    layout.blue = *Mask::of(0x000000FF);
    layout.masked = true;
  }

  if (b <= 8) {
    const uint32_t most = uint32_t{1} << b;
    // Zero colours used means a full table, such as 16 entries at 4 bits. A shorter table is
    // accepted, which is why decode_bmp checks each index against it.
    const uint32_t count = colors_used == 0 ? most : colors_used;
    if (count > most) return fail("the BMP palette is too long");
    // Core-header palettes use three bytes per colour; the others use four, of which the last is
    // skipped.
    const uint32_t entry = header == 12 ? 3 : 4;
    if (after_header + uint64_t{count} * entry > layout.pixel_offset)
      return fail("the BMP palette overlaps the pixels");
    if (after_header + uint64_t{count} * entry > size) return fail("the BMP palette is cut short");
    layout.palette.resize(size_t{count} * 3);
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* e = data + after_header + uint64_t{i} * entry;  // blue, green, red
      layout.palette[3 * i] = e[2];
      layout.palette[3 * i + 1] = e[1];
      layout.palette[3 * i + 2] = e[0];
    }
  }
  if (layout.pixel_offset < after_header) return fail("the BMP pixels overlap the header");
  // Rows are padded to a multiple of four bytes: 10 pixels at 24 bits are 240 bits, (240 + 31) /
  // 32 * 4 = 32 bytes for 30 bytes of colour.
  layout.row_bytes = (uint64_t{layout.width} * b + 31) / 32 * 4;
  // A row is below 2^33 bytes and the height below 2^31, so this sum fits in 64 bits. Once it
  // passes, the row reads in decode_bmp stay inside the file.
  if (layout.pixel_offset + layout.row_bytes * layout.height > size) return fail("the BMP pixels are cut short");
  return layout;
}

}  // namespace

Result<ImageSize> read_bmp_size(std::string_view bytes) {
  // Runs the full layout check, so `bytes` must be the whole file: a cut-off pixel area fails here
  // too.
  Result<BmpLayout> layout = read_layout(bytes);
  if (!layout) return layout.failure();
  return ImageSize{layout->width, layout->height};
}

Result<PixelImage> decode_bmp(std::string_view bytes, const DecodeLimits& limits, PixelMeter* meter) {
  Result<BmpLayout> layout_result = read_layout(bytes);
  if (!layout_result) return layout_result.failure();
  const BmpLayout& layout = *layout_result;
  const uint32_t channels = layout.alpha.mask != 0 ? 4 : 3;
  const uint64_t pixels = uint64_t{layout.width} * layout.height;
  // Tested before the buffer is allocated. A `max_pixels` of zero turns the pixel limit off, while
  // the byte limit still applies.
  if ((limits.max_pixels != 0 && pixels > limits.max_pixels) || pixels * channels > limits.max_decoded_bytes) {
    return fail(kOverLimit);
  }
  try {
    PixelImage image;
    image.width = layout.width;
    image.height = layout.height;
    image.channels = channels;
    image.bit_depth = 8;
    image.pixels = PixelBuffer(pixels * channels, meter);
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    const size_t palette_count = layout.palette.size() / 3;
    for (uint32_t y = 0; y < layout.height; ++y) {
      // The output runs from the top down, so a bottom-up file is read from its end: with height
      // 3, output row 0 is stored row 2.
      const uint32_t stored = layout.top_down ? y : layout.height - 1 - y;
      const uint8_t* row = data + layout.pixel_offset + layout.row_bytes * stored;
      uint8_t* out = image.pixels.data() + size_t{y} * layout.width * channels;
      for (uint32_t x = 0; x < layout.width; ++x, out += channels) {
        if (layout.bits <= 8) {
          const uint32_t bit = x * layout.bits;
          // The leftmost pixel sits in the highest bits of its byte. At 4 bits, x = 3 starts at
          // bit 12, which is byte 1 with shift 0, the low half.
          const uint32_t shift = 8 - layout.bits - bit % 8;
          const uint32_t index = (row[bit / 8] >> shift) & ((1u << layout.bits) - 1);
          if (index >= palette_count) return fail("a BMP pixel names a colour outside its palette");
          std::memcpy(out, &layout.palette[3 * size_t{index}], 3);
        } else if (layout.bits == 24) {
          // The file stores blue, green, red; the output wants red first.
          out[0] = row[3 * size_t{x} + 2];
          out[1] = row[3 * size_t{x} + 1];
          out[2] = row[3 * size_t{x}];
        } else {
          const uint32_t value = layout.bits == 16 ? le16(row + 2 * size_t{x}) : le32(row + 4 * size_t{x});
          out[0] = layout.red.read(value);
          out[1] = layout.green.read(value);
          out[2] = layout.blue.read(value);
          if (channels == 4) out[3] = layout.alpha.read(value);
        }
      }
    }
    return image;
  } catch (const std::bad_alloc&) {
    return fail("out of memory");
  }
}

}  // namespace quillmar
