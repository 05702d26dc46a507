// The shell's own commands: the two answers of the quit handshake and
// opening web links in the user's browser.
#pragma once

#include <string>

#include "main/command_table.h"

namespace quillmar {

Result<nlohmann::ordered_json> confirm_desktop_quit(CommandCall& call);
Result<nlohmann::ordered_json> cancel_desktop_quit(CommandCall& call);

// Opens an absolute http or https URL, normalized, in the user's browser.
Result<nlohmann::ordered_json> open_external_url(CommandCall& call);

// Hands `url` to the system opener and returns once it started.
Status open_url(App& app, const std::string& url);

}  // namespace quillmar
