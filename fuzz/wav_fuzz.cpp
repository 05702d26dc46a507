// One input is one recording as the page sends it. What the check accepts
// must be the 16 kHz mono 16-bit PCM it promises, of the length it says.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "voice_transcription/voice_transcribe.h"

using quillmar::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view wav(reinterpret_cast<const char*>(data), size);
  quillmar::Result<uint32_t> seconds = quillmar::voice_transcription::validate_wav(wav);
  if (!seconds) return 0;
  require(size <= quillmar::voice_transcription::kMaxWavBytes);
  require(size >= 44);
  // 32,000 bytes a second, rounded up: the samples cannot outlast the file.
  require(uint64_t{*seconds} <= size / 32000 + 1);
  return 0;
}
