// The working folder of one agent run: the Journey's registered project folder
// when it is fit for the agent, else the neutral folder
// "<home>/Solvan Journeys/<journey id>". Nothing here locks or keeps state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace quillmar {

struct WorkspaceResolution {
  // Canonical when it is the configured folder.
  std::filesystem::path folder;
  // Present exactly when a configured folder was given but not usable.
  std::optional<std::string> notice;
};

// Checks the id first ("Journey id {} cannot name a folder."), then tests the
// configured folder (absolute, exists, is a folder, not inside the Solvan
// home) and falls back to neutral_folder with a notice naming the reason.
Result<WorkspaceResolution> resolve_journey_workspace(std::string_view journey_id,
                                                      const std::optional<std::filesystem::path>& configured_folder,
                                                      const std::filesystem::path& bound_home_folder,
                                                      const std::filesystem::path& user_home);

// "<user_home>/Solvan Journeys/<journey_id>", each level created (0777 before
// the umask) when missing. An existing entry that is not a real folder (a link
// to one included) fails with "{} is not a folder Quillmar can work in.".
// The id is not checked here; resolve_journey_workspace checks it.
Result<std::filesystem::path> neutral_folder(std::string_view journey_id, const std::filesystem::path& user_home);

// Rewrites the "cwd" of the session file's header line to working_folder by
// temporary file + rename. False (nothing written) when the file is missing
// or its header already names the folder.
Result<bool> anchor_session_cwd(const std::filesystem::path& session_file, const std::filesystem::path& working_folder);

// "Journey id {} cannot name a folder." unless the id is 1..128 UTF-8 bytes,
// does not begin with "." and holds only letters, numbers, "-", "." and "_".
Status check_journey_folder_id(std::string_view journey_id);

}  // namespace quillmar
