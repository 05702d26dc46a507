// Which body serves each command. A command whose body is not built yet
// answers one stable error; nothing else pretends to work.
#include <map>

#include "agent_settings/agent_settings.h"
#include "appearance_images/appearance_commands.h"
#include "home_setup/home_setup.h"
#include "journey_workspace/workspace_commands.h"
#include "journey_provisioning/journey_lifecycle.h"
#include "journey_registry/registry_commands.h"
#include "journey_thread/thread_commands.h"
#include "main/command_table.h"
#include "main/shell_commands.h"
#include "model_intents/model_intents.h"
#include "pi_install/pi_install.h"
#include "pi_compaction/compaction_command.h"
#include "pi_control/control_commands.h"
#include "pi_invocation/start_command.h"
#include "pi_session/context_usage.h"
#include "pi_session/session_leaf.h"
#include "pi_session/transcript_commands.h"
#include "pi_toolchain/model_catalog.h"
#include "runtime_channel/runtime_diagnostic.h"
#include "solvan_learning/solvan_learning.h"
#include "turn_journal/journal_commands.h"
#include "whats_new_state/whats_new_state.h"

namespace quillmar {
namespace {

// The table is built on the first call and is constant afterwards, so concurrent lookups need no
// lock. Its keys are views of string literals, which live as long as the program; a key made from
// a temporary string would dangle. Keys must be unique, because a map keeps just one of two equal
// keys and reports nothing. The function shares its name with the namespace quillmar::bodies, so
// including main/command_bodies.h here would make the plain call bodies() ambiguous.
const std::map<std::string_view, CommandBody>& bodies() {
  // The key is the command's name and the value the function that runs, and the two need not
  // match: "load_journey_thread" leads to load_journey_thread_command, while "list_turn_journal"
  // leads to a function of the same name.
  static const std::map<std::string_view, CommandBody> map = {
      {"load_user_avatar", load_user_avatar}, {"import_user_avatar", import_user_avatar}, {"remove_user_avatar", remove_user_avatar}, {"load_journey_custom_image", load_journey_custom_image}, {"import_journey_custom_image", import_journey_custom_image}, {"remove_journey_custom_image", remove_journey_custom_image},
      {"load_journey_thread", load_journey_thread_command},
      {"save_journey_thread", save_journey_thread_command},
      {"load_journey_registry", load_journey_registry_command},
      {"refresh_journey_registry", refresh_journey_registry_command},
      {"mutate_journey_registry", mutate_journey_registry_command},
      {"provision_journey_thread", provision_journey_thread_command},
      {"restart_journey_thread", restart_journey_thread_command},
      {"load_journey_preferences", load_journey_preferences_command},
      {"save_journey_preferences", save_journey_preferences_command},
      {"choose_project_directory", choose_project_directory_command},
      {"list_journey_documentation", list_journey_documentation_command},
      {"read_journey_document", read_journey_document_command},
      {"open_journey_document", open_journey_document_command},
      {"reveal_journey_artifact", reveal_journey_artifact_command},
      {"read_journey_canvas", read_journey_canvas_command},
      {"load_journey_projections", load_journey_projections_command},
      {"cancel_desktop_quit", cancel_desktop_quit},
      {"confirm_desktop_quit", confirm_desktop_quit},
      {"open_external_url", open_external_url},
      {"inspect_runtime_channel", inspect_runtime_channel},
      {"install_pi", install_pi},
      {"load_whats_new_state", load_whats_new_state_command},
      {"save_whats_new_state", save_whats_new_state_command},
      {"list_pi_models", list_pi_models_command},
      {"load_agent_settings", load_agent_settings_command},
      {"save_agent_settings", save_agent_settings_command},
      {"load_model_intents", load_model_intents_command},
      {"save_model_intents", save_model_intents_command},
      {"adopt_solvan_home", adopt_solvan_home},
      {"bind_solvan_home", bind_solvan_home},
      {"choose_runtime_directory", choose_runtime_directory},
      {"create_solvan_home", create_solvan_home},
      {"inspect_home_for_adoption", inspect_home_for_adoption},
      {"solvan_learning_status", solvan_learning::solvan_learning_status},
      {"list_turn_journal", list_turn_journal},
      {"transition_turn_journal", transition_turn_journal},
      {"interrupt_inactive_turn_journal", interrupt_inactive_turn_journal},
      {"inspect_pi_invocations", inspect_pi_invocations},
      {"release_pi_invocation_lease", release_pi_invocation_lease},
      {"inspect_pi_session_leaf", inspect_pi_session_leaf_command},
      {"start_pi_invocation", start_pi_invocation},
      {"steer_pi_invocation", steer_pi_invocation_command}, {"cancel_pi_invocation", cancel_pi_invocation_command}, {"reap_exited_pi_child", reap_exited_pi_child_command},
      {"compact_pi_session", compact_pi_session},
      {"read_pi_session_context_stats", read_pi_session_context_stats_command},
      {"inspect_dedicated_pi_transcript", inspect_dedicated_pi_transcript_command},
      {"load_dedicated_pi_transcript", load_dedicated_pi_transcript_command},
      {"load_dedicated_pi_user_entries", load_dedicated_pi_user_entries_command},
  };
  // The reference stays valid after the return because the map is static.
  return map;
}

}  // namespace

// Gives a callable body for known and unknown names alike, so an unknown command shows up as a
// failure when the body is run, not as an error of the lookup. The caller gets its own copy of the
// table's entry.
CommandBody command_body(std::string_view name) {
  // Names are compared whole and case-sensitively; "Install_pi" does not find "install_pi".
  auto it = bodies().find(name);
  if (it != bodies().end()) return it->second;
  // The text is made now and captured by value below, since name is only a view and its characters
  // may be gone by the time the body runs.
  std::string text = not_available_text(name);
  // The written result type is needed: it turns the error from fail into the Result that a body
  // has to return.
  return [text](CommandCall&) -> Result<nlohmann::ordered_json> { return fail(text); };
}

}  // namespace quillmar
