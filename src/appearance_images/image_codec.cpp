/*
 * Tells image formats apart by their leading bytes, reads their dimensions, decodes them into a
 * PixelImage and writes a PixelImage back as PNG. The public functions dispatch on an ImageFormat
 * that the caller passes in; PNG, JPEG and WebP are handled here, GIF, BMP and TIFF by functions
 * from more_decoders.h. The decoders here follow one order: parse the header, check it against
 * DecodeLimits, allocate the pixels, then decode. libpng and libjpeg leave on an error by longjmp,
 * so their callbacks first record a message in a state struct on the decoding function's stack,
 * and the setjmp branch destroys the library object and returns that message as a failure.
 */
#include "appearance_images/image_codec.h"

#include "appearance_images/more_decoders.h"

#include <jerror.h>
#include <jpeglib.h>
#include <png.h>
#include <setjmp.h>
#include <stdio.h>  // jpeglib.h needs FILE and size_t first
#include <webp/decode.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

namespace quillmar {

namespace {

// PNG stores 16-bit samples with the high byte first, while the pixel buffer holds them in the
// machine's own order. Both the reader and the writer swap bytes when this is true.
constexpr bool kLittleEndian = std::endian::native == std::endian::little;

bool starts_with(std::string_view bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() && bytes.compare(0, prefix.size(), prefix) == 0;
}

// a * b * c, or nothing when it does not fit 64 bits.
std::optional<uint64_t> product(uint64_t a, uint64_t b, uint64_t c) {
  // The callers pass at most a row size times a 32-bit height, or two 32-bit sides times at most 4
  // channels, so the 128-bit product itself cannot wrap.
  unsigned __int128 p = static_cast<unsigned __int128>(a) * b * c;
  if (p > UINT64_MAX) return std::nullopt;
  return static_cast<uint64_t>(p);
}

// An empty value means the product overflowed, which counts as over the limit. A size equal to the
// limit passes.
bool within(std::optional<uint64_t> bytes, const DecodeLimits& limits) {
  return bytes && *bytes <= limits.max_decoded_bytes;
}

bool pixels_within(uint64_t width, uint64_t height, const DecodeLimits& limits) {
  return limits.max_pixels == 0 || width * height <= limits.max_pixels;  // sides are below 2^32
}

constexpr const char* kOverLimit = "the decoded image would pass the memory limit";
constexpr const char* kNoMemory = "out of memory";

// Copies `text` into a fixed buffer: error paths that longjmp must not own
// heap memory.
void set_message(char (&out)[256], const char* text) {
  // strncpy writes no terminator when the text fills the space, so the last byte is set
  // separately. Longer messages are cut to 255 characters.
  std::strncpy(out, text ? text : "unknown error", sizeof out - 1);
  out[sizeof out - 1] = '\0';
}

// ---- PNG -----------------------------------------------------------------

// Everything the PNG reader touches after setjmp lives here, reached only
// through a pointer, so no local changes value across the longjmp.
struct PngRead {
  const uint8_t* data = nullptr;
  size_t size = 0;
  // Stays at or below `size`, because png_read_bytes checks before it advances. The subtraction
  // there relies on this.
  size_t offset = 0;
  char message[256] = {};
  PixelImage image;
  // One pointer per row into image.pixels, in the form png_read_image expects. They are valid only
  // while that buffer stays in place.
  std::vector<png_bytep> rows;
};

// libpng requires that its error handler does not return. The message is copied first because
// decode_png reads it from the state after the jump.
void png_fail(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngRead*>(png_get_error_ptr(png));
  set_message(state->message, message);
  png_longjmp(png, 1);
}

// Warnings are dropped and decoding goes on; only errors end it.
void png_ignore_warning(png_structp, png_const_charp) {}

void png_read_bytes(png_structp png, png_bytep out, png_size_t count) {
  auto* state = static_cast<PngRead*>(png_get_io_ptr(png));
  // Comparing with what is left, rather than adding to the offset, cannot overflow. With size 100
  // and offset 90, a request for 20 bytes exceeds the 10 left and fails before anything is copied.
  if (count > state->size - state->offset) png_error(png, "the file ends early");
  std::memcpy(out, state->data + state->offset, count);
  state->offset += count;
}

// Reads the header, asks libpng to normalise the samples, checks the resulting layout and size,
// and only then allocates and reads the rows. From setjmp onwards failures go through png_error,
// so there is a single cleanup path.
Result<PixelImage> decode_png(std::string_view bytes, const DecodeLimits& limits, PixelMeter* meter) {
  PngRead state_storage;
  PngRead* const state = &state_storage;
  state->data = reinterpret_cast<const uint8_t*>(bytes.data());
  state->size = bytes.size();

  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, state, png_fail, png_ignore_warning);
  if (png == nullptr) return fail(kNoMemory);
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return fail(kNoMemory);
  }
  // Reached a second time, with a nonzero result, when png_fail jumps. `png` and `info` are set
  // before this point and not changed until the final destroy, so they still hold valid values
  // here.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return fail(state->message);
  }
  png_set_read_fn(png, state, png_read_bytes);
  // Dimensions are judged by the caller after decoding; the memory limit
  // below is what bounds the work here.
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_read_info(png, info);

  png_set_expand(png);  // palette to RGB, grey below 8 bits to 8, tRNS to alpha
  // Affects 16-bit samples only; 8-bit rows come through unchanged.
  if (kLittleEndian) png_set_swap(png);
  // Has to be requested before png_read_update_info. png_read_image then runs all the passes of an
  // interlaced file and leaves complete rows.
  png_set_interlace_handling(png);
  // Applies the transformations above to `info`, so the getters below describe the output rows and
  // not the file. A palette image 100 pixels wide with transparency now reports 4 channels and 400
  // bytes a row.
  png_read_update_info(png, info);

  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  const int channels = png_get_channels(png, info);
  const int depth = png_get_bit_depth(png, info);
  const size_t row_bytes = png_get_rowbytes(png, info);
  // The rest of the program's pixel layout knows 1 to 4 channels of 8 or 16 bits, so anything else
  // stops here before it reaches the buffer.
  if ((depth != 8 && depth != 16) || channels < 1 || channels > 4) png_error(png, "unexpected sample layout");
  if (!pixels_within(width, height, limits)) png_error(png, kOverLimit);
  // row_bytes already includes channels and depth, hence the factor 1. An RGB image of 16 bits,
  // 1000 wide and 500 high, has rows of 6000 bytes and needs 3,000,000 bytes.
  if (!within(product(row_bytes, height, 1), limits)) png_error(png, kOverLimit);

  // png_error jumps away, and a jump out of a catch block would skip the end of the exception's
  // handling. The flag carries the failure out of the block first.
  bool allocated = true;
  try {
    state->image.width = width;
    state->image.height = height;
    state->image.channels = static_cast<uint32_t>(channels);
    state->image.bit_depth = static_cast<uint32_t>(depth);
    state->image.pixels = PixelBuffer(row_bytes * height, meter);
    state->rows.resize(height);
  } catch (const std::bad_alloc&) {
    allocated = false;
  }
  if (!allocated) png_error(png, kNoMemory);
  // Filled only after both allocations succeeded, since the pointers depend on the final address
  // of the pixel buffer.
  for (png_uint_32 y = 0; y < height; ++y) state->rows[y] = state->image.pixels.data() + row_bytes * y;
  png_read_image(png, state->rows.data());
  // Chunks after the image data are not needed; a missing IEND is tolerated.
  png_destroy_read_struct(&png, &info, nullptr);
  return std::move(state->image);
}

