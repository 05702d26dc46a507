// File mentions in conversation text: which kind of file a reference names,
// which references of a list name existing files, and opening one. A
// reference only ever resolves to an existing regular file; home-relative
// references are walked name by name so that they neither follow a symbolic
// link nor leave the home folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "home_state/home_state.h"
#include "platform/desktop.h"
#include "support/result.h"

namespace quillmar {

inline constexpr size_t kMaxInspectedReferences = 64;
inline constexpr size_t kMaxReferenceBytes = 4096;

// HOME, or USERPROFILE only when HOME is not set at all; an empty value
// fails with "Current-user home directory is unavailable.".
Result<std::filesystem::path> current_user_home_directory();

// The Quillmar root: the parent of `shell_folder`, the desktop shell's
// source folder fixed when the application was built.
Result<std::filesystem::path> harness_root_of(const std::filesystem::path& shell_folder);
// The same for this build's folder.
Result<std::filesystem::path> harness_root();
// The folder whose parent is this build's Quillmar root.
std::filesystem::path built_shell_folder();

// Where references are read: the caller's base folder (absent when missing
// or blank), the home folder (empty when not looked up) and the shell folder
// whose parent is the fallback base.
struct ReferenceBases {
  std::optional<std::string> base_path;
  std::filesystem::path home;
  std::filesystem::path shell_folder;
};

// The canonical path of the existing regular file `reference` names, or
// its one sentence.
Result<std::filesystem::path> resolve_existing_local_file_at(std::string_view reference, const ReferenceBases& bases);

// The same with the home folder looked up for a "~/" reference and this
// build's shell folder.
Result<std::filesystem::path> resolve_existing_local_file(std::string_view reference,
                                                          const std::optional<std::string>& base_path);

// The ChatLocalReferenceDisposition of `reference` for the Journey's
// registered workspace.
Result<nlohmann::ordered_json> classify_chat_local_reference(BoundHome& home, std::string_view journey_id,
                                                             std::string_view reference);

// The references that name existing regular files, exactly as received and
// in their order; at most 64 of at most 4096 bytes each.
Result<nlohmann::ordered_json> inspect_local_references(const std::vector<std::string>& references,
                                                        const std::optional<std::string>& base_path);

// Hands the file `reference` names to the system opener; a file the opener
// would run rather than show is revealed in the file manager instead.
Status open_local_reference(Desktop& desktop, std::string_view reference, const std::optional<std::string>& base_path);

}  // namespace quillmar
