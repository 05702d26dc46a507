#include "main/command_table.h"

#include <algorithm>

namespace quillmar {

std::string not_available_text(std::string_view name) {
  return "Command " + std::string(name) + " is not available in this build.";
}

namespace {

struct Row {
  std::string_view name;
  int subsystem;
  Mode mode;
  std::vector<ArgSpec> args;
  std::vector<State> states;
  bool serial;
};

// Grouped by owner: 1 shell, 2 Solvan host and homes, 3 turn journal and
// process registry, 4 Pi runs and sessions, 5 Journeys, 6 Desktop
// Conversations, 7 conversation projections and segments, 8 Solvan append
// outbox, 10 agent toolchain and settings, 11 voice transcription.
const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
    {"cancel_desktop_quit", 1, Mode::Sync, {}, {State::DesktopQuit}, false},
    {"confirm_desktop_quit", 1, Mode::Sync, {}, {State::DesktopQuit}, false},
    {"inspect_runtime_channel", 1, Mode::Sync, {}, {}, false},
    {"load_whats_new_state", 1, Mode::Async, {}, {}, true},
    {"open_external_url", 1, Mode::Sync, {{"url", ArgType::String, false}}, {}, false},
    {"save_whats_new_state", 1, Mode::Async, {{"payload", ArgType::String, false}}, {}, true},
    {"adopt_solvan_home", 2, Mode::Async, {{"homePath", ArgType::String, false}, {"expectedPending", ArgType::Strings, false}}, {}, true},
    {"bind_solvan_home", 2, Mode::Async, {{"homePath", ArgType::String, false}}, {}, true},
    {"choose_runtime_directory", 2, Mode::Sync, {{"kind", ArgType::String, false}}, {}, false},
    {"create_solvan_home", 2, Mode::Async, {{"userName", ArgType::String, false}, {"folder", ArgType::String, true}}, {}, true},
    {"inspect_home_for_adoption", 2, Mode::Async, {{"homePath", ArgType::String, false}}, {}, true},
    {"solvan_learning_status", 2, Mode::Async, {}, {}, false},
    {"inspect_pi_invocations", 3, Mode::Async, {}, {State::PiProcess}, true},
    {"interrupt_inactive_turn_journal", 3, Mode::Async, {{"authority", ArgType::TurnJournalAuthority, false}, {"expectedRevision", ArgType::Integer, false}, {"activeGeneration", ArgType::Integer, false}}, {State::PiProcess}, true},
    {"list_turn_journal", 3, Mode::Async, {{"journeyId", ArgType::String, false}}, {}, true},
    {"release_pi_invocation_lease", 3, Mode::Async, {{"journeyId", ArgType::String, false}, {"runId", ArgType::String, false}}, {State::PiProcess}, true},
    {"transition_turn_journal", 3, Mode::Async, {{"runAuthority", ArgType::RunAuthority, false}, {"request", ArgType::TurnTransitionRequest, false}}, {State::SolvanAppendOutbox}, true},
    {"cancel_pi_invocation", 4, Mode::Async, {{"journeyId", ArgType::String, false}, {"runId", ArgType::String, false}}, {State::PiProcess}, true},
    {"compact_pi_session", 4, Mode::Async, {{"journeyId", ArgType::String, false}, {"threadId", ArgType::String, false}, {"config", ArgType::ProviderConfig, false}, {"customInstructions", ArgType::String, true}}, {State::PiProcess, State::Compaction}, false},
    {"inspect_dedicated_pi_transcript", 4, Mode::Async, {{"journeyId", ArgType::String, false}, {"threadId", ArgType::String, false}, {"generation", ArgType::Integer, false}, {"sessionId", ArgType::String, false}, {"sessionFile", ArgType::String, false}, {"allowInactiveGeneration", ArgType::Boolean, true}, {"scope", ArgType::String, true}}, {}, true},
    {"inspect_pi_session_leaf", 4, Mode::Async, {{"journeyId", ArgType::String, false}, {"threadId", ArgType::String, false}, {"generation", ArgType::Integer, false}, {"sessionId", ArgType::String, false}, {"sessionFile", ArgType::String, false}}, {}, true},
    {"load_dedicated_pi_transcript", 4, Mode::Async, {{"journeyId", ArgType::String, false}, {"threadId", ArgType::String, false}, {"generation", ArgType::Integer, false}, {"sessionId", ArgType::String, false}, {"sessionFile", ArgType::String, false}}, {}, true},
    {"load_dedicated_pi_user_entries", 4, Mode::Async, {{"journeyId", ArgType::String, false}, {"threadId", ArgType::String, false}, {"generation", ArgType::Integer, false}, {"sessionId", ArgType::String, false}, {"sessionFile", ArgType::String, false}}, {}, true},
    {"read_pi_session_context_stats", 4, Mode::Async, {{"journeyId", ArgType::String, false}, {"sessionId", ArgType::String, false}, {"sessionFile", ArgType::String, false}, {"generation", ArgType::Integer, false}, {"threadId", ArgType::String, false}}, {}, false},
    {"reap_exited_pi_child", 4, Mode::Async, {{"journeyId", ArgType::String, false}, {"runId", ArgType::String, false}}, {State::PiProcess}, true},
    {"start_pi_invocation", 4, Mode::Async, {{"prompt", ArgType::String, false}, {"config", ArgType::ProviderConfig, false}, {"runAuthority", ArgType::RunAuthority, false}}, {State::PiProcess, State::Compaction}, true},
    {"steer_pi_invocation", 4, Mode::Async, {{"request", ArgType::SteeringRequest, false}}, {State::PiProcess}, true},
    {"choose_project_directory", 5, Mode::Sync, {}, {}, false},
    {"import_journey_custom_image", 5, Mode::Async, {{"journeyId", ArgType::String, false}}, {}, true},
    {"import_user_avatar", 5, Mode::Async, {}, {}, true},
    {"list_journey_documentation", 5, Mode::Async, {{"journeyId", ArgType::String, false}, {"relativePath", ArgType::String, true}}, {}, true},
    {"load_journey_custom_image", 5, Mode::Async, {{"journeyId", ArgType::String, false}}, {}, true},
    {"load_journey_preferences", 5, Mode::Async, {}, {}, true},
    {"load_journey_projections", 5, Mode::Async, {{"journeyId", ArgType::String, false}}, {}, false},
    {"load_journey_registry", 5, Mode::Async, {}, {}, true},
    {"load_journey_thread", 5, Mode::Async, {{"journeyId", ArgType::String, false}}, {}, true},
    {"load_user_avatar", 5, Mode::Async, {}, {}, true},
    {"mutate_journey_registry", 5, Mode::Async, {{"activeJourneyId", ArgType::String, false}, {"requestJson", ArgType::String, false}, {"replacementJourneyId", ArgType::String, true}}, {}, true},
    {"open_journey_document", 5, Mode::Sync, {{"journeyId", ArgType::String, false}, {"relativePath", ArgType::String, false}}, {}, false},
    {"provision_journey_thread", 5, Mode::Async, {{"journeyId", ArgType::String, false}, {"journeyName", ArgType::String, false}}, {State::JourneyProvisioning}, false},
    {"read_journey_canvas", 5, Mode::Async, {{"journeyId", ArgType::String, false}}, {}, true},
    {"read_journey_document", 5, Mode::Async, {{"journeyId", ArgType::String, false}, {"relativePath", ArgType::String, false}}, {}, true},
    {"refresh_journey_registry", 5, Mode::Async, {}, {}, true},
    {"remove_journey_custom_image", 5, Mode::Async, {{"journeyId", ArgType::String, false}}, {}, true},
    {"remove_user_avatar", 5, Mode::Async, {}, {}, true},
    {"restart_journey_thread", 5, Mode::Async, {{"journeyId", ArgType::String, false}, {"journeyName", ArgType::String, false}}, {State::JourneyProvisioning}, false},
    {"reveal_journey_artifact", 5, Mode::Sync, {{"journeyId", ArgType::String, false}, {"relativePath", ArgType::String, false}}, {}, false},
    {"save_journey_preferences", 5, Mode::Async, {{"payload", ArgType::String, false}}, {}, true},
    {"save_journey_thread", 5, Mode::Async, {{"journeyId", ArgType::String, false}, {"payload", ArgType::String, false}}, {}, true},
    {"choose_file_attachments", 6, Mode::Sync, {{"journeyId", ArgType::String, false}}, {}, false},
    {"classify_chat_local_reference", 6, Mode::Async, {{"journeyId", ArgType::String, false}, {"path", ArgType::String, false}}, {}, true},
    {"create_desktop_conversation", 6, Mode::Async, {{"journeyId", ArgType::String, false}, {"journeyName", ArgType::String, false}, {"title", ArgType::String, false}, {"sourceConversationId", ArgType::String, true}, {"sourceMessageLimit", ArgType::SmallInteger, true}}, {State::JourneyProvisioning, State::JourneyProjectionPersistence}, false},
    {"delete_desktop_conversation", 6, Mode::Async, {{"journeyId", ArgType::String, false}, {"conversationId", ArgType::String, false}}, {State::JourneyProvisioning, State::PiProcess, State::JourneyProjectionPersistence}, true},
    {"inspect_file_attachments", 6, Mode::Async, {{"journeyId", ArgType::String, false}, {"paths", ArgType::Strings, false}}, {}, true},
    {"inspect_local_references", 6, Mode::Async, {{"paths", ArgType::Strings, false}, {"basePath", ArgType::String, true}}, {}, true},
    {"load_composer_drafts", 6, Mode::Async, {}, {}, true},
    {"load_desktop_conversation_catalog", 6, Mode::Async, {{"journeyId", ArgType::String, false}}, {State::JourneyProvisioning, State::JourneyProjectionPersistence}, true},
    {"load_solvan_conversation_catalog", 6, Mode::Async, {{"journeyId", ArgType::String, false}, {"limit", ArgType::SmallInteger, false}}, {}, true},
    {"open_local_reference", 6, Mode::Sync, {{"path", ArgType::String, false}, {"basePath", ArgType::String, true}}, {}, false},
    {"open_solvan_conversation_in_terminal", 6, Mode::Async, {{"journeyId", ArgType::String, false}, {"conversationId", ArgType::String, false}, {"messageLimit", ArgType::SmallInteger, false}}, {}, true},
    {"reconcile_desktop_conversation_catalog_entry", 6, Mode::Async, {{"journeyId", ArgType::String, false}, {"threadId", ArgType::String, false}, {"generation", ArgType::Integer, false}, {"updatedAt", ArgType::String, false}, {"messageCount", ArgType::Integer, false}}, {State::JourneyProjectionPersistence}, true},
    {"rename_desktop_conversation", 6, Mode::Async, {{"journeyId", ArgType::String, false}, {"conversationId", ArgType::String, false}, {"title", ArgType::String, false}}, {State::JourneyProjectionPersistence}, true},
    {"rename_solvan_conversation", 6, Mode::Async, {{"journeyId", ArgType::String, false}, {"conversationId", ArgType::String, false}, {"title", ArgType::String, false}}, {}, true},
    {"restart_desktop_conversation", 6, Mode::Async, {{"journeyId", ArgType::String, false}, {"conversationId", ArgType::String, false}}, {State::JourneyProvisioning, State::JourneyProjectionPersistence}, false},
    {"save_composer_drafts", 6, Mode::Async, {{"payload", ArgType::String, false}}, {}, true},
    {"suggest_desktop_conversation_title", 6, Mode::Async, {{"journeyId", ArgType::String, false}, {"conversationId", ArgType::String, false}, {"excerpts", ArgType::Strings, false}, {"config", ArgType::ProviderConfig, false}}, {State::PiProcess}, false},
    {"load_conversation_segment_projections", 7, Mode::Async, {{"journeyId", ArgType::String, false}, {"threadId", ArgType::String, false}, {"generation", ArgType::Integer, false}, {"sessionId", ArgType::String, false}, {"sessionFile", ArgType::String, false}}, {}, true},
    {"load_conversation_segments", 7, Mode::Async, {{"journeyId", ArgType::String, false}, {"threadId", ArgType::String, false}, {"generation", ArgType::Integer, false}, {"sessionId", ArgType::String, false}}, {}, true},
    {"load_current_conversation_segment_projection", 7, Mode::Async, {{"journeyId", ArgType::String, false}, {"threadId", ArgType::String, false}, {"generation", ArgType::Integer, false}, {"sessionId", ArgType::String, false}, {"sessionFile", ArgType::String, false}}, {}, true},
    {"load_dedicated_journey_conversation", 7, Mode::Async, {{"journeyId", ArgType::String, false}, {"generation", ArgType::Integer, false}, {"threadId", ArgType::String, true}}, {}, true},
    {"load_dedicated_journey_conversation_metadata", 7, Mode::Async, {{"journeyId", ArgType::String, false}, {"generation", ArgType::Integer, false}, {"threadId", ArgType::String, false}}, {}, true},
    {"publish_conversation_segment_projections", 7, Mode::Async, {{"journeyId", ArgType::String, false}, {"threadId", ArgType::String, false}, {"generation", ArgType::Integer, false}, {"sessionId", ArgType::String, false}, {"sessionFile", ArgType::String, false}, {"projections", ArgType::SegmentProjections, false}}, {State::JourneyProjectionPersistence}, true},
    {"refresh_conversation_segments", 7, Mode::Async, {{"journeyId", ArgType::String, false}, {"threadId", ArgType::String, false}, {"generation", ArgType::Integer, false}, {"sessionId", ArgType::String, false}, {"sessionFile", ArgType::String, false}}, {State::JourneyProjectionPersistence}, true},
    {"retire_legacy_parity_state", 7, Mode::Async, {}, {}, true},
    {"save_dedicated_journey_conversation", 7, Mode::Async, {{"journeyId", ArgType::String, false}, {"generation", ArgType::Integer, false}, {"payload", ArgType::String, false}, {"mode", ArgType::String, true}, {"runAuthority", ArgType::RunAuthority, true}, {"outboxItemId", ArgType::String, true}, {"outboxConversationId", ArgType::String, true}}, {State::JourneyProjectionPersistence, State::SolvanAppendOutbox}, true},
    {"acknowledge_solvan_append_item", 8, Mode::Async, {{"itemId", ArgType::String, false}, {"conversationId", ArgType::String, false}, {"runAuthority", ArgType::RunAuthority, false}}, {State::SolvanAppendOutbox}, true},
    {"append_settlement_timing", 8, Mode::Async, {{"journeyId", ArgType::String, false}, {"record", ArgType::Any, false}}, {}, true},
    {"append_solvan_outbox_item", 8, Mode::Async, {{"itemId", ArgType::String, false}, {"runAuthority", ArgType::RunAuthority, false}}, {State::SolvanAppendOutbox}, true},
    {"deliver_pi_backed_solvan_outbox_item", 8, Mode::Async, {{"itemId", ArgType::String, false}, {"journeyId", ArgType::String, false}}, {State::SolvanAppendOutbox}, true},
    {"enqueue_solvan_append_item", 8, Mode::Async, {{"payload", ArgType::String, false}, {"runAuthority", ArgType::RunAuthority, false}}, {State::SolvanAppendOutbox}, true},
    {"list_solvan_append_conflicts", 8, Mode::Async, {{"journeyId", ArgType::String, false}}, {State::SolvanAppendOutbox}, true},
    {"list_solvan_append_outbox", 8, Mode::Async, {{"journeyId", ArgType::String, false}}, {State::SolvanAppendOutbox}, true},
    {"list_solvan_append_rebinds", 8, Mode::Async, {{"journeyId", ArgType::String, false}}, {State::SolvanAppendOutbox}, true},
    {"reconcile_pi_backed_solvan_delivery_debt", 8, Mode::Async, {{"journeyId", ArgType::String, false}}, {State::PiProcess}, true},
    {"answer_pi_login", 10, Mode::Async, {{"session", ArgType::Integer, false}, {"promptId", ArgType::String, false}, {"value", ArgType::String, false}}, {}, false},
    {"cancel_pi_login", 10, Mode::Async, {{"session", ArgType::Integer, false}}, {}, false},
    {"decline_openrouter_key", 10, Mode::Async, {}, {}, false},
    {"disconnect_pi_provider", 10, Mode::Async, {{"provider", ArgType::String, false}}, {}, false},
    {"inspect_pi_providers", 10, Mode::Async, {}, {}, false},
    {"install_anthropic_provider", 10, Mode::Async, {}, {}, false},
    {"install_pi", 10, Mode::Async, {}, {}, false},
    {"list_pi_models", 10, Mode::Async, {}, {}, true},
    {"load_agent_settings", 10, Mode::Async, {}, {}, true},
    {"load_model_intents", 10, Mode::Async, {}, {}, true},
    {"openrouter_key_status", 10, Mode::Async, {}, {}, false},
    {"remove_openrouter_key", 10, Mode::Async, {}, {}, false},
    {"save_agent_settings", 10, Mode::Async, {{"payload", ArgType::String, false}}, {}, true},
    {"save_model_intents", 10, Mode::Async, {{"payload", ArgType::String, false}}, {}, true},
    {"save_openrouter_key", 10, Mode::Async, {{"key", ArgType::String, false}}, {}, false},
    {"start_pi_login", 10, Mode::Async, {{"provider", ArgType::String, false}, {"loginType", ArgType::String, false}}, {}, false},
    {"test_openrouter_key", 10, Mode::Async, {}, {}, false},
    {"voice_transcription_catalog", 11, Mode::Async, {}, {}, false},
    {"voice_transcription_install", 11, Mode::Async, {{"modelId", ArgType::String, true}}, {}, false},
    {"voice_transcription_remove", 11, Mode::Async, {}, {}, true},
    {"voice_transcription_status", 11, Mode::Async, {}, {}, true},
    {"voice_transcription_transcribe", 11, Mode::Async, {{"wav", ArgType::Bytes, false}, {"language", ArgType::String, true}}, {}, false},
  };
  return table;
}

std::vector<CommandSpec> build_table() {
  std::vector<CommandSpec> table;
  table.reserve(rows().size());
  for (const Row& row : rows()) {
    table.push_back(CommandSpec{row.name, row.subsystem, row.mode, row.args, row.states, row.serial,
                                command_body(row.name)});
  }
  return table;
}

}  // namespace

const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> table = build_table();
  return table;
}

const CommandSpec* find_command(std::string_view name) {
  const auto& table = command_table();
  auto it = std::find_if(table.begin(), table.end(), [&](const CommandSpec& c) { return c.name == name; });
  return it == table.end() ? nullptr : &*it;
}

}  // namespace quillmar