// ---- JPEG ----------------------------------------------------------------

struct JpegRead {
  jpeg_error_mgr errors;  // first member: libjpeg hands back a pointer to it
  jmp_buf jump;
  char message[256] = {};
  // Set by jpeg_note and looked at after each scanline, because the library itself carries on
  // after this warning.
  bool truncated = false;
  PixelImage image;
  // One row of 4 bytes a pixel, sized only for CMYK files. Their rows are converted from here into
  // the 3-byte output.
  std::vector<uint8_t> cmyk_row;
};

// libjpeg requires that error_exit does not return. The cast works because `errors` is the first
// member of JpegRead, so a pointer to one is a pointer to the other.
void jpeg_fail(j_common_ptr info) {
  auto* state = reinterpret_cast<JpegRead*>(info->err);
  char text[JMSG_LENGTH_MAX];
  (*info->err->format_message)(info, text);
  set_message(state->message, text);
  longjmp(state->jump, 1);
}

void jpeg_note(j_common_ptr info, int level) {
  auto* state = reinterpret_cast<JpegRead*>(info->err);
  // libjpeg passes -1 for warnings about damaged data and 0 or more for trace messages, which are
  // ignored here.
  if (level < 0) {
    info->err->num_warnings++;
    // libjpeg pads a file that ends early with grey; such a file is refused.
    if (info->err->msg_code == JWRN_JPEG_EOF) state->truncated = true;
  }
}

