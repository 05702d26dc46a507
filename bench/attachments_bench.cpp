// Inspecting 32 dropped JPEG files of 20,000,000 pixels each (the most one
// call takes, each at the pixel bound of a preview), against decoding the
// same files whole with the same library and reading them bare.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "appearance_images/image_codec.h"
#include "appearance_images/image_fixtures.h"
#include "desktop_conversations/file_attachments.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kWidth = 5000;
constexpr uint32_t kHeight = 4000;

// A photo-like RGB JPEG: smooth gradients with fine grain.
std::string make_photo() {
  // A fixed seed makes the same picture on every run. The state is captured by reference and
  // carries on from row to row, so the grain does not repeat with each line.
  uint32_t noise = 12345;
  return quillmar::testing::make_jpeg(kWidth, kHeight, false, [&](uint32_t y, uint8_t* row) {
    for (uint32_t x = 0; x < kWidth; ++x) {
      // A linear congruential step; unsigned arithmetic wraps modulo 2^32, which is well defined.
      noise = noise * 1103515245 + 12345;
      // Takes bits 16 to 20, a value from 0 to 31, since the lowest bits of such a generator
      // repeat after short periods.
      const uint8_t grain = static_cast<uint8_t>((noise >> 16) & 0x1f);
      row[3 * x] = static_cast<uint8_t>(x * 255 / kWidth + grain);
      row[3 * x + 1] = static_cast<uint8_t>(y * 255 / kHeight + grain);
      row[3 * x + 2] = static_cast<uint8_t>(((x ^ y) & 0x7f) + grain);
    }
  });
}

// The folder is filled on the first call only, so no benchmark times it once the list is held
// before its loop. One encoded photo is written 32 times.
const std::vector<fs::path>& photos() {
  static const std::vector<fs::path> paths = [] {
    const fs::path folder = fs::temp_directory_path() / "quillmar-bench-attachments";
    fs::create_directories(folder);
    const std::string photo = make_photo();
    std::vector<fs::path> out;
    for (int i = 0; i < 32; ++i) {
      fs::path path = folder / ("photo-" + std::to_string(i) + ".jpg");
      std::ofstream(path, std::ios::binary) << photo;
      // canonical needs an existing file; the temporary stream above has closed it by the end of
      // its statement.
      out.push_back(fs::canonical(path));
    }
    // atexit takes a plain function pointer, so the lambda can capture nothing and builds the
    // folder's path again.
    std::atexit([] { fs::remove_all(fs::temp_directory_path() / "quillmar-bench-attachments"); });
    return out;
  }();
  return paths;
}

void BM_InspectThirtyTwoJpegAttachments(benchmark::State& state) {
  const std::vector<fs::path>& paths = photos();
  for (auto _ : state) {
    auto result = quillmar::inspect_file_attachments_at("bench", paths);
    // Looks at the last of the 32 entries, index 31, and only once the result is known to hold a
    // value.
    if (!result || (*result)["attachments"][31]["kind"] != "image") state.SkipWithError("no preview");
    benchmark::DoNotOptimize(result);
  }
  state.counters["files"] = 32;
}

void BM_DecodeThirtyTwoJpegFilesWhole(benchmark::State& state) {
  const std::vector<fs::path>& paths = photos();
  quillmar::DecodeLimits limits;
  // Exactly one RGB picture: 5000 * 4000 * 3 = 60,000,000 bytes, widened to 64 bits before
  // multiplying.
  limits.max_decoded_bytes = uint64_t{kWidth} * kHeight * 3;
  for (auto _ : state) {
    for (const fs::path& path : paths) {
      // The read is inside the timed loop, so this figure includes the file access that the bare
      // read measures alone.
      auto bytes = quillmar::read_bounded_file(path, 64u << 20);
      auto image = quillmar::decode_image(*bytes, quillmar::ImageFormat::Jpeg, limits, nullptr);
      if (!image) state.SkipWithError("decode failed");
      benchmark::DoNotOptimize(image);
    }
  }
}

void BM_ReadThirtyTwoJpegFiles(benchmark::State& state) {
  const std::vector<fs::path>& paths = photos();
  uint64_t bytes_read = 0;
  for (auto _ : state) {
    for (const fs::path& path : paths) {
      auto bytes = quillmar::read_bounded_file(path, 64u << 20);
      bytes_read += bytes->size();
      benchmark::DoNotOptimize(bytes);
    }
  }
  // bytes_read already sums over all iterations, so it is not multiplied by their number.
  state.SetBytesProcessed(static_cast<int64_t>(bytes_read));
}

// At least two seconds of measuring, so that slow iterations are still repeated.
BENCHMARK(BM_InspectThirtyTwoJpegAttachments)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DecodeThirtyTwoJpegFilesWhole)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ReadThirtyTwoJpegFiles)->Unit(benchmark::kMillisecond);

}  // namespace
