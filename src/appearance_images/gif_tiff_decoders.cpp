// GIF through giflib and TIFF through libtiff, both reading from memory.
#include <gif_lib.h>
#include <tiffio.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "appearance_images/more_decoders.h"

namespace quillmar {

namespace {

constexpr const char* kOverLimit = "the decoded image would pass the memory limit";

// Both limits are inclusive, and a `max_pixels` of zero means no pixel limit. Callers ask before
// they allocate.
bool within_limits(uint64_t width, uint64_t height, uint64_t channels, const DecodeLimits& limits) {
  if (limits.max_pixels != 0 && width * height > limits.max_pixels) return false;
  return width * height * channels <= limits.max_decoded_bytes;
}

// ---- GIF -----------------------------------------------------------------

struct MemoryInput {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t offset = 0;
};

int gif_read(GifFileType* gif, GifByteType* out, int count) {
  auto* input = static_cast<MemoryInput*>(gif->UserData);
  if (count <= 0) return 0;
  // Near the end fewer bytes come back than were asked for, which tells giflib that the data has
  // run out. The cap also keeps `offset` from passing `size`, so the subtraction cannot wrap.
  size_t n = std::min(static_cast<size_t>(count), input->size - input->offset);
  std::memcpy(out, input->data + input->offset, n);
  input->offset += n;
  return static_cast<int>(n);
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};
using GifHandle = std::unique_ptr<GifFileType, GifCloser>;

// giflib keeps the pointer to `input` and reads through it later, so `input` and the bytes behind
// it must outlive the handle. Callers therefore declare `input` first, which destroys it last.
Result<GifHandle> open_gif(std::string_view bytes, MemoryInput& input) {
  input.data = reinterpret_cast<const uint8_t*>(bytes.data());
  input.size = bytes.size();
  int error = 0;
  GifHandle gif(DGifOpen(&input, gif_read, &error));
  // GifErrorString returns null for a code it does not know, hence the fallback text.
  if (!gif) return fail(GifErrorString(error) ? GifErrorString(error) : "invalid GIF stream");
  if (gif->SWidth <= 0 || gif->SHeight <= 0) return fail("invalid GIF dimensions");
  return gif;
}

// Walks the records up to the first image, draws it on a canvas the size of the logical screen and
// returns. Later frames are not read.
Result<PixelImage> gif_first_frame(GifFileType* gif, const DecodeLimits& limits, PixelMeter* meter) {
  const uint32_t width = static_cast<uint32_t>(gif->SWidth);
  const uint32_t height = static_cast<uint32_t>(gif->SHeight);
  if (!within_limits(width, height, 4, limits)) return fail(kOverLimit);
  // This is -1, which no colour index equals, so without a graphics control block every index in
  // the table is drawn.
  int transparent = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType record;
    if (DGifGetRecordType(gif, &record) == GIF_ERROR) return fail("invalid GIF record");
    if (record == TERMINATE_RECORD_TYPE) return fail("the GIF holds no image");
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return fail("invalid GIF extension");
      if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr) {
        GraphicsControlBlock control;
        // The first byte of an extension block is its length and the data starts after it. If
        // several control blocks come before the image, the last valid one counts.
        if (DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK) transparent = control.TransparentColor;
      }
      // The remaining sub-blocks must be consumed, or the next record type would be read from the
      // middle of this extension.
      while (block != nullptr) {
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return fail("invalid GIF extension");
      }
      continue;
    }
    if (record != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) == GIF_ERROR) return fail("invalid GIF image descriptor");
    const GifImageDesc& frame = gif->Image;
    // A frame's own colour table takes precedence over the table of the whole screen.
    const ColorMapObject* colors = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
    if (colors == nullptr || colors->Colors == nullptr) return fail("the GIF has no colour table");
    if (frame.Width <= 0 || frame.Height <= 0) return fail("invalid GIF frame dimensions");
    // Each frame line is read whole; only its part on the screen is kept.
    if (!within_limits(static_cast<uint64_t>(frame.Width), 1, 1, limits)) return fail(kOverLimit);

    PixelImage image;
    image.width = width;
    image.height = height;
    image.channels = 4;
    image.bit_depth = 8;
    image.pixels = PixelBuffer(size_t{width} * height * 4, meter);
    std::vector<GifPixelType> line(static_cast<size_t>(frame.Width));

    auto put_row = [&](int row) {
      // A frame may reach beyond the screen, and those parts are dropped: with Top 10 on a screen
      // 12 high, rows 0 and 1 are drawn and the rest are skipped. The sums are 64-bit so they
      // cannot overflow.
      const int64_t y = int64_t{frame.Top} + row;
      if (y < 0 || y >= height) return;
      uint8_t* out = image.pixels.data() + size_t(y) * width * 4;
      for (int x = 0; x < frame.Width; ++x) {
        const int64_t sx = int64_t{frame.Left} + x;
        if (sx < 0 || sx >= width) continue;
        const int index = line[size_t(x)];
        // The second test keeps an index beyond a short colour table from reading past its end.
        if (index == transparent || index >= colors->ColorCount) continue;  // left clear
        const GifColorType& c = colors->Colors[index];
        uint8_t* px = out + size_t(sx) * 4;
        px[0] = c.Red;
        px[1] = c.Green;
        px[2] = c.Blue;
        px[3] = 255;
      }
    };
    if (frame.Interlace) {
      // Interlaced rows arrive in four passes. For 10 rows the order is 0, 8, then 4, then 2, 6,
      // then 1, 3, 5, 7, 9.
      static constexpr int kStart[] = {0, 4, 2, 1};
      static constexpr int kStep[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass) {
        for (int row = kStart[pass]; row < frame.Height; row += kStep[pass]) {
          if (DGifGetLine(gif, line.data(), frame.Width) == GIF_ERROR) return fail("invalid GIF image data");
          put_row(row);
        }
      }
    } else {
      for (int row = 0; row < frame.Height; ++row) {
        // Rows outside the screen are decoded too, because giflib delivers the lines strictly in
        // sequence.
        if (DGifGetLine(gif, line.data(), frame.Width) == GIF_ERROR) return fail("invalid GIF image data");
        put_row(row);
      }
    }
    return image;
  }
}

