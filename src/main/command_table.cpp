#include "main/command_table.h"

#include <algorithm>

#include "main/command_bodies.h"

namespace quillmar {

std::string not_available_text(std::string_view name) {
  return "Command " + std::string(name) + " is not available in this build.";
}

// Grouped by owner; a body named like its command lives in
// main/bodies_<owner>.cpp.
const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> table = {
      {"cancel_desktop_quit", Owner::Shell, Mode::Sync, {}, false, bodies::cancel_desktop_quit},
      {"confirm_desktop_quit", Owner::Shell, Mode::Sync, {}, false, bodies::confirm_desktop_quit},
      {"inspect_runtime_channel", Owner::Shell, Mode::Sync, {}, false, bodies::inspect_runtime_channel},
      {"load_whats_new_state", Owner::Shell, Mode::Async, {}, true, bodies::load_whats_new_state},
      {"open_external_url", Owner::Shell, Mode::Sync, {{"url", ArgType::String, false}}, false, bodies::open_external_url},
      {"save_whats_new_state", Owner::Shell, Mode::Async, {{"payload", ArgType::String, false}}, true, bodies::save_whats_new_state},
      {"adopt_solvan_home", Owner::Homes, Mode::Async, {{"homePath", ArgType::String, false}, {"expectedPending", ArgType::Strings, false}}, true, bodies::adopt_solvan_home},
      {"bind_solvan_home", Owner::Homes, Mode::Async, {{"homePath", ArgType::String, false}}, true, bodies::bind_solvan_home},
      {"choose_runtime_directory", Owner::Homes, Mode::Sync, {{"kind", ArgType::String, false}}, false, bodies::choose_runtime_directory},
      {"create_solvan_home", Owner::Homes, Mode::Async, {{"userName", ArgType::String, false}, {"folder", ArgType::String, true}}, true, bodies::create_solvan_home},
      {"inspect_home_for_adoption", Owner::Homes, Mode::Async, {{"homePath", ArgType::String, false}}, true, bodies::inspect_home_for_adoption},
      {"solvan_learning_status", Owner::Homes, Mode::Async, {}, false, bodies::solvan_learning_status},
      {"inspect_pi_invocations", Owner::Turns, Mode::Async, {}, true, bodies::inspect_pi_invocations},
      {"interrupt_inactive_turn_journal", Owner::Turns, Mode::Async, {{"authority", ArgType::TurnJournalAuthority, false}, {"expectedRevision", ArgType::Integer, false}, {"activeGeneration", ArgType::Integer, false}}, true, bodies::interrupt_inactive_turn_journal},
      {"list_turn_journal", Owner::Turns, Mode::Async, {{"journeyId", ArgType::String, false}}, true, bodies::list_turn_journal},
      {"release_pi_invocation_lease", Owner::Turns, Mode::Async, {{"journeyId", ArgType::String, false}, {"runId", ArgType::String, false}}, true, bodies::release_pi_invocation_lease},
      {"transition_turn_journal", Owner::Turns, Mode::Async, {{"runAuthority", ArgType::RunAuthority, false}, {"request", ArgType::TurnTransitionRequest, false}}, true, bodies::transition_turn_journal},
      {"cancel_pi_invocation", Owner::Pi, Mode::Async, {{"journeyId", ArgType::String, false}, {"runId", ArgType::String, false}}, true, bodies::cancel_pi_invocation},
      {"compact_pi_session", Owner::Pi, Mode::Async, {{"journeyId", ArgType::String, false}, {"threadId", ArgType::String, false}, {"config", ArgType::ProviderConfig, false}, {"customInstructions", ArgType::String, true}}, false, bodies::compact_pi_session},
      {"inspect_dedicated_pi_transcript", Owner::Pi, Mode::Async, {{"journeyId", ArgType::String, false}, {"threadId", ArgType::String, false}, {"generation", ArgType::Integer, false}, {"sessionId", ArgType::String, false}, {"sessionFile", ArgType::String, false}, {"allowInactiveGeneration", ArgType::Boolean, true}, {"scope", ArgType::String, true}}, true, bodies::inspect_dedicated_pi_transcript},
      {"inspect_pi_session_leaf", Owner::Pi, Mode::Async, {{"journeyId", ArgType::String, false}, {"threadId", ArgType::String, false}, {"generation", ArgType::Integer, false}, {"sessionId", ArgType::String, false}, {"sessionFile", ArgType::String, false}}, true, bodies::inspect_pi_session_leaf},
      {"load_dedicated_pi_transcript", Owner::Pi, Mode::Async, {{"journeyId", ArgType::String, false}, {"threadId", ArgType::String, false}, {"generation", ArgType::Integer, false}, {"sessionId", ArgType::String, false}, {"sessionFile", ArgType::String, false}}, true, bodies::load_dedicated_pi_transcript},
      {"load_dedicated_pi_user_entries", Owner::Pi, Mode::Async, {{"journeyId", ArgType::String, false}, {"threadId", ArgType::String, false}, {"generation", ArgType::Integer, false}, {"sessionId", ArgType::String, false}, {"sessionFile", ArgType::String, false}}, true, bodies::load_dedicated_pi_user_entries},
      {"read_pi_session_context_stats", Owner::Pi, Mode::Async, {{"journeyId", ArgType::String, false}, {"sessionId", ArgType::String, false}, {"sessionFile", ArgType::String, false}, {"generation", ArgType::Integer, false}, {"threadId", ArgType::String, false}}, false, bodies::read_pi_session_context_stats},
      {"reap_exited_pi_child", Owner::Pi, Mode::Async, {{"journeyId", ArgType::String, false}, {"runId", ArgType::String, false}}, true, bodies::reap_exited_pi_child},
      {"start_pi_invocation", Owner::Pi, Mode::Async, {{"prompt", ArgType::String, false}, {"config", ArgType::ProviderConfig, false}, {"runAuthority", ArgType::RunAuthority, false}}, true, bodies::start_pi_invocation},
      {"steer_pi_invocation", Owner::Pi, Mode::Async, {{"request", ArgType::SteeringRequest, false}}, true, bodies::steer_pi_invocation},
      {"choose_project_directory", Owner::Journeys, Mode::Sync, {}, false, bodies::choose_project_directory},
      {"import_journey_custom_image", Owner::Journeys, Mode::Async, {{"journeyId", ArgType::String, false}}, true, bodies::import_journey_custom_image},
      {"import_user_avatar", Owner::Journeys, Mode::Async, {}, true, bodies::import_user_avatar},
      {"list_journey_documentation", Owner::Journeys, Mode::Async, {{"journeyId", ArgType::String, false}, {"relativePath", ArgType::String, true}}, true, bodies::list_journey_documentation},
      {"load_journey_custom_image", Owner::Journeys, Mode::Async, {{"journeyId", ArgType::String, false}}, true, bodies::load_journey_custom_image},
      {"load_journey_preferences", Owner::Journeys, Mode::Async, {}, true, bodies::load_journey_preferences},
      {"load_journey_projections", Owner::Journeys, Mode::Async, {{"journeyId", ArgType::String, false}}, false, bodies::load_journey_projections},
      {"load_journey_registry", Owner::Journeys, Mode::Async, {}, true, bodies::load_journey_registry},
      {"load_journey_thread", Owner::Journeys, Mode::Async, {{"journeyId", ArgType::String, false}}, true, bodies::load_journey_thread},
      {"load_user_avatar", Owner::Journeys, Mode::Async, {}, true, bodies::load_user_avatar},
      {"mutate_journey_registry", Owner::Journeys, Mode::Async, {{"activeJourneyId", ArgType::String, false}, {"requestJson", ArgType::String, false}, {"replacementJourneyId", ArgType::String, true}}, true, bodies::mutate_journey_registry},
      {"open_journey_document", Owner::Journeys, Mode::Sync, {{"journeyId", ArgType::String, false}, {"relativePath", ArgType::String, false}}, false, bodies::open_journey_document},
      {"provision_journey_thread", Owner::Journeys, Mode::Async, {{"journeyId", ArgType::String, false}, {"journeyName", ArgType::String, false}}, false, bodies::provision_journey_thread},
      {"read_journey_canvas", Owner::Journeys, Mode::Async, {{"journeyId", ArgType::String, false}}, true, bodies::read_journey_canvas},
      {"read_journey_document", Owner::Journeys, Mode::Async, {{"journeyId", ArgType::String, false}, {"relativePath", ArgType::String, false}}, true, bodies::read_journey_document},
      {"refresh_journey_registry", Owner::Journeys, Mode::Async, {}, true, bodies::refresh_journey_registry},
      {"remove_journey_custom_image", Owner::Journeys, Mode::Async, {{"journeyId", ArgType::String, false}}, true, bodies::remove_journey_custom_image},
      {"remove_user_avatar", Owner::Journeys, Mode::Async, {}, true, bodies::remove_user_avatar},
      {"restart_journey_thread", Owner::Journeys, Mode::Async, {{"journeyId", ArgType::String, false}, {"journeyName", ArgType::String, false}}, false, bodies::restart_journey_thread},
      {"reveal_journey_artifact", Owner::Journeys, Mode::Sync, {{"journeyId", ArgType::String, false}, {"relativePath", ArgType::String, false}}, false, bodies::reveal_journey_artifact},
      {"save_journey_preferences", Owner::Journeys, Mode::Async, {{"payload", ArgType::String, false}}, true, bodies::save_journey_preferences},
      {"save_journey_thread", Owner::Journeys, Mode::Async, {{"journeyId", ArgType::String, false}, {"payload", ArgType::String, false}}, true, bodies::save_journey_thread},
      {"choose_file_attachments", Owner::Conversations, Mode::Sync, {{"journeyId", ArgType::String, false}}, false, bodies::choose_file_attachments},
      {"classify_chat_local_reference", Owner::Conversations, Mode::Async, {{"journeyId", ArgType::String, false}, {"path", ArgType::String, false}}, true, bodies::classify_chat_local_reference},
      {"create_desktop_conversation", Owner::Conversations, Mode::Async, {{"journeyId", ArgType::String, false}, {"journeyName", ArgType::String, false}, {"title", ArgType::String, false}, {"sourceConversationId", ArgType::String, true}, {"sourceMessageLimit", ArgType::SmallInteger, true}}, false, bodies::create_desktop_conversation},
      {"delete_desktop_conversation", Owner::Conversations, Mode::Async, {{"journeyId", ArgType::String, false}, {"conversationId", ArgType::String, false}}, true, bodies::delete_desktop_conversation},
      {"inspect_file_attachments", Owner::Conversations, Mode::Async, {{"journeyId", ArgType::String, false}, {"paths", ArgType::Strings, false}}, true, bodies::inspect_file_attachments},
      {"inspect_local_references", Owner::Conversations, Mode::Async, {{"paths", ArgType::Strings, false}, {"basePath", ArgType::String, true}}, true, bodies::inspect_local_references},
      {"load_composer_drafts", Owner::Conversations, Mode::Async, {}, true, bodies::load_composer_drafts},
      {"load_desktop_conversation_catalog", Owner::Conversations, Mode::Async, {{"journeyId", ArgType::String, false}}, true, bodies::load_desktop_conversation_catalog},
      {"load_solvan_conversation_catalog", Owner::Conversations, Mode::Async, {{"journeyId", ArgType::String, false}, {"limit", ArgType::SmallInteger, false}}, true, bodies::load_solvan_conversation_catalog},
      {"open_local_reference", Owner::Conversations, Mode::Sync, {{"path", ArgType::String, false}, {"basePath", ArgType::String, true}}, false, bodies::open_local_reference},
      {"open_solvan_conversation_in_terminal", Owner::Conversations, Mode::Async, {{"journeyId", ArgType::String, false}, {"conversationId", ArgType::String, false}, {"messageLimit", ArgType::SmallInteger, false}}, true, bodies::open_solvan_conversation_in_terminal},
      {"reconcile_desktop_conversation_catalog_entry", Owner::Conversations, Mode::Async, {{"journeyId", ArgType::String, false}, {"threadId", ArgType::String, false}, {"generation", ArgType::Integer, false}, {"updatedAt", ArgType::String, false}, {"messageCount", ArgType::Integer, false}}, true, bodies::reconcile_desktop_conversation_catalog_entry},
      {"rename_desktop_conversation", Owner::Conversations, Mode::Async, {{"journeyId", ArgType::String, false}, {"conversationId", ArgType::String, false}, {"title", ArgType::String, false}}, true, bodies::rename_desktop_conversation},
      {"rename_solvan_conversation", Owner::Conversations, Mode::Async, {{"journeyId", ArgType::String, false}, {"conversationId", ArgType::String, false}, {"title", ArgType::String, false}}, true, bodies::rename_solvan_conversation},
      {"restart_desktop_conversation", Owner::Conversations, Mode::Async, {{"journeyId", ArgType::String, false}, {"conversationId", ArgType::String, false}}, false, bodies::restart_desktop_conversation},
      {"save_composer_drafts", Owner::Conversations, Mode::Async, {{"payload", ArgType::String, false}}, true, bodies::save_composer_drafts},
      {"suggest_desktop_conversation_title", Owner::Conversations, Mode::Async, {{"journeyId", ArgType::String, false}, {"conversationId", ArgType::String, false}, {"excerpts", ArgType::Strings, false}, {"config", ArgType::ProviderConfig, false}}, false, bodies::suggest_desktop_conversation_title},
      {"load_conversation_segment_projections", Owner::Conversations, Mode::Async, {{"journeyId", ArgType::String, false}, {"threadId", ArgType::String, false}, {"generation", ArgType::Integer, false}, {"sessionId", ArgType::String, false}, {"sessionFile", ArgType::String, false}}, true, bodies::load_conversation_segment_projections},
      {"load_conversation_segments", Owner::Conversations, Mode::Async, {{"journeyId", ArgType::String, false}, {"threadId", ArgType::String, false}, {"generation", ArgType::Integer, false}, {"sessionId", ArgType::String, false}}, true, bodies::load_conversation_segments},
      {"load_current_conversation_segment_projection", Owner::Conversations, Mode::Async, {{"journeyId", ArgType::String, false}, {"threadId", ArgType::String, false}, {"generation", ArgType::Integer, false}, {"sessionId", ArgType::String, false}, {"sessionFile", ArgType::String, false}}, true, bodies::load_current_conversation_segment_projection},
      {"load_dedicated_journey_conversation", Owner::Conversations, Mode::Async, {{"journeyId", ArgType::String, false}, {"generation", ArgType::Integer, false}, {"threadId", ArgType::String, true}}, true, bodies::load_dedicated_journey_conversation},
      {"load_dedicated_journey_conversation_metadata", Owner::Conversations, Mode::Async, {{"journeyId", ArgType::String, false}, {"generation", ArgType::Integer, false}, {"threadId", ArgType::String, false}}, true, bodies::load_dedicated_journey_conversation_metadata},
      {"publish_conversation_segment_projections", Owner::Conversations, Mode::Async, {{"journeyId", ArgType::String, false}, {"threadId", ArgType::String, false}, {"generation", ArgType::Integer, false}, {"sessionId", ArgType::String, false}, {"sessionFile", ArgType::String, false}, {"projections", ArgType::SegmentProjections, false}}, true, bodies::publish_conversation_segment_projections},
      {"refresh_conversation_segments", Owner::Conversations, Mode::Async, {{"journeyId", ArgType::String, false}, {"threadId", ArgType::String, false}, {"generation", ArgType::Integer, false}, {"sessionId", ArgType::String, false}, {"sessionFile", ArgType::String, false}}, true, bodies::refresh_conversation_segments},
      {"retire_legacy_parity_state", Owner::Conversations, Mode::Async, {}, true, bodies::retire_legacy_parity_state},
      {"save_dedicated_journey_conversation", Owner::Conversations, Mode::Async, {{"journeyId", ArgType::String, false}, {"generation", ArgType::Integer, false}, {"payload", ArgType::String, false}, {"mode", ArgType::String, true}, {"runAuthority", ArgType::RunAuthority, true}, {"outboxItemId", ArgType::String, true}, {"outboxConversationId", ArgType::String, true}}, true, bodies::save_dedicated_journey_conversation},
      {"acknowledge_solvan_append_item", Owner::Outbox, Mode::Async, {{"itemId", ArgType::String, false}, {"conversationId", ArgType::String, false}, {"runAuthority", ArgType::RunAuthority, false}}, true, bodies::acknowledge_solvan_append_item},
      {"append_settlement_timing", Owner::Outbox, Mode::Async, {{"journeyId", ArgType::String, false}, {"record", ArgType::Any, false}}, true, bodies::append_settlement_timing},
      {"append_solvan_outbox_item", Owner::Outbox, Mode::Async, {{"itemId", ArgType::String, false}, {"runAuthority", ArgType::RunAuthority, false}}, true, bodies::append_solvan_outbox_item},
      {"deliver_pi_backed_solvan_outbox_item", Owner::Outbox, Mode::Async, {{"itemId", ArgType::String, false}, {"journeyId", ArgType::String, false}}, true, bodies::deliver_pi_backed_solvan_outbox_item},
      {"enqueue_solvan_append_item", Owner::Outbox, Mode::Async, {{"payload", ArgType::String, false}, {"runAuthority", ArgType::RunAuthority, false}}, true, bodies::enqueue_solvan_append_item},
      {"list_solvan_append_conflicts", Owner::Outbox, Mode::Async, {{"journeyId", ArgType::String, false}}, true, bodies::list_solvan_append_conflicts},
      {"list_solvan_append_outbox", Owner::Outbox, Mode::Async, {{"journeyId", ArgType::String, false}}, true, bodies::list_solvan_append_outbox},
      {"list_solvan_append_rebinds", Owner::Outbox, Mode::Async, {{"journeyId", ArgType::String, false}}, true, bodies::list_solvan_append_rebinds},
      {"reconcile_pi_backed_solvan_delivery_debt", Owner::Outbox, Mode::Async, {{"journeyId", ArgType::String, false}}, true, bodies::reconcile_pi_backed_solvan_delivery_debt},
      {"answer_pi_login", Owner::Toolchain, Mode::Async, {{"session", ArgType::Integer, false}, {"promptId", ArgType::String, false}, {"value", ArgType::String, false}}, false, bodies::answer_pi_login},
      {"cancel_pi_login", Owner::Toolchain, Mode::Async, {{"session", ArgType::Integer, false}}, false, bodies::cancel_pi_login},
      {"decline_openrouter_key", Owner::Toolchain, Mode::Async, {}, false, bodies::decline_openrouter_key},
      {"disconnect_pi_provider", Owner::Toolchain, Mode::Async, {{"provider", ArgType::String, false}}, false, bodies::disconnect_pi_provider},
      {"inspect_pi_providers", Owner::Toolchain, Mode::Async, {}, false, bodies::inspect_pi_providers},
      {"install_anthropic_provider", Owner::Toolchain, Mode::Async, {}, false, bodies::install_anthropic_provider},
      {"install_pi", Owner::Toolchain, Mode::Async, {}, false, bodies::install_pi},
      {"list_pi_models", Owner::Toolchain, Mode::Async, {}, true, bodies::list_pi_models},
      {"load_agent_settings", Owner::Toolchain, Mode::Async, {}, true, bodies::load_agent_settings},
      {"load_model_intents", Owner::Toolchain, Mode::Async, {}, true, bodies::load_model_intents},
      {"openrouter_key_status", Owner::Toolchain, Mode::Async, {}, false, bodies::openrouter_key_status},
      {"remove_openrouter_key", Owner::Toolchain, Mode::Async, {}, false, bodies::remove_openrouter_key},
      {"save_agent_settings", Owner::Toolchain, Mode::Async, {{"payload", ArgType::String, false}}, true, bodies::save_agent_settings},
      {"save_model_intents", Owner::Toolchain, Mode::Async, {{"payload", ArgType::String, false}}, true, bodies::save_model_intents},
      {"save_openrouter_key", Owner::Toolchain, Mode::Async, {{"key", ArgType::String, false}}, false, bodies::save_openrouter_key},
      {"start_pi_login", Owner::Toolchain, Mode::Async, {{"provider", ArgType::String, false}, {"loginType", ArgType::String, false}}, false, bodies::start_pi_login},
      {"test_openrouter_key", Owner::Toolchain, Mode::Async, {}, false, bodies::test_openrouter_key},
      {"voice_transcription_catalog", Owner::Voice, Mode::Async, {}, false, bodies::voice_transcription_catalog},
      {"voice_transcription_install", Owner::Voice, Mode::Async, {{"modelId", ArgType::String, true}}, false, bodies::voice_transcription_install},
      {"voice_transcription_remove", Owner::Voice, Mode::Async, {}, true, bodies::voice_transcription_remove},
      {"voice_transcription_status", Owner::Voice, Mode::Async, {}, true, bodies::voice_transcription_status},
      {"voice_transcription_transcribe", Owner::Voice, Mode::Async, {{"wav", ArgType::Bytes, false}, {"language", ArgType::String, true}}, false, bodies::voice_transcription_transcribe},
  };
  return table;
}

const CommandSpec* find_command(std::string_view name) {
  const auto& table = command_table();
  auto it = std::find_if(table.begin(), table.end(), [&](const CommandSpec& c) { return c.name == name; });
  return it == table.end() ? nullptr : &*it;
}

}  // namespace quillmar
