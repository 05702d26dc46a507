// One input is one URL. A parsed URL's serialization must parse again to
// itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "support/url.h"

using quillmar::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  quillmar::Result<quillmar::WebUrl> url = quillmar::parse_web_url(text);
  if (!url) return 0;
  const std::string href = url->href();
  quillmar::Result<quillmar::WebUrl> again = quillmar::parse_web_url(href);
  require(again.ok());
  require(again->href() == href);
  require(again->scheme == url->scheme && again->host == url->host && again->port == url->port);
  return 0;
}
