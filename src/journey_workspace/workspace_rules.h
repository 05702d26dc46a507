// The rules every reader of a Journey workspace shares: the workspace root,
// the names never shown, the form of a workspace-relative path, outward
// relative paths, preview kinds and modification times. Nothing here writes.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace quillmar {

inline constexpr uint64_t kWorkspacePreviewMaxBytes = 1048576;

// The canonical form of the registered project folder; it must be a folder.
Result<std::filesystem::path> bounded_documentation_root(const std::filesystem::path& folder);

// True for a name beginning with "." and for the build and dependency
// folder names ("node_modules", "build", ...). The empty name is shown.
bool omitted_workspace_component(std::string_view name);

// The page's workspace-relative path as a relative path of ordinary names.
// A backslash is checked as a slash but kept as part of a name.
Result<std::filesystem::path> validate_document_relative_path(std::string_view text);

// The components of `canonical` below `root`, as text joined with "/".
Result<std::string> documentation_relative_path(const std::filesystem::path& root,
                                                const std::filesystem::path& canonical);

// "markdown" (md, markdown), "text" (txt) or "unavailable", by the final
// name's extension with ASCII letters lower-cased.
std::string documentation_preview_kind(const std::filesystem::path& file);

// Milliseconds since the epoch; none before the epoch.
std::optional<uint64_t> documentation_modified_at(const struct stat& metadata);

// True when `inner` equals `outer` or lies below it, by whole components.
bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace quillmar