// ---- TIFF ----------------------------------------------------------------

struct TiffInput {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  uint64_t offset = 0;
  char message[256] = {};
};

tmsize_t tiff_read(thandle_t handle, void* out, tmsize_t count) {
  auto* input = static_cast<TiffInput*>(handle);
  // tiff_seek accepts positions past the end, so this test must come before the subtraction below,
  // which would otherwise wrap.
  if (count <= 0 || input->offset >= input->size) return 0;
  uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(count), input->size - input->offset);
  std::memcpy(out, input->data + input->offset, n);
  input->offset += n;
  return static_cast<tmsize_t>(n);
}

// libtiff asks for a write callback even for a file opened for reading; this one reports that
// nothing was written.
tmsize_t tiff_write(thandle_t, void*, tmsize_t) { return 0; }

toff_t tiff_seek(thandle_t handle, toff_t offset, int whence) {
  auto* input = static_cast<TiffInput*>(handle);
  uint64_t base = whence == SEEK_CUR ? input->offset : whence == SEEK_END ? input->size : 0;
  // The offset is unsigned, so a backward step arrives as a huge number and works by wrapping: 100
  // plus 2^64 - 4 gives 96.
  input->offset = base + offset;
  return input->offset;
}

// There is nothing to release, since the bytes belong to the caller.
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t handle) { return static_cast<TiffInput*>(handle)->size; }

// Gives libtiff the caller's bytes directly instead of copies through tiff_read. The const_cast is
// there because the callback's type has no const; the file is opened for reading.
int tiff_map(thandle_t handle, void** base, toff_t* size) {
  auto* input = static_cast<TiffInput*>(handle);
  *base = const_cast<uint8_t*>(input->data);
  *size = input->size;
  return 1;
}

void tiff_unmap(thandle_t, void*, toff_t) {}

int tiff_error(TIFF*, void* user, const char*, const char* format, va_list args) {
  auto* input = static_cast<TiffInput*>(user);
  // Keeps the latest message for the failure text, cut to 255 characters; a later error replaces
  // an earlier one.
  std::vsnprintf(input->message, sizeof input->message, format, args);
  // A non-zero result tells libtiff the error is dealt with, so its global handler is not called
  // as well.
  return 1;
}

// Warnings are swallowed without touching `message`, so a failure text comes from a real error.
int tiff_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
  void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