// Clears `info` and routes the library's errors and warnings to `state`.
void prepare_jpeg_read(JpegRead* state, jpeg_decompress_struct* info) {
  // The zeroed struct lets jpeg_destroy_decompress run even if jpeg_create_decompress fails early,
  // as it finds no memory manager to release. Clearing must come before `err` is set, or it would
  // wipe the pointer.
  std::memset(info, 0, sizeof *info);
  info->err = jpeg_std_error(&state->errors);
  // jpeg_std_error fills in every handler, including one that ends the process on an error, so the
  // replacements have to follow it.
  state->errors.error_exit = jpeg_fail;
  state->errors.emit_message = jpeg_note;
}

// One CMYK row to RGB. Adobe files store the inks inverted.
void cmyk_to_rgb(const uint8_t* cmyk, uint8_t* rgb, size_t width, bool inverted) {
  for (size_t x = 0; x < width; ++x) {
    unsigned c = cmyk[4 * x], m = cmyk[4 * x + 1], y = cmyk[4 * x + 2], k = cmyk[4 * x + 3];
    if (!inverted) {
      c = 255 - c;
      m = 255 - m;
      y = 255 - y;
      k = 255 - k;
    }
    // At this point 255 means no ink, so each colour is the product of its ink and black, scaled
    // back to 0..255. With c = 200 and k = 128 the sum is 25600 + 127, and dividing by 255 gives
    // 100. Adding 127 rounds to the nearest value.
    rgb[3 * x] = static_cast<uint8_t>((c * k + 127) / 255);
    rgb[3 * x + 1] = static_cast<uint8_t>((m * k + 127) / 255);
    rgb[3 * x + 2] = static_cast<uint8_t>((y * k + 127) / 255);
  }
}

