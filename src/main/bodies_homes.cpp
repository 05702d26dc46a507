// Bodies of the Solvan home commands and the learning status.
#include <filesystem>
#include <vector>

#include "home_setup/home_setup.h"
#include "main/app.h"
#include "main/app_parts.h"
#include "main/command_bodies.h"
#include "solvan_learning/solvan_learning.h"

namespace quillmar::bodies {

using nlohmann::ordered_json;

// {kind}: sync, on the main thread, no lock. Shows the desktop's folder
// picker and answers later with the chosen folder's canonical path, or null
// when the user cancels.
Result<ordered_json> choose_runtime_directory(CommandCall& call) {
  std::string_view title = runtime_directory_picker_title(call.args.string("kind"));
  if (title.empty()) return fail("Runtime directory kind is unsupported.");
  if (!call.defer) return fail("The folder picker cannot answer this caller.");
  Reply reply = call.defer();
  PickerRequest request;
  request.title = std::string(title);
  request.folders = true;
  request.multiple = false;
  call.app.desktop().pick(
      request, [reply](std::vector<std::filesystem::path> chosen) { reply(picked_runtime_directory(chosen)); });
  return ordered_json(nullptr);  // the answer goes through `reply`
}

Result<ordered_json> bind_solvan_home(CommandCall& call) {
  return quillmar::bind_solvan_home(home_setup(call.app), std::filesystem::path(call.args.string("homePath")));
}

Result<ordered_json> inspect_home_for_adoption(CommandCall& call) {
  return quillmar::inspect_home_for_adoption(home_setup(call.app), call.args.string("homePath"));
}

Result<ordered_json> adopt_solvan_home(CommandCall& call) {
  return quillmar::adopt_solvan_home(home_setup(call.app), call.args.string("homePath"),
                                     call.args.strings("expectedPending"));
}

Result<ordered_json> create_solvan_home(CommandCall& call) {
  return quillmar::create_solvan_home(home_setup(call.app), call.args.string("userName"),
                                      call.args.optional_string("folder"));
}

Result<ordered_json> solvan_learning_status(CommandCall& call) {
  return solvan_learning::latest_learning_run(call.app.states().solvan_learning);
}

}  // namespace quillmar::bodies
