// One input is one update manifest as the update endpoint serves it. The
// reader refuses it with its sentence or offers a newer version with a
// download and a signature.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "main/updater.h"

using quillmar::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  quillmar::Result<std::optional<quillmar::FoundUpdate>> found = quillmar::read_update_manifest(text, "0.4.0");
  if (!found) {
    require(!found.error().empty());
    return 0;
  }
  if (!*found) return 0;
  require(!(*found)->version.empty() && !(*found)->url.empty());
  require((*found)->current_version == "0.4.0");
  return 0;
}