// Parses the header, checks the limits, chooses a reduction and an output colour space, then
// decodes row by row. Library errors arrive at the setjmp branch; the checks made here destroy the
// decompressor themselves before they return.
Result<PixelImage> decode_jpeg(std::string_view bytes, const DecodeLimits& limits, PixelMeter* meter) {
  JpegRead state_storage;
  JpegRead* const state = &state_storage;
  jpeg_decompress_struct info_storage;
  jpeg_decompress_struct* const info = &info_storage;
  prepare_jpeg_read(state, info);
  // Must be set before jpeg_create_decompress, the first call that can raise an error and jump
  // here.
  if (setjmp(state->jump)) {
    jpeg_destroy_decompress(info);
    return fail(state->message);
  }
  jpeg_create_decompress(info);
  // The library reads straight from this memory, so `bytes` has to stay alive until the
  // decompressor is destroyed.
  jpeg_mem_src(info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(info, TRUE);
  // Uses the size in the header, before any reduction, so max_pixels bounds the source image and
  // not the scaled result.
  if (!pixels_within(info->image_width, info->image_height, limits)) {
    jpeg_destroy_decompress(info);
    return fail(kOverLimit);
  }
  // The largest reduction that keeps both sides at least the requested ones
  // (the library rounds a reduced side up).
  if (limits.reduce_width > 0 && limits.reduce_height > 0) {
    // Tried from the strongest reduction down. For a 4000 x 3000 image and a request of 512 x 512,
    // 8 gives 500 x 375, which is too small, and 4 gives 1000 x 750, which is taken. If none fits,
    // the image is decoded at full size.
    for (unsigned denominator : {8u, 4u, 2u}) {
      if ((info->image_width + denominator - 1) / denominator >= limits.reduce_width &&
          (info->image_height + denominator - 1) / denominator >= limits.reduce_height) {
        info->scale_num = 1;
        info->scale_denom = denominator;
        break;
      }
    }
  }

  const bool cmyk = info->jpeg_color_space == JCS_CMYK || info->jpeg_color_space == JCS_YCCK;
  const bool grey = info->jpeg_color_space == JCS_GRAYSCALE;
  // libjpeg turns YCCK into CMYK but does not go on to RGB, so both kinds are requested as CMYK
  // and converted by cmyk_to_rgb.
  info->out_color_space = grey ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_RGB;
  // Channels of the finished image. For CMYK the library delivers 4 components a pixel, and 3 are
  // stored.
  const uint32_t channels = grey ? 1 : 3;
  // Counted at full size even when a reduction was chosen. A 4000 x 3000 RGB file needs a limit of
  // at least 36,000,000 bytes, although its quarter-scale output takes 2,250,000.
  const std::optional<uint64_t> output = product(info->image_width, info->image_height, channels);
  if (!within(output, limits)) {
    jpeg_destroy_decompress(info);
    return fail(kOverLimit);
  }
  // The library's own working memory (coefficient buffers of progressive
  // files) gets what the output leaves of the limit.
  info->mem->max_memory_to_use = static_cast<long>(limits.max_decoded_bytes - *output);
  jpeg_start_decompress(info);
  // The row pointers below assume exactly this many bytes a pixel; more would run past the row.
  // ERREXIT ends in jpeg_fail and so in the setjmp branch.
  if (info->output_components != static_cast<int>(cmyk ? 4 : channels)) {
    ERREXIT(info, JERR_BAD_IN_COLORSPACE);
  }

  // Known only after jpeg_start_decompress, and already reduced when a scale was set.
  const uint32_t width = info->output_width;
  const uint32_t height = info->output_height;
  // Same pattern as in decode_png: ERREXIT1 jumps, so it is called outside the catch block.
  bool allocated = true;
  try {
    state->image.width = width;
    state->image.height = height;
    state->image.channels = channels;
    state->image.bit_depth = 8;
    state->image.pixels = PixelBuffer(size_t{width} * height * channels, meter);
    if (cmyk) state->cmyk_row.resize(size_t{width} * 4);
  } catch (const std::bad_alloc&) {
    allocated = false;
  }
  if (!allocated) ERREXIT1(info, JERR_OUT_OF_MEMORY, 0);

  const size_t row_bytes = state->image.row_bytes();
  while (info->output_scanline < height) {
    // The library advances output_scanline with each row it delivers, so the target is worked out
    // before the read.
    uint8_t* target = state->image.pixels.data() + row_bytes * info->output_scanline;
    JSAMPROW row = cmyk ? state->cmyk_row.data() : target;
    // `truncated` is checked after each row, so decoding stops at the first row that shows the
    // input ran out instead of returning padded pixels.
    if (jpeg_read_scanlines(info, &row, 1) != 1 || state->truncated) {
      jpeg_destroy_decompress(info);
      return fail("the file ends early");
    }
    if (cmyk) cmyk_to_rgb(state->cmyk_row.data(), target, width, info->saw_Adobe_marker);
  }
  jpeg_destroy_decompress(info);
  return std::move(state->image);
}

// Stops after the header, so no image data is decoded and no pixels are allocated. The size is the
// full one, with no reduction applied.
Result<ImageSize> read_jpeg_size(std::string_view bytes) {
  JpegRead state_storage;
  JpegRead* const state = &state_storage;
  jpeg_decompress_struct info_storage;
  jpeg_decompress_struct* const info = &info_storage;
  prepare_jpeg_read(state, info);
  if (setjmp(state->jump)) {
    jpeg_destroy_decompress(info);
    return fail(state->message);
  }
  jpeg_create_decompress(info);
  jpeg_mem_src(info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(info, TRUE);
  const ImageSize size{info->image_width, info->image_height};
  jpeg_destroy_decompress(info);
  return size;
}

// ---- WebP ----------------------------------------------------------------

Result<PixelImage> decode_webp(std::string_view bytes, const DecodeLimits& limits, PixelMeter* meter) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(data, bytes.size(), &features) != VP8_STATUS_OK) return fail("invalid WebP stream");
  if (features.has_animation) return fail("animated WebP is not supported");
  // The sides are signed here. A negative one would turn into a huge unsigned number in the checks
  // below.
  if (features.width <= 0 || features.height <= 0) return fail("invalid WebP dimensions");
  if (!pixels_within(features.width, features.height, limits)) return fail(kOverLimit);
  const uint32_t channels = features.has_alpha ? 4 : 3;
  if (!within(product(features.width, features.height, channels), limits)) return fail(kOverLimit);

  PixelImage image;
  image.width = static_cast<uint32_t>(features.width);
  image.height = static_cast<uint32_t>(features.height);
  image.channels = channels;
  image.bit_depth = 8;
  image.pixels = PixelBuffer(image.row_bytes() * image.height, meter);
  const int stride = static_cast<int>(image.row_bytes());
  // The library writes directly into the buffer, is told its size and returns null for damaged
  // data. Errors come back as return values, so this decoder needs no setjmp.
  uint8_t* decoded = features.has_alpha
                         ? WebPDecodeRGBAInto(data, bytes.size(), image.pixels.data(), image.pixels.size(), stride)
                         : WebPDecodeRGBInto(data, bytes.size(), image.pixels.data(), image.pixels.size(), stride);
  if (decoded == nullptr) return fail("invalid WebP image data");
  return image;
}

