// Which of the user's global Pi extensions a Pi run receives. Reads the
// agent folder (~/.pi/agent) afresh at every call, never writes, never fails:
// every entry left out is explained by one warning sentence. No lock and no
// state; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar {

struct GlobalExtensionResolution {
  // Canonical entry paths, each once, in the order of admission: the
  // settings' packages in list order, then the "extensions" folder in byte
  // order of names.
  std::vector<std::filesystem::path> paths;
  // One sentence per entry left out, in the order the entries were met.
  std::vector<std::string> warnings;
};

// Canonicalises `entry` and appends it to `resolution.paths` unless it does
// not resolve, contains "solvan-logger" or is there already (dropped
// silently). `label` names the origin in warnings: "package 'npm:x'" or
// "user extension 'x'".
void admit_entry(const std::filesystem::path& entry, std::string_view label, GlobalExtensionResolution& resolution);

// The admitted extensions of `agent_dir`: the entries of the "npm:" packages
// listed in "settings.json" (packages named in `excepted` left out, byte for
// byte), then the user's own extensions in "extensions".
GlobalExtensionResolution resolve_global_pi_extensions_except(const std::filesystem::path& agent_dir,
                                                              const std::vector<std::string>& excepted);

}  // namespace quillmar
