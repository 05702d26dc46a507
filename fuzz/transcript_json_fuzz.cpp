// One input is one session file. The fast inspection written straight to
// JSON must give the strict read's answer byte for byte, or the same error,
// in both scopes and however the file is cut into parts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "pi_session/transcript_json.h"
#include "pi_session/transcript_reads.h"
#include "support/json.h"

using quillmar::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::filesystem::path& path =
      quillmar::fuzz::scratch_file(std::string_view(reinterpret_cast<const char*>(data), size));
  for (quillmar::PiTranscriptScope scope :
       {quillmar::PiTranscriptScope::Complete, quillmar::PiTranscriptScope::CurrentSegment}) {
    quillmar::Result<quillmar::DedicatedPiTranscriptInspection> strict =
        quillmar::read_inspected_pi_transcript(path, scope);
    std::string want;
    if (strict) want = quillmar::write_compact(quillmar::to_ordered_json(std::move(*strict)));
    for (size_t parts : {size_t{1}, size_t{3}}) {
      quillmar::Result<std::string> fast = quillmar::read_inspected_pi_transcript_json(path, scope, parts);
      require(fast.ok() == strict.ok());
      if (fast) {
        require(*fast == want);
      } else {
        require(fast.error() == strict.error());
      }
    }
  }
  return 0;
}
