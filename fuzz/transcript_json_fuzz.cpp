// One input is one session file. The fast inspection written straight to
// JSON must give the strict read's answer byte for byte, or the same error,
// in both scopes and however the file is cut into parts; and the kept read of
// the file's first lines, carried on once the rest is appended in place,
// must give what the whole read gives.
#include <cstddef>
#include <cstdint>
#include <fstream>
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
  // The first lines, up to a line feed the first byte picks.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t cut = 0;
  if (size > 0) {
    const size_t feed = text.rfind('\n', size * data[0] / 256);
    cut = feed == std::string_view::npos ? 0 : feed + 1;
  }
  quillmar::forget_kept_inspections();
  quillmar::fuzz::scratch_file(text.substr(0, cut));
  for (quillmar::PiTranscriptScope scope :
       {quillmar::PiTranscriptScope::Complete, quillmar::PiTranscriptScope::CurrentSegment}) {
    (void)quillmar::read_kept_inspected_pi_transcript_json(path, scope);
  }
  {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(text.data() + cut, static_cast<std::streamsize>(size - cut));
    out.close();
    require(static_cast<bool>(out));
  }
  for (quillmar::PiTranscriptScope scope :
       {quillmar::PiTranscriptScope::Complete, quillmar::PiTranscriptScope::CurrentSegment}) {
    quillmar::Result<std::string> whole = quillmar::read_inspected_pi_transcript_json(path, scope, 1);
    quillmar::Result<std::string> kept = quillmar::read_kept_inspected_pi_transcript_json(path, scope);
    require(kept.ok() == whole.ok());
    require(kept ? *kept == *whole : kept.error() == whole.error());
  }
  quillmar::forget_kept_inspections();
  return 0;
}
