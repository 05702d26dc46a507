#include "solvan_home/path_text.h"

#include "support/json.h"
#include "support/utf8.h"

namespace quillmar {

std::string path_text(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  if (is_valid_utf8(bytes)) return bytes;
  // The JSON writer replaces invalid sequences; reading its output back
  // undoes the quoting and escaping (lenient: it is our own writer's text).
  return ordered_json::parse(write_compact(ordered_json(bytes))).get<std::string>();
}

}  // namespace quillmar
