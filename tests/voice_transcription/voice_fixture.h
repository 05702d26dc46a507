// Voice manifests and installed components made by hand for the tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "common/temp_folder.h"
#include "support/hash.h"
#include "support/json.h"

namespace quillmar::testing {

// A manifest file entry for `bytes` served at `url`.
inline nlohmann::ordered_json manifest_file(const std::string& file_name, const std::string& url,
                                            const std::string& bytes) {
  return {{"fileName", file_name}, {"url", url}, {"sha256", sha256_hex(bytes)}, {"sizeBytes", bytes.size()}};
}

// A valid manifest: one linux/x64 executable "engine" and one model
// "base.en" ("model-base.bin"), whose urls are `base` + "/engine" and
// `base` + "/model-base.bin".
inline nlohmann::ordered_json valid_manifest(const std::string& base, const std::string& engine = "engine-bytes",
                                             const std::string& model = "model-bytes") {
  nlohmann::ordered_json exe = manifest_file("engine", base + "/engine", engine);
  exe["platform"] = "linux";
  exe["architecture"] = "x64";
  nlohmann::ordered_json m = manifest_file("model-base.bin", base + "/model-base.bin", model);
  m["id"] = "base.en";
  return {{"schemaVersion", "1.0.0"},
          {"product", "Solvan Desktop"},
          {"component", "whisper.cpp"},
          {"componentVersion", "1.7.2"},
          {"executables", {exe}},
          {"defaultModel", "base.en"},
          {"models", {m}}};
}

// The receipt the installation writes, for files of the given sizes.
inline nlohmann::ordered_json receipt_for(uint64_t executable_size, uint64_t model_size,
                                          const std::string& version = "1.7.2") {
  return sorted_keys(nlohmann::ordered_json{
      {"architecture", "x64"},
      {"component", "whisper.cpp"},
      {"componentVersion", version},
      {"executable", {{"fileName", "engine"}, {"sha256", std::string(64, 'a')}, {"sizeBytes", executable_size}}},
      {"installedAt", "2026-12-16T02:31:04.123Z"},
      {"model",
       {{"fileName", "model-base.bin"},
        {"id", "base.en"},
        {"sha256", std::string(64, 'b')},
        {"sizeBytes", model_size}}},
      {"platform", "linux"},
      {"product", "Solvan Desktop"},
      {"schemaVersion", "1.0.0"}});
}

// A ready component under `app_data`: the receipt and the two files.
inline void install_by_hand(const std::filesystem::path& app_data, const std::string& engine = "#!/bin/sh\n",
                            const std::string& model = "model-bytes") {
  const std::filesystem::path voice = app_data / "voice-transcription";
  put_file(voice / "current" / "engine", engine, 0755);
  put_file(voice / "current" / "model-base.bin", model, 0644);
  put_file(voice / "installed.v1.json", write_compact(receipt_for(engine.size(), model.size())));
}

// WAV building blocks: a little-endian integer of `bytes` bytes, one chunk,
// a "fmt " chunk (16 kHz mono 16-bit PCM unless told), the RIFF frame.
inline std::string le(uint32_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return out;
}
inline std::string chunk(const std::string& id, uint32_t declared, const std::string& payload) {
  return id + le(declared, 4) + payload;
}
inline std::string fmt(uint16_t channels = 1, uint32_t rate = 16000, uint16_t bits = 16, uint16_t tag = 1) {
  return chunk("fmt ", 16,
               le(tag, 2) + le(channels, 2) + le(rate, 4) + le(rate * channels * bits / 8, 4) +
                   le(channels * bits / 8, 2) + le(bits, 2));
}
inline std::string riff(const std::string& chunks) {
  return "RIFF" + le(static_cast<uint32_t>(4 + chunks.size()), 4) + "WAVE" + chunks;
}
// 16 kHz mono 16-bit samples as a WAV.
inline std::string wav_of_samples(const std::string& samples) {
  return riff(fmt() + chunk("data", static_cast<uint32_t>(samples.size()), samples));
}

}  // namespace quillmar::testing
