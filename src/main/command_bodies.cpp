// Which body serves each command. A command whose body is not built yet
// answers one stable error; nothing else pretends to work.
#include <map>

#include "main/command_table.h"
#include "main/shell_commands.h"
#include "runtime_channel/runtime_diagnostic.h"
#include "whats_new_state/whats_new_state.h"

namespace quillmar {
namespace {

const std::map<std::string_view, CommandBody>& bodies() {
  static const std::map<std::string_view, CommandBody> map = {
      {"cancel_desktop_quit", cancel_desktop_quit},
      {"confirm_desktop_quit", confirm_desktop_quit},
      {"open_external_url", open_external_url},
      {"inspect_runtime_channel", inspect_runtime_channel},
      {"load_whats_new_state", load_whats_new_state_command},
      {"save_whats_new_state", save_whats_new_state_command},
  };
  return map;
}

}  // namespace

CommandBody command_body(std::string_view name) {
  auto it = bodies().find(name);
  if (it != bodies().end()) return it->second;
  std::string text = not_available_text(name);
  return [text](CommandCall&) -> Result<nlohmann::ordered_json> { return fail(text); };
}

}  // namespace quillmar