// ---- PNG encoding --------------------------------------------------------

struct PngWrite {
  std::string out;
  uint64_t max_bytes = 0;
  // Lets encode_png tell its caller that the size limit was the cause, apart from other failures.
  bool too_large = false;
  char message[256] = {};
};

void png_write_fail(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngWrite*>(png_get_error_ptr(png));
  set_message(state->message, message);
  png_longjmp(png, 1);
}

void png_write_bytes(png_structp png, png_bytep bytes, png_size_t count) {
  auto* state = static_cast<PngWrite*>(png_get_io_ptr(png));
  // The inner min keeps the subtraction from wrapping. With a limit of 1000 and 990 bytes written,
  // a block of 20 exceeds the 10 left, and encoding stops before it is appended.
  if (count > state->max_bytes - std::min<uint64_t>(state->max_bytes, state->out.size())) {
    state->too_large = true;
    png_error(png, "the encoded image passes the size limit");
  }
  // As in the decoders, the failure leaves the catch block through a flag before png_error jumps.
  bool appended = true;
  try {
    state->out.append(reinterpret_cast<const char*>(bytes), count);
  } catch (const std::bad_alloc&) {
    appended = false;
  }
  if (!appended) png_error(png, kNoMemory);
}

// The output is a string, so there is nothing to flush. Passing null instead would make libpng use
// its default flush, which expects a FILE.
void png_flush_nothing(png_structp) {}

int png_color_type(uint32_t channels) {
  switch (channels) {
    case 1:
      return PNG_COLOR_TYPE_GRAY;
    case 2:
      return PNG_COLOR_TYPE_GRAY_ALPHA;
    case 3:
      return PNG_COLOR_TYPE_RGB;
    // Stands for 4 channels, since encode_png rejects counts outside 1 to 4 first.
    default:
      return PNG_COLOR_TYPE_RGB_ALPHA;
  }
}

}  // namespace

