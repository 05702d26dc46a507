// The read-only views of a Journey workspace, given the registered project
// folder: one folder level, a document preview, the resolvers behind opening
// and revealing, the canvas and the projection manifest's notices.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/desktop.h"
#include "support/result.h"

namespace quillmar {

// One folder level (the root when relative_path is absent or blank) as a
// JourneyDocumentationTree. At most 10,000 entries of the folder are read
// and a requested folder lies at most 16 components deep.
Result<nlohmann::ordered_json> list_journey_documentation_at(const std::filesystem::path& project_folder,
                                                             const std::optional<std::string>& relative_path);

struct ResolvedArtifact {
  std::filesystem::path canonical;  // inside the workspace root
  std::string relative_path;        // outward form, "/"-joined
};

// An existing regular file or folder of the workspace, reached without a
// symbolic link at any component.
Result<ResolvedArtifact> resolve_journey_artifact_at(const std::filesystem::path& project_folder,
                                                     std::string_view relative_path);
// The same, for a regular file only.
Result<ResolvedArtifact> resolve_journey_document_file_at(const std::filesystem::path& project_folder,
                                                          std::string_view relative_path);

// Opens a workspace document with the system opener; a file the opener would
// run rather than show is revealed in the file manager instead.
Status open_journey_document_at(Desktop& desktop, const std::filesystem::path& project_folder,
                                std::string_view relative_path);

// Shows a workspace file or folder in the file manager.
Status reveal_journey_artifact_at(Desktop& desktop, const std::filesystem::path& project_folder,
                                  std::string_view relative_path);

// Hands `path` to the system opener without waiting for it.
Status open_path(Desktop& desktop, const std::filesystem::path& path);

// True for a file the opener would run rather than show: one with an execute
// bit, a ".desktop" name, or content starting "[Desktop Entry]".
bool launches_when_opened(const std::filesystem::path& file);

// A JourneyDocumentContent preview of a workspace file of at most 1 MiB.
Result<nlohmann::ordered_json> read_journey_document_at(const std::filesystem::path& project_folder,
                                                        std::string_view relative_path);

// The JourneyCanvas record for "canvas.md" of the workspace root.
Result<nlohmann::ordered_json> read_journey_canvas_at(const std::filesystem::path& project_folder);

// The JourneyProjectionBundleTransport; every manifest problem is a notice
// in `errors`, so this never fails.
nlohmann::ordered_json load_journey_projections_at(const std::filesystem::path& project_folder,
                                                   std::string_view journey_id);

}  // namespace quillmar
