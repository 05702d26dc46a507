/*
 * Inflates the embedded Brotli files on the first lookup and keeps them in one static list, so
 * later lookups only compare paths and returned pointers stay valid while the process runs.
 */
#include "page_assets/page_assets.h"

#include <brotli/decode.h>

#include <stdexcept>

namespace quillmar {
namespace {

std::string decompress(std::string_view data) {
  std::string out;
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  size_t available_in = data.size();
  auto next_in = reinterpret_cast<const uint8_t*>(data.data());
  BrotliDecoderResult result;
  do {
    uint8_t buffer[65536];
    size_t available_out = sizeof buffer;
    uint8_t* next_out = buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    // `available_out` is the unused room: with 1000 of 65536 bytes left, 64536 are appended.
    out.append(reinterpret_cast<char*>(buffer), sizeof buffer - available_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  // Truncated data ends the loop asking for more input, and so throws here too.
  if (result != BROTLI_DECODER_RESULT_SUCCESS) throw std::runtime_error("embedded page file is corrupt");
  return out;
}

const std::vector<PageFile>& page_files() {
  // If an inflation throws, the list stays uninitialised and the next lookup tries again.
  static const std::vector<PageFile> files = [] {
    std::vector<PageFile> v;
    for (const auto& f : compressed_page_files()) {
      v.push_back(PageFile{std::string(f.path), std::string(f.mime), decompress(f.brotli)});
    }
    return v;
  }();
  return files;
}

}  // namespace

const PageFile* find_page_file(std::string_view path) {
  if (path == "/") path = "/index.html";
  for (const auto& f : page_files()) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

}  // namespace quillmar
