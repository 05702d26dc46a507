// The page's commands of the Journey workspace: preferences, the project
// folder picker, the documentation tree, documents, canvas and projections.
// Serial bodies run under SERIAL, which the dispatcher takes for them.
#pragma once

#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "main/command_table.h"
#include "support/result.h"

namespace quillmar {

// null when the preferences file cannot be inspected, else its text.
Result<nlohmann::ordered_json> load_journey_preferences_command(CommandCall& call);
// {payload}: stores the text byte for byte (temporary file + rename); null.
Result<nlohmann::ordered_json> save_journey_preferences_command(CommandCall& call);
// Opens the folder picker; answers later with the folder's text or null.
Result<nlohmann::ordered_json> choose_project_directory_command(CommandCall& call);
// The answer for what the picker returned: null, the path's text, or a
// refusal of anything that is not a real folder (links included).
Result<nlohmann::ordered_json> picked_project_directory(const std::vector<std::filesystem::path>& chosen);

// {journeyId, relativePath?}: one folder level as a JourneyDocumentationTree.
Result<nlohmann::ordered_json> list_journey_documentation_command(CommandCall& call);
// {journeyId, relativePath}: a JourneyDocumentContent preview.
Result<nlohmann::ordered_json> read_journey_document_command(CommandCall& call);
// {journeyId, relativePath}: hands the file to the system opener; null.
Result<nlohmann::ordered_json> open_journey_document_command(CommandCall& call);
// {journeyId, relativePath}: shows the file or folder in the file manager; null.
Result<nlohmann::ordered_json> reveal_journey_artifact_command(CommandCall& call);
// {journeyId}: the JourneyCanvas record.
Result<nlohmann::ordered_json> read_journey_canvas_command(CommandCall& call);
// {journeyId}: the JourneyProjectionBundleTransport.
Result<nlohmann::ordered_json> load_journey_projections_command(CommandCall& call);

}  // namespace quillmar
