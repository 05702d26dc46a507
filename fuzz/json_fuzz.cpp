// One input is one JSON text for the strict parser. What it accepts must
// write out as text it accepts again, to the same value. The input is also
// read as the end of a string long enough to be read apart from the lexer:
// the value, or the refusal with its position, is the lexer's own.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "support/json.h"

using quillmar::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (text.find('\0') == std::string_view::npos) {
    const std::string long_string = "[\"" + std::string(70000, 'x') + std::string(text) + "\"]";
    quillmar::Result<quillmar::ordered_json> apart = quillmar::parse_strict_json(long_string);
    try {
      const quillmar::ordered_json lexed = quillmar::ordered_json::parse(long_string);
      require(apart.ok() && *apart == lexed);
    } catch (const quillmar::ordered_json::parse_error& e) {
      const std::string what = e.what();
      require(!apart.ok() && apart.error() == what.substr(what.find("] ") + 2));
    }
  }
  quillmar::Result<quillmar::ordered_json> parsed = quillmar::parse_strict_json(text);
  if (!parsed) {
    require(!parsed.error().empty());
    return 0;
  }
  const std::string compact = quillmar::write_compact(*parsed);
  quillmar::Result<quillmar::ordered_json> again = quillmar::parse_strict_json(compact);
  require(again.ok());
  require(quillmar::json_values_equal(*parsed, *again));
  require(quillmar::write_compact(*again) == compact);
  quillmar::Result<quillmar::ordered_json> pretty = quillmar::parse_strict_json(quillmar::write_pretty(*parsed));
  require(pretty.ok() && quillmar::json_values_equal(*parsed, *pretty));
  return 0;
}
