// Bodies of the Journey commands: the thread document, the registry, thread
// provisioning and restart, the workspace and the appearance images.
#include <filesystem>
#include <vector>

#include "appearance_images/appearance_store.h"
#include "journey_ids/journey_ids.h"
#include "journey_provisioning/thread_lifecycle.h"
#include "journey_registry/registry_sync.h"
#include "journey_thread/thread_store.h"
#include "journey_workspace/journey_preferences.h"
#include "journey_workspace/workspace_readers.h"
#include "main/app.h"
#include "main/app_parts.h"
#include "main/body_support.h"
#include "main/command_bodies.h"

namespace quillmar::bodies {

using nlohmann::ordered_json;

namespace {

// The registered project folder of the call's Journey.
Result<std::filesystem::path> journey_root(CommandCall& call, BoundHome& home) {
  return registered_journey_root(home, call.args.string("journeyId"));
}

}  // namespace

// {journeyId}: the text as a JSON string, or null.
Result<ordered_json> load_journey_thread(CommandCall& call) {
  BoundHome home = call.app.bound_home();
  return text_or_null(quillmar::load_journey_thread(home, call.args.string("journeyId")));
}

// {journeyId, payload}: null.
Result<ordered_json> save_journey_thread(CommandCall& call) {
  BoundHome home = call.app.bound_home();
  return done(quillmar::save_journey_thread(home, call.args.string("journeyId"), call.args.string("payload")));
}

Result<ordered_json> load_journey_registry(CommandCall& call) {
  BoundHome home = call.app.bound_home();
  return text_or_null(quillmar::load_journey_registry(home));
}

Result<ordered_json> refresh_journey_registry(CommandCall& call) {
  BoundHome home = call.app.bound_home();
  Result<std::string> text = quillmar::refresh_journey_registry(host_access(call.app, home));
  if (!text) return text.failure();
  return ordered_json(std::move(text).value());
}

Result<ordered_json> mutate_journey_registry(CommandCall& call) {
  BoundHome home = call.app.bound_home();
  Result<std::string> text = quillmar::mutate_journey_registry(
      host_access(call.app, home), call.args.string("activeJourneyId"), call.args.string("requestJson"),
      call.args.optional_string("replacementJourneyId"));
  if (!text) return text.failure();
  return ordered_json(std::move(text).value());
}

// {journeyId, journeyName}: the thread object.
Result<ordered_json> provision_journey_thread(CommandCall& call) {
  BoundHome home = call.app.bound_home();
  return quillmar::provision_journey_thread(lifecycle_context(call.app, home), call.app.states().journey_provisioning,
                                            call.args.string("journeyId"), call.args.string("journeyName"));
}

Result<ordered_json> restart_journey_thread(CommandCall& call) {
  BoundHome home = call.app.bound_home();
  return quillmar::restart_journey_thread(lifecycle_context(call.app, home), call.app.states().journey_provisioning,
                                          call.args.string("journeyId"), call.args.string("journeyName"));
}

// null when the preferences file cannot be inspected, else its text.
Result<ordered_json> load_journey_preferences(CommandCall& call) {
  BoundHome home = call.app.bound_home();
  return quillmar::load_journey_preferences(home);
}

// {payload}: stores the text byte for byte; null.
Result<ordered_json> save_journey_preferences(CommandCall& call) {
  BoundHome home = call.app.bound_home();
  return done(quillmar::save_journey_preferences(home, call.args.string("payload")));
}

// Opens the folder picker; answers later with the folder's text or null.
Result<ordered_json> choose_project_directory(CommandCall& call) {
  if (!call.defer) return fail("The folder picker cannot answer this caller.");
  Reply reply = call.defer();
  PickerRequest request;
  request.title = "Choose Journey project directory";
  request.folders = true;
  call.app.desktop().pick(
      request, [reply](std::vector<std::filesystem::path> chosen) { reply(picked_project_directory(chosen)); });
  return ordered_json(nullptr);  // the answer goes through `reply`
}

// {journeyId, relativePath?}: one folder level as a JourneyDocumentationTree.
Result<ordered_json> list_journey_documentation(CommandCall& call) {
  BoundHome home = call.app.bound_home();
  Result<std::filesystem::path> folder = journey_root(call, home);
  if (!folder) return folder.failure();
  return list_journey_documentation_at(*folder, call.args.optional_string("relativePath"));
}

// {journeyId, relativePath}: a JourneyDocumentContent preview.
Result<ordered_json> read_journey_document(CommandCall& call) {
  BoundHome home = call.app.bound_home();
  Result<std::filesystem::path> folder = journey_root(call, home);
  if (!folder) return folder.failure();
  return read_journey_document_at(*folder, call.args.string("relativePath"));
}

// {journeyId, relativePath}: hands the file to the system opener; null.
Result<ordered_json> open_journey_document(CommandCall& call) {
  BoundHome home = call.app.bound_home();
  Result<std::filesystem::path> folder = journey_root(call, home);
  if (!folder) return folder.failure();
  return done(open_journey_document_at(call.app.desktop(), *folder, call.args.string("relativePath")));
}

// {journeyId, relativePath}: shows the file or folder in the file manager; null.
Result<ordered_json> reveal_journey_artifact(CommandCall& call) {
  BoundHome home = call.app.bound_home();
  Result<std::filesystem::path> folder = journey_root(call, home);
  if (!folder) return folder.failure();
  return done(reveal_journey_artifact_at(call.app.desktop(), *folder, call.args.string("relativePath")));
}

// {journeyId}: the JourneyCanvas record.
Result<ordered_json> read_journey_canvas(CommandCall& call) {
  BoundHome home = call.app.bound_home();
  Result<std::filesystem::path> folder = journey_root(call, home);
  if (!folder) return folder.failure();
  return read_journey_canvas_at(*folder);
}

// {journeyId}: the JourneyProjectionBundleTransport, read on the blocking
// pool. No lock.
Result<ordered_json> load_journey_projections(CommandCall& call) {
  Result<std::string> id = sanitize_journey_id(call.args.string("journeyId"));
  if (!id) return id.failure();
  BoundHome home = call.app.bound_home();
  Result<std::filesystem::path> folder = registered_journey_root(home, *id);
  if (!folder) return folder.failure();
  return await_task(
      call.app.blocking_pool(),
      [folder = *folder, id = *id]() -> Result<ordered_json> { return load_journey_projections_at(folder, id); },
      "Could not inspect Journey projections: ");
}

// -> the avatar's data URL, or null when there is none.
Result<ordered_json> load_user_avatar(CommandCall& call) {
  return quillmar::load_user_avatar(call.app.homes().app_data);
}

// -> the new avatar's data URL, or null when the picker was cancelled.
Result<ordered_json> import_user_avatar(CommandCall& call) {
  return quillmar::import_user_avatar(call.app.desktop(), call.app.homes().app_data);
}

// -> null; a missing avatar counts as removed.
Result<ordered_json> remove_user_avatar(CommandCall& call) {
  return quillmar::remove_user_avatar(call.app.homes().app_data);
}

// journeyId -> the Journey image's data URL, or null when there is none.
Result<ordered_json> load_journey_custom_image(CommandCall& call) {
  BoundHome home = call.app.bound_home();
  return quillmar::load_journey_custom_image(home, call.args.string("journeyId"));
}

// journeyId -> the new image's data URL, or null when the picker was cancelled.
Result<ordered_json> import_journey_custom_image(CommandCall& call) {
  BoundHome home = call.app.bound_home();
  return quillmar::import_journey_custom_image(call.app.desktop(), home, call.args.string("journeyId"));
}

// journeyId -> null; a missing image counts as removed.
Result<ordered_json> remove_journey_custom_image(CommandCall& call) {
  BoundHome home = call.app.bound_home();
  return quillmar::remove_journey_custom_image(home, call.args.string("journeyId"));
}

}  // namespace quillmar::bodies
