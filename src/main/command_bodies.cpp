// Which body serves each command. A command whose body is not built yet
// answers one stable error; nothing else pretends to work.
#include <map>

#include "main/command_table.h"

namespace quillmar {
namespace {

const std::map<std::string_view, CommandBody>& bodies() {
  static const std::map<std::string_view, CommandBody> map = {};
  return map;
}

}  // namespace

CommandBody command_body(std::string_view name) {
  auto it = bodies().find(name);
  if (it != bodies().end()) return it->second;
  std::string text = not_available_text(name);
  return [text](CommandCall&) -> Result<nlohmann::json> { return fail(text); };
}

}  // namespace quillmar
