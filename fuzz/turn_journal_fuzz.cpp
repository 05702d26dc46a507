// One input is one turn journal document. What the reader accepts must write
// out as a document it accepts again, with the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "turn_journal/turn_journal_record.h"

using quillmar::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  quillmar::Result<quillmar::TurnJournalDocument> document = quillmar::parse_turn_journal_document(text);
  if (!document) {
    require(!document.error().empty());
    return 0;
  }
  const std::string written = quillmar::write_turn_journal_document(*document);
  quillmar::Result<quillmar::TurnJournalDocument> again = quillmar::parse_turn_journal_document(written);
  require(again.ok());
  require(quillmar::write_turn_journal_document(*again) == written);
  return 0;
}
