// One input is one outbox file. The read either refuses it or gives a
// document that writes back and reads again to the same value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "solvan_append_outbox/outbox_store.h"
#include "support/json.h"

using quillmar::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::filesystem::path& path =
      quillmar::fuzz::scratch_file(std::string_view(reinterpret_cast<const char*>(data), size));
  quillmar::Result<quillmar::ordered_json> document = quillmar::read_solvan_append_outbox(path);
  if (!document) {
    require(!document.error().empty());
    return 0;
  }
  require(document->is_object());
  (void)quillmar::outbox_items(*document);
  quillmar::Status written = quillmar::write_solvan_append_outbox(path, *document);
  if (!written) return 0;  // the document grew past the limit with its new stamp
  quillmar::Result<quillmar::ordered_json> again = quillmar::read_solvan_append_outbox(path);
  require(again.ok());
  require(quillmar::json_values_equal((*again)["items"], (*document)["items"]));
  return 0;
}