// Goes from the decodable formats to the ones that are merely recognised. Unsupported and Unknown
// are kept apart so that a caller can tell an image without a decoder from data that matches no
// signature.
ImageFormat sniff_image_format(std::string_view bytes) {
  if (starts_with(bytes, "\x89PNG\r\n\x1a\n")) return ImageFormat::Png;
  if (starts_with(bytes, "\xff\xd8\xff")) return ImageFormat::Jpeg;
  // Bytes 4 to 7 hold the RIFF chunk size and are skipped. RIFF alone is not enough, as other
  // kinds of file use the same container.
  if (bytes.size() >= 12 && starts_with(bytes, "RIFF") && bytes.compare(8, 4, "WEBP") == 0) return ImageFormat::WebP;

  if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) return ImageFormat::Gif;
  if (starts_with(bytes, "BM")) return ImageFormat::Bmp;
  // The explicit length 4 is needed because these signatures contain a zero byte, where a plain
  // string literal would end.
  if (starts_with(bytes, std::string_view("II*\0", 4)) || starts_with(bytes, std::string_view("MM\0*", 4))) {
    return ImageFormat::Tiff;
  }

  static constexpr std::string_view kOthers[] = {
      std::string_view("\0\0\1\0", 4),  // ICO
      std::string_view("\0\0\2\0", 4),  // CUR
      "qoif",                           // QOI
      "DDS ",                           // DirectDraw surface
      "farbfeld",                       // farbfeld
      "#?RADIANCE",
      "#?RGBE",                               // Radiance HDR
      "\x76\x2f\x31\x01",                     // OpenEXR
      "8BPS",                                 // Photoshop
      std::string_view("\0\0\0\x0cjP  ", 8),  // JPEG 2000
      "\xff\x0a",                             // JPEG XL codestream
  };
  for (std::string_view signature : kOthers) {
    if (starts_with(bytes, signature)) return ImageFormat::Unsupported;
  }
  // ISO base media files branded as AVIF or HEIF.
  if (bytes.size() >= 12 && bytes.compare(4, 4, "ftyp") == 0) {
    // The file starts with a 4-byte box size and "ftyp", so the major brand sits at bytes 8 to 11.
    std::string_view brand = bytes.substr(8, 4);
    if (brand == "avif" || brand == "avis" || brand == "heic" || brand == "heix" || brand == "mif1") {
      return ImageFormat::Unsupported;
    }
  }
  // Netpbm: "P1" to "P7" followed by white space.
  if (bytes.size() >= 3 && bytes[0] == 'P' && bytes[1] >= '1' && bytes[1] <= '7' &&
      (bytes[2] == ' ' || bytes[2] == '\n' || bytes[2] == '\r' || bytes[2] == '\t')) {
    return ImageFormat::Unsupported;
  }
  return ImageFormat::Unknown;
}

ImageFormat image_format_for_extension(std::string_view file_name) {
  // Takes the part after the last dot, so "scan.old.PNG" gives "png". A name ending in a dot gives
  // an empty extension, which matches nothing and returns Unknown.
  const size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return ImageFormat::Unknown;
  std::string extension(file_name.substr(dot + 1));
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (extension == "png") return ImageFormat::Png;
  if (extension == "jpg" || extension == "jpeg" || extension == "jpe" || extension == "jfif") return ImageFormat::Jpeg;
  if (extension == "webp") return ImageFormat::WebP;
  if (extension == "gif") return ImageFormat::Gif;
  if (extension == "bmp" || extension == "dib") return ImageFormat::Bmp;
  if (extension == "tif" || extension == "tiff") return ImageFormat::Tiff;
  return ImageFormat::Unknown;
}

