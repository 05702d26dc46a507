/*
 * Scales an image until it covers a square and cuts the centre out of it, in two passes with a
 * Lanczos filter. fill_square allocates the result, gets the scaled size from fill_size and picks
 * the sample type by bit depth. resample then asks axis_taps for the source positions and weights
 * of each surviving row and column, filters horizontally into a float buffer and filters that
 * vertically into the output. Values stay unrounded between the passes, so rounding happens once.
 */
#include "appearance_images/image_resample.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace quillmar {

namespace {

constexpr double kRadius = 3.0;

double sinc(double x) {
  // The limit at 0 is 1; the formula below would divide zero by zero.
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

double lanczos3(double x) { return std::fabs(x) < kRadius ? sinc(x) * sinc(x / kRadius) : 0.0; }

// The source samples one output position reads and their normalised weights.
struct Taps {
  // Index of the first source sample; weights[i] belongs to sample first + i. The range is clipped
  // to the axis, so the passes need no bounds checks.
  uint32_t first = 0;
  std::vector<float> weights;
};

// Taps of the output positions [offset, offset + count) of an axis whose
// `length` source positions are scaled to `scaled` positions.
std::vector<Taps> axis_taps(uint32_t length, uint64_t scaled, uint64_t offset, uint32_t count) {
  // Source positions per output position: above 1 when shrinking, below 1 when enlarging.
  const double scale = static_cast<double>(length) / static_cast<double>(scaled);
  // Shrinking widens the filter so that no source samples are skipped. From 4000 to 1000 positions
  // the scale is 4 and the support 12, which gives about 24 taps; when enlarging, the radius stays
  // 3.
  const double filter_scale = std::max(scale, 1.0);
  const double support = kRadius * filter_scale;
  std::vector<Taps> taps(count);
  for (uint32_t k = 0; k < count; ++k) {
    // The halves align pixel centres. At scale 4, position 0 has its centre at 2.0, the middle of
    // source positions 0 to 3.
    const double center = (static_cast<double>(offset + k) + 0.5) * scale;
    // Near the edges the window is cut off at the image border. Dividing by the sum below makes up
    // for the missing weight.
    int64_t left = std::max<int64_t>(0, static_cast<int64_t>(std::floor(center - support)));
    int64_t right = std::min<int64_t>(length, static_cast<int64_t>(std::ceil(center + support)));
    std::vector<double> raw;
    double sum = 0.0;
    for (int64_t j = left; j < right; ++j) {
      const double w = lanczos3((static_cast<double>(j) + 0.5 - center) / filter_scale);
      raw.push_back(w);
      sum += w;
    }
    if (raw.empty() || std::fabs(sum) < 1e-12) {  // no usable support: nearest sample
      left = std::clamp<int64_t>(static_cast<int64_t>(center), 0, length - 1);
      raw.assign(1, 1.0);
      sum = 1.0;
    }
    taps[k].first = static_cast<uint32_t>(left);
    taps[k].weights.reserve(raw.size());
    // The weights add up to 1, so a flat area keeps its value.
    for (double w : raw) taps[k].weights.push_back(static_cast<float>(w / sum));
  }
  return taps;
}

template <typename Sample>
void resample(const PixelImage& source, uint32_t side, FillSize scaled, PixelImage& out, PixelMeter* meter) {
  const uint32_t channels = source.channels;
  // Half of the overflow is the offset of the square. A source 16,384 wide and 1 high with side
  // 512 scales to 8,388,608 columns, and the window starts at 4,194,048. fill_size never returns
  // less than `side`, so the subtraction cannot wrap.
  const std::vector<Taps> columns = axis_taps(source.width, scaled.width, (scaled.width - side) / 2, side);
  const std::vector<Taps> rows = axis_taps(source.height, scaled.height, (scaled.height - side) / 2, side);

  // The source rows the window reads, a contiguous band.
  uint32_t row_lo = rows.front().first;
  uint32_t row_hi = 0;
  for (const Taps& t : rows) {
    row_lo = std::min(row_lo, t.first);
    row_hi = std::max<uint32_t>(row_hi, t.first + static_cast<uint32_t>(t.weights.size()));
  }

  // Horizontal pass over the band only: side columns per band row.
  const size_t band_stride = size_t{side} * channels;
  // Takes (row_hi - row_lo) * side * channels floats and is counted by the meter like the pixels.
  PixelBuffer band_storage(size_t{row_hi - row_lo} * band_stride * sizeof(float), meter);
  float* band = reinterpret_cast<float*>(band_storage.data());
  const size_t source_row_bytes = source.row_bytes();
  for (uint32_t y = row_lo; y < row_hi; ++y) {
    const auto* in = reinterpret_cast<const Sample*>(source.pixels.data() + source_row_bytes * y);
    float* dst = band + size_t{y - row_lo} * band_stride;
    for (uint32_t x = 0; x < side; ++x) {
      const Taps& t = columns[x];
      for (uint32_t c = 0; c < channels; ++c) {
        float acc = 0.0f;
        const Sample* s = in + size_t{t.first} * channels + c;
        for (float w : t.weights) {
          acc += w * static_cast<float>(*s);
          s += channels;
        }
        dst[size_t{x} * channels + c] = acc;
      }
    }
  }

  // Vertical pass into the output samples.
  constexpr float kMax = static_cast<float>(Sample(~Sample(0)));
  const size_t out_row_bytes = out.row_bytes();
  for (uint32_t y = 0; y < side; ++y) {
    const Taps& t = rows[y];
    auto* dst = reinterpret_cast<Sample*>(out.pixels.data() + out_row_bytes * y);
    for (size_t i = 0; i < band_stride; ++i) {
      float acc = 0.0f;
      // Row taps count from the top of the source, while the band starts at row_lo, hence the
      // subtraction.
      const float* s = band + size_t{t.first - row_lo} * band_stride + i;
      for (float w : t.weights) {
        acc += w * *s;
        s += band_stride;
      }
      // Lanczos has negative weights, so results can overshoot at sharp edges. Clamping to 0..255
      // or 0..65535 before the cast keeps them from wrapping.
      dst[i] = static_cast<Sample>(std::clamp(std::round(acc), 0.0f, kMax));
    }
  }
}

}  // namespace

FillSize fill_size(uint32_t width, uint32_t height, uint32_t side) {
  // The shorter side becomes `side`; the longer is scaled by the same ratio
  // and rounded to the nearest whole pixel.
  auto scale = [side](uint64_t longer, uint64_t shorter) {
    // Adding `shorter` before dividing by twice its value rounds to nearest: 5 x 3 with side 100
    // gives 1003 / 6 = 167 for the longer side.
    return std::max<uint64_t>(side, (2 * longer * side + shorter) / (2 * shorter));
  };
  if (width <= height) return {side, scale(height, width)};
  return {scale(width, height), side};
}

PixelImage fill_square(const PixelImage& source, uint32_t side, PixelMeter* meter) {
  PixelImage out;
  out.width = side;
  out.height = side;
  out.channels = source.channels;
  out.bit_depth = source.bit_depth;
  out.pixels = PixelBuffer(out.row_bytes() * side, meter);
  const FillSize scaled = fill_size(source.width, source.height, side);
  // The sample type must match the bit depth, as resample steps through the raw bytes by its size.
  // Anything other than 16 is read as 8-bit.
  if (source.bit_depth == 16) {
    resample<uint16_t>(source, side, scaled, out, meter);
  } else {
    resample<uint8_t>(source, side, scaled, out, meter);
  }
  return out;
}

}  // namespace quillmar
