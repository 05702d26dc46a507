// A decoded raster: rows of interleaved samples, 8 or 16 bits each (16-bit
// samples in host byte order), with 1 (grey), 2 (grey and alpha), 3 (RGB) or
// 4 (RGBA) channels. Its storage is counted by a PixelMeter so a caller can
// learn the most pixel memory one operation held at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace quillmar {

// Live and peak bytes of the pixel buffers charged to it. Not thread-safe:
// one meter serves one operation on one thread.
class PixelMeter {
 public:
  void charge(uint64_t bytes) {
    live_ += bytes;
    if (live_ > peak_) peak_ = live_;
  }
  void release(uint64_t bytes) { live_ -= bytes; }
  uint64_t live() const { return live_; }
  uint64_t peak() const { return peak_; }

 private:
  uint64_t live_ = 0;
  uint64_t peak_ = 0;
};

// A zero-filled byte buffer charged to a meter (or to none) while it lives.
class PixelBuffer {
 public:
  PixelBuffer() = default;
  PixelBuffer(size_t bytes, PixelMeter* meter) : bytes_(bytes), meter_(meter) {
    if (meter_) meter_->charge(bytes_.size());
  }
  PixelBuffer(PixelBuffer&& other) noexcept : bytes_(std::move(other.bytes_)), meter_(other.meter_) {
    other.bytes_.clear();
    other.meter_ = nullptr;
  }
  PixelBuffer& operator=(PixelBuffer&& other) noexcept {
    if (this != &other) {
      reset();
      bytes_ = std::move(other.bytes_);
      meter_ = other.meter_;
      other.bytes_.clear();
      other.meter_ = nullptr;
    }
    return *this;
  }
  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;
  ~PixelBuffer() { reset(); }

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }

 private:
  void reset() {
    if (meter_) meter_->release(bytes_.size());
    meter_ = nullptr;
    std::vector<uint8_t>().swap(bytes_);
  }
  std::vector<uint8_t> bytes_;
  PixelMeter* meter_ = nullptr;
};

struct PixelImage {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t channels = 0;   // 1, 2, 3 or 4
  uint32_t bit_depth = 8;  // 8 or 16
  PixelBuffer pixels;      // height rows of row_bytes()

  size_t sample_bytes() const { return bit_depth / 8; }
  size_t row_bytes() const { return size_t{width} * channels * sample_bytes(); }
};

}  // namespace quillmar