Result<ImageSize> read_image_size(std::string_view bytes, ImageFormat format) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  switch (format) {
    case ImageFormat::Png: {
      // The signature, then IHDR first: length 13, its type, width and height.
      if (bytes.size() < 24 || !starts_with(bytes, "\x89PNG\r\n\x1a\n") || bytes.compare(12, 4, "IHDR") != 0) {
        return fail("invalid PNG header");
      }
      // Reads a big-endian number whatever the machine's byte order: bytes 00 00 04 00 give 1024.
      // The size check above covers the highest byte read, 23.
      auto be32 = [&](size_t at) {
        return uint32_t{data[at]} << 24 | uint32_t{data[at + 1]} << 16 | uint32_t{data[at + 2]} << 8 | data[at + 3];
      };
      ImageSize size{be32(16), be32(20)};
      // PNG allows sides from 1 to 2^31 - 1.
      if (size.width == 0 || size.height == 0 || size.width > PNG_UINT_31_MAX || size.height > PNG_UINT_31_MAX) {
        return fail("invalid PNG dimensions");
      }
      return size;
    }
    case ImageFormat::Jpeg:
      return read_jpeg_size(bytes);
    case ImageFormat::WebP: {
      int width = 0, height = 0;
      if (!WebPGetInfo(data, bytes.size(), &width, &height) || width <= 0 || height <= 0) {
        return fail("invalid WebP header");
      }
      return ImageSize{static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
    }
    case ImageFormat::Gif:
      return read_gif_size(bytes);
    case ImageFormat::Bmp:
      return read_bmp_size(bytes);
    case ImageFormat::Tiff:
      return read_tiff_size(bytes);
    default:
      return fail("no decoder for this format");
  }
}

// Does not sniff: `format` decides which decoder runs, and bytes of another format fail inside it.
Result<PixelImage> decode_image(std::string_view bytes, ImageFormat format, const DecodeLimits& limits,
                                PixelMeter* meter) {
  switch (format) {
    case ImageFormat::Png:
      return decode_png(bytes, limits, meter);
    case ImageFormat::Jpeg:
      return decode_jpeg(bytes, limits, meter);
    case ImageFormat::WebP:
      return decode_webp(bytes, limits, meter);
    case ImageFormat::Gif:
      return decode_gif(bytes, limits, meter);
    case ImageFormat::Bmp:
      return decode_bmp(bytes, limits, meter);
    case ImageFormat::Tiff:
      return decode_tiff(bytes, limits, meter);
    default:
      return fail("no decoder for this format");
  }
}

Result<std::string> encode_png(const PixelImage& image, uint64_t max_bytes, bool* too_large) {
  // Cleared before any return, so the caller can read it after every failure. The pointer may be
  // null.
  if (too_large) *too_large = false;
  // Also guards the row loop below: a buffer smaller than height times row size would be read past
  // its end.
  if (image.channels < 1 || image.channels > 4 || (image.bit_depth != 8 && image.bit_depth != 16) || image.width == 0 ||
      image.height == 0 || image.pixels.size() < image.row_bytes() * image.height) {
    return fail("invalid image layout");
  }
  PngWrite state_storage;
  PngWrite* const state = &state_storage;
  state->max_bytes = max_bytes;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, state, png_write_fail, png_ignore_warning);
  if (png == nullptr) return fail(kNoMemory);
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return fail(kNoMemory);
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    // png_write_bytes sets the flag just before it raises the error that leads here.
    if (too_large) *too_large = state->too_large;
    return fail(state->message);
  }
  png_set_write_fn(png, state, png_write_bytes, png_flush_nothing);
  png_set_IHDR(png, info, image.width, image.height, static_cast<int>(image.bit_depth), png_color_type(image.channels),
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Write transformations are set after png_write_info. PNG wants the high byte first, so
  // little-endian samples are swapped on the way out.
  if (image.bit_depth == 16 && kLittleEndian) png_set_swap(png);
  const size_t row_bytes = image.row_bytes();
  for (uint32_t y = 0; y < image.height; ++y) {
    // libpng swaps bytes in its own copy of the row, so the cast does not lead to changes in
    // `image`.
    png_write_row(png, const_cast<png_bytep>(image.pixels.data() + row_bytes * y));
  }
  // Writes the closing chunk. It can still exceed max_bytes, in which case it jumps to the setjmp
  // branch like any other write.
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return std::move(state->out);
}

}  // namespace quillmar
