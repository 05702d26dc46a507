// One input is a kept projection text and a text read against it, split at
// the first line holding only "---" (no such line: the input is read against
// nothing kept). Reading in pieces must give what the strict parser gives:
// the same refusal, or the same document, members in the same order.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "conversation_projection/projection_documents.h"
#include "fuzz_support.h"
#include "support/json.h"

using quillmar::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  quillmar::forget_projection_documents();
  if (const size_t split = text.find("\n---\n"); split != std::string_view::npos) {
    (void)quillmar::parsed_projection(text.substr(0, split));
    text.remove_prefix(split + 5);
  }
  quillmar::Result<quillmar::ordered_json> pieces = quillmar::parse_projection_text(text);
  quillmar::Result<quillmar::ordered_json> whole = quillmar::parse_strict_json(text);
  require(pieces.ok() == whole.ok());
  if (!whole) {
    require(pieces.error() == whole.error());
    return 0;
  }
  require(*pieces == *whole);
  require(quillmar::write_compact(*pieces) == quillmar::write_compact(*whole));
  return 0;
}