Result<TiffHandle> open_tiff(std::string_view bytes, TiffInput& input, uint64_t max_allocation) {
  input.data = reinterpret_cast<const uint8_t*>(bytes.data());
  input.size = bytes.size();
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (options == nullptr) return fail("out of memory");
  TIFFOpenOptionsSetErrorHandlerExtR(options, tiff_error, &input);
  TIFFOpenOptionsSetWarningHandlerExtR(options, tiff_warning, &input);
  // Caps one single allocation inside libtiff, not their sum; zero leaves libtiff's own default.
  if (max_allocation > 0) TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(max_allocation));
  TiffHandle tiff(TIFFClientOpenExt("image", "r", &input, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size,
                                    tiff_map, tiff_unmap, options));
  // The options matter just during the open, and freeing them before the test covers success and
  // failure alike.
  TIFFOpenOptionsFree(options);
  if (!tiff) return fail(input.message[0] ? input.message : "invalid TIFF stream");
  return tiff;
}

Result<ImageSize> tiff_size_of(TIFF* tiff) {
  uint32_t width = 0, height = 0;
  if (TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width) != 1 || TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height) != 1 ||
      width == 0 || height == 0) {
    return fail("invalid TIFF dimensions");
  }
  return ImageSize{width, height};
}

}  // namespace

Result<ImageSize> read_gif_size(std::string_view bytes) {
  MemoryInput input;
  Result<GifHandle> gif = open_gif(bytes, input);
  if (!gif) return gif.failure();
  return ImageSize{static_cast<uint32_t>((*gif)->SWidth), static_cast<uint32_t>((*gif)->SHeight)};
}

Result<PixelImage> decode_gif(std::string_view bytes, const DecodeLimits& limits, PixelMeter* meter) {
  MemoryInput input;
  Result<GifHandle> gif = open_gif(bytes, input);
  if (!gif) return gif.failure();
  try {
    return gif_first_frame(gif->get(), limits, meter);
  } catch (const std::bad_alloc&) {
    return fail("out of memory");
  }
}

Result<ImageSize> read_tiff_size(std::string_view bytes) {
  TiffInput input;
  // Just the two size tags are read here and no pixels are decoded, so no allocation cap is
  // passed.
  Result<TiffHandle> tiff = open_tiff(bytes, input, 0);
  if (!tiff) return tiff.failure();
  return tiff_size_of(tiff->get());
}

Result<PixelImage> decode_tiff(std::string_view bytes, const DecodeLimits& limits, PixelMeter* meter) {
  TiffInput input;
  Result<TiffHandle> tiff = open_tiff(bytes, input, limits.max_decoded_bytes);
  if (!tiff) return tiff.failure();
  Result<ImageSize> size = tiff_size_of(tiff->get());
  if (!size) return size.failure();
  if (!within_limits(size->width, size->height, 4, limits)) return fail(kOverLimit);
  try {
    PixelImage image;
    image.width = size->width;
    image.height = size->height;
    image.channels = 4;
    image.bit_depth = 8;
    image.pixels = PixelBuffer(size_t{size->width} * size->height * 4, meter);
    // The buffer comes from operator new, aligned for 32-bit words.
    auto* raster = reinterpret_cast<uint32_t*>(image.pixels.data());
    // libtiff converts the image to 8-bit RGBA words with the top row first. The final 0 asks it
    // to carry on past decoding errors where it can.
    if (TIFFReadRGBAImageOriented(tiff->get(), size->width, size->height, raster, ORIENTATION_TOPLEFT, 0) != 1) {
      return fail(input.message[0] ? input.message : "invalid TIFF image data");
    }
    const size_t count = size_t{size->width} * size->height;
    for (size_t i = 0; i < count; ++i) {
      // Converts in place: each word is copied out before its four bytes are overwritten. The word
      // 0x80332211 becomes the bytes 11, 22, 33, 80 in hex, on hosts of either byte order.
      const uint32_t word = raster[i];
      uint8_t* px = image.pixels.data() + i * 4;
      px[0] = static_cast<uint8_t>(TIFFGetR(word));
      px[1] = static_cast<uint8_t>(TIFFGetG(word));
      px[2] = static_cast<uint8_t>(TIFFGetB(word));
      px[3] = static_cast<uint8_t>(TIFFGetA(word));
    }
    return image;
  } catch (const std::bad_alloc&) {
    return fail("out of memory");
  }
}

}  // namespace quillmar
