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
      {"cancel_desktop_quit", 1, Mode::Sync, {}, false, bodies::cancel_desktop_quit},
      {"confirm_desktop_quit", 1, Mode::Sync, {}, false, bodies::confirm_desktop_quit},
      {"inspect_runtime_channel", 1, Mode::Sync, {}, false, bodies::inspect_runtime_channel},
      {"load_whats_new_state", 1, Mode::Async, {}, true, bodies::load_whats_new_state},
      {"open_external_url", 1, Mode::Sync, {{"url", ArgType::String, false}}, false, bodies::open_external_url},
      {"save_whats_new_state", 1, Mode::Async, {{"payload", ArgType::String, false}}, true, bodies::save_whats_new_state},
      {"adopt_solvan_home", 2, Mode::Async, {{"homePath", ArgType::String, false}, {"expectedPending", ArgType::Strings, false}}, true, bodies::adopt_solvan_home},
      {"bind_solvan_home", 2, Mode::Async, {{"homePath", ArgType::String, false}}, true, bodies::bind_solvan_home},
      {"choose_runtime_directory", 2, Mode::Sync, {{"kind", ArgType::String, false}}, false, bodies::choose_runtime_directory},
      {"create_solvan_home", 2, Mode::Async, {{"userName", ArgType::String, false}, {"folder", ArgType::String, true}}, true, bodies::create_solvan_home},
      {"inspect_home_for_adoption", 2, Mode::Async, {{"homePath", ArgType::String, false}}, true, bodies::inspect_home_for_adoption},
      {"solvan_learning_status", 2, Mode::Async, {}, false, bodies::solvan_learning_status},
      {"inspect_pi_invocations", 3, Mode::Async, {}, true, bodies::inspect_pi_invocations},
      {"interrupt_inactive_turn_journal", 3, Mode::Async, {{"authority", ArgType::TurnJournalAuthority, false}, {"expectedRevision", ArgType::Integer, false}, {"activeGeneration", ArgType::Integer, false}}, true, bodies::interrupt_inactive_turn_journal},
      {"list_turn_journal", 3, Mode::Async, {{"journeyId", ArgType::String, false}}, true, bodies::list_turn_journal},
      {"release_pi_invocation_lease", 3, Mode::Async, {{"journeyId", ArgType::String, false}, {"runId", ArgType::String, false}}, true, bodies::release_pi_invocation_lease},
      {"transition_turn_journal", 3, Mode::Async, {{"runAuthority", ArgType::RunAuthority, false}, {"request", ArgType::TurnTransitionRequest, false}}, true, bodies::transition_turn_journal},
      {"cancel_pi_invocation", 4, Mode::Async, {{"journeyId", ArgType::String, false}, {"runId", ArgType::String, false}}, true, bodies::cancel_pi_invocation},
      {"compact_pi_session", 4, Mode::Async, {{"journeyId", ArgType::String, false}, {"threadId", ArgType::String, false}, {"config", ArgType::ProviderConfig, false}, {"customInstructions", ArgType::String, true}}, false, bodies::compact_pi_session},
      {"inspect_dedicated_pi_transcript", 4, Mode::Async, {{"journeyId", ArgType::String, false}, {"threadId", ArgType::String, false}, {"generation", ArgType::Integer, false}, {"sessionId", ArgType::String, false}, {"sessionFile", ArgType::String, false}, {"allowInactiveGeneration", ArgType::Boolean, true}, {"scope", ArgType::String, true}}, true, bodies::inspect_dedicated_pi_transcript},
      {"inspect_pi_session_leaf", 4, Mode::Async, {{"journeyId", ArgType::String, false}, {"threadId", ArgType::String, false}, {"generation", ArgType::Integer, false}, {"sessionId", ArgType::String, false}, {"sessionFile", ArgType::String, false}}, true, bodies::inspect_pi_session_leaf},
      {"load_dedicated_pi_transcript", 4, Mode::Async, {{"journeyId", ArgType::String, false}, {"threadId", ArgType::String, false}, {"generation", ArgType::Integer, false}, {"sessionId", ArgType::String, false}, {"sessionFile", ArgType::String, false}}, true, bodies::load_dedicated_pi_transcript},
      {"load_dedicated_pi_user_entries", 4, Mode::Async, {{"journeyId", ArgType::String, false}, {"threadId", ArgType::String, false}, {"generation", ArgType::Integer, false}, {"sessionId", ArgType::String, false}, {"sessionFile", ArgType::String, false}}, true, bodies::load_dedicated_pi_user_entries},
      {"read_pi_session_context_stats", 4, Mode::Async, {{"journeyId", ArgType::String, false}, {"sessionId", ArgType::String, false}, {"sessionFile", ArgType::String, false}, {"generation", ArgType::Integer, false}, {"threadId", ArgType::String, false}}, false, bodies::read_pi_session_context_stats},
      {"reap_exited_pi_child", 4, Mode::Async, {{"journeyId", ArgType::String, false}, {"runId", ArgType::String, false}}, true, bodies::reap_exited_pi_child},
      {"start_pi_invocation", 4, Mode::Async, {{"prompt", ArgType::String, false}, {"config", ArgType::ProviderConfig, false}, {"runAuthority", ArgType::RunAuthority, false}}, true, bodies::start_pi_invocation},
      {"steer_pi_invocation", 4, Mode::Async, {{"request", ArgType::SteeringRequest, false}}, true, bodies::steer_pi_invocation},
      {"choose_project_directory", 5, Mode::Sync, {}, false, bodies::choose_project_directory},
      {"import_journey_custom_image", 5, Mode::Async, {{"journeyId", ArgType::String, false}}, true, bodies::import_journey_custom_image},
      {"import_user_avatar", 5, Mode::Async, {}, true, bodies::import_user_avatar},
      {"list_journey_documentation", 5, Mode::Async, {{"journeyId", ArgType::String, false}, {"relativePath", ArgType::String, true}}, true, bodies::list_journey_documentation},
      {"load_journey_custom_image", 5, Mode::Async, {{"journeyId", ArgType::String, false}}, true, bodies::load_journey_custom_image},
      {"load_journey_preferences", 5, Mode::Async, {}, true, bodies::load_journey_preferences},
      {"load_journey_projections", 5, Mode::Async, {{"journeyId", ArgType::String, false}}, false, bodies::load_journey_projections},
      {"load_journey_registry", 5, Mode::Async, {}, true, bodies::load_journey_registry},
      {"load_journey_thread", 5, Mode::Async, {{"journeyId", ArgType::String, false}}, true, bodies::load_journey_thread},
      {"load_user_avatar", 5, Mode::Async, {}, true, bodies::load_user_avatar},
      {"mutate_journey_registry", 5, Mode::Async, {{"activeJourneyId", ArgType::String, false}, {"requestJson", ArgType::String, false}, {"replacementJourneyId", ArgType::String, true}}, true, bodies::mutate_journey_registry},
      {"open_journey_document", 5, Mode::Sync, {{"journeyId", ArgType::String, false}, {"relativePath", ArgType::String, false}}, false, bodies::open_journey_document},
      {"provision_journey_thread", 5, Mode::Async, {{"journeyId", ArgType::String, false}, {"journeyName", ArgType::String, false}}, false, bodies::provision_journey_thread},
      {"read_journey_canvas", 5, Mode::Async, {{"journeyId", ArgType::String, false}}, true, bodies::read_journey_canvas},
      {"read_journey_document", 5, Mode::Async, {{"journeyId", ArgType::String, false}, {"relativePath", ArgType::String, false}}, true, bodies::read_journey_document},
      {"refresh_journey_registry", 5, Mode::Async, {}, true, bodies::refresh_journey_registry},
      {"remove_journey_custom_image", 5, Mode::Async, {{"journeyId", ArgType::String, false}}, true, bodies::remove_journey_custom_image},
      {"remove_user_avatar", 5, Mode::Async, {}, true, bodies::remove_user_avatar},
      {"restart_journey_thread", 5, Mode::Async, {{"journeyId", ArgType::String, false}, {"journeyName", ArgType::String, false}}, false, bodies::restart_journey_thread},
      {"reveal_journey_artifact", 5, Mode::Sync, {{"journeyId", ArgType::String, false}, {"relativePath", ArgType::String, false}}, false, bodies::reveal_journey_artifact},
      {"save_journey_preferences", 5, Mode::Async, {{"payload", ArgType::String, false}}, true, bodies::save_journey_preferences},
      {"save_journey_thread", 5, Mode::Async, {{"journeyId", ArgType::String, false}, {"payload", ArgType::String, false}}, true, bodies::save_journey_thread},
      {"choose_file_attachments", 6, Mode::Sync, {{"journeyId", ArgType::String, false}}, false, bodies::choose_file_attachments},
      {"classify_chat_local_reference", 6, Mode::Async, {{"journeyId", ArgType::String, false}, {"path", ArgType::String, false}}, true, bodies::classify_chat_local_reference},
      {"create_desktop_conversation", 6, Mode::Async, {{"journeyId", ArgType::String, false}, {"journeyName", ArgType::String, false}, {"title", ArgType::String, false}, {"sourceConversationId", ArgType::String, true}, {"sourceMessageLimit", ArgType::SmallInteger, true}}, false, bodies::create_desktop_conversation},
      {"delete_desktop_conversation", 6, Mode::Async, {{"journeyId", ArgType::String, false}, {"conversationId", ArgType::String, false}}, true, bodies::delete_desktop_conversation},
      {"inspect_file_attachments", 6, Mode::Async, {{"journeyId", ArgType::String, false}, {"paths", ArgType::Strings, false}}, true, bodies::inspect_file_attachments},
      {"inspect_local_references", 6, Mode::Async, {{"paths", ArgType::Strings, false}, {"basePath", ArgType::String, true}}, true, bodies::inspect_local_references},
      {"load_composer_drafts", 6, Mode::Async, {}, true, bodies::load_composer_drafts},
      {"load_desktop_conversation_catalog", 6, Mode::Async, {{"journeyId", ArgType::String, false}}, true, bodies::load_desktop_conversation_catalog},
      {"load_solvan_conversation_catalog", 6, Mode::Async, {{"journeyId", ArgType::String, false}, {"limit", ArgType::SmallInteger, false}}, true, bodies::load_solvan_conversation_catalog},
      {"open_local_reference", 6, Mode::Sync, {{"path", ArgType::String, false}, {"basePath", ArgType::String, true}}, false, bodies::open_local_reference},
      {"open_solvan_conversation_in_terminal", 6, Mode::Async, {{"journeyId", ArgType::String, false}, {"conversationId", ArgType::String, false}, {"messageLimit", ArgType::SmallInteger, false}}, true, bodies::open_solvan_conversation_in_terminal},
      {"reconcile_desktop_conversation_catalog_entry", 6, Mode::Async, {{"journeyId", ArgType::String, false}, {"threadId", ArgType::String, false}, {"generation", ArgType::Integer, false}, {"updatedAt", ArgType::String, false}, {"messageCount", ArgType::Integer, false}}, true, bodies::reconcile_desktop_conversation_catalog_entry},
      {"rename_desktop_conversation", 6, Mode::Async, {{"journeyId", ArgType::String, false}, {"conversationId", ArgType::String, false}, {"title", ArgType::String, false}}, true, bodies::rename_desktop_conversation},
      {"rename_solvan_conversation", 6, Mode::Async, {{"journeyId", ArgType::String, false}, {"conversationId", ArgType::String, false}, {"title", ArgType::String, false}}, true, bodies::rename_solvan_conversation},
      {"restart_desktop_conversation", 6, Mode::Async, {{"journeyId", ArgType::String, false}, {"conversationId", ArgType::String, false}}, false, bodies::restart_desktop_conversation},
      {"save_composer_drafts", 6, Mode::Async, {{"payload", ArgType::String, false}}, true, bodies::save_composer_drafts},
      {"suggest_desktop_conversation_title", 6, Mode::Async, {{"journeyId", ArgType::String, false}, {"conversationId", ArgType::String, false}, {"excerpts", ArgType::Strings, false}, {"config", ArgType::ProviderConfig, false}}, false, bodies::suggest_desktop_conversation_title},
      {"load_conversation_segment_projections", 7, Mode::Async, {{"journeyId", ArgType::String, false}, {"threadId", ArgType::String, false}, {"generation", ArgType::Integer, false}, {"sessionId", ArgType::String, false}, {"sessionFile", ArgType::String, false}}, true, bodies::load_conversation_segment_projections},
      {"load_conversation_segments", 7, Mode::Async, {{"journeyId", ArgType::String, false}, {"threadId", ArgType::String, false}, {"generation", ArgType::Integer, false}, {"sessionId", ArgType::String, false}}, true, bodies::load_conversation_segments},
      {"load_current_conversation_segment_projection", 7, Mode::Async, {{"journeyId", ArgType::String, false}, {"threadId", ArgType::String, false}, {"generation", ArgType::Integer, false}, {"sessionId", ArgType::String, false}, {"sessionFile", ArgType::String, false}}, true, bodies::load_current_conversation_segment_projection},
      {"load_dedicated_journey_conversation", 7, Mode::Async, {{"journeyId", ArgType::String, false}, {"generation", ArgType::Integer, false}, {"threadId", ArgType::String, true}}, true, bodies::load_dedicated_journey_conversation},
      {"load_dedicated_journey_conversation_metadata", 7, Mode::Async, {{"journeyId", ArgType::String, false}, {"generation", ArgType::Integer, false}, {"threadId", ArgType::String, false}}, true, bodies::load_dedicated_journey_conversation_metadata},
      {"publish_conversation_segment_projections", 7, Mode::Async, {{"journeyId", ArgType::String, false}, {"threadId", ArgType::String, false}, {"generation", ArgType::Integer, false}, {"sessionId", ArgType::String, false}, {"sessionFile", ArgType::String, false}, {"projections", ArgType::SegmentProjections, false}}, true, bodies::publish_conversation_segment_projections},
      {"refresh_conversation_segments", 7, Mode::Async, {{"journeyId", ArgType::String, false}, {"threadId", ArgType::String, false}, {"generation", ArgType::Integer, false}, {"sessionId", ArgType::String, false}, {"sessionFile", ArgType::String, false}}, true, bodies::refresh_conversation_segments},
      {"retire_legacy_parity_state", 7, Mode::Async, {}, true, bodies::retire_legacy_parity_state},
      {"save_dedicated_journey_conversation", 7, Mode::Async, {{"journeyId", ArgType::String, false}, {"generation", ArgType::Integer, false}, {"payload", ArgType::String, false}, {"mode", ArgType::String, true}, {"runAuthority", ArgType::RunAuthority, true}, {"outboxItemId", ArgType::String, true}, {"outboxConversationId", ArgType::String, true}}, true, bodies::save_dedicated_journey_conversation},
      {"acknowledge_solvan_append_item", 8, Mode::Async, {{"itemId", ArgType::String, false}, {"conversationId", ArgType::String, false}, {"runAuthority", ArgType::RunAuthority, false}}, true, bodies::acknowledge_solvan_append_item},
      {"append_settlement_timing", 8, Mode::Async, {{"journeyId", ArgType::String, false}, {"record", ArgType::Any, false}}, true, bodies::append_settlement_timing},
      {"append_solvan_outbox_item", 8, Mode::Async, {{"itemId", ArgType::String, false}, {"runAuthority", ArgType::RunAuthority, false}}, true, bodies::append_solvan_outbox_item},
      {"deliver_pi_backed_solvan_outbox_item", 8, Mode::Async, {{"itemId", ArgType::String, false}, {"journeyId", ArgType::String, false}}, true, bodies::deliver_pi_backed_solvan_outbox_item},
      {"enqueue_solvan_append_item", 8, Mode::Async, {{"payload", ArgType::String, false}, {"runAuthority", ArgType::RunAuthority, false}}, true, bodies::enqueue_solvan_append_item},
      {"list_solvan_append_conflicts", 8, Mode::Async, {{"journeyId", ArgType::String, false}}, true, bodies::list_solvan_append_conflicts},
      {"list_solvan_append_outbox", 8, Mode::Async, {{"journeyId", ArgType::String, false}}, true, bodies::list_solvan_append_outbox},
      {"list_solvan_append_rebinds", 8, Mode::Async, {{"journeyId", ArgType::String, false}}, true, bodies::list_solvan_append_rebinds},
      {"reconcile_pi_backed_solvan_delivery_debt", 8, Mode::Async, {{"journeyId", ArgType::String, false}}, true, bodies::reconcile_pi_backed_solvan_delivery_debt},
      {"answer_pi_login", 10, Mode::Async, {{"session", ArgType::Integer, false}, {"promptId", ArgType::String, false}, {"value", ArgType::String, false}}, false, bodies::answer_pi_login},
      {"cancel_pi_login", 10, Mode::Async, {{"session", ArgType::Integer, false}}, false, bodies::cancel_pi_login},
      {"decline_openrouter_key", 10, Mode::Async, {}, false, bodies::decline_openrouter_key},
      {"disconnect_pi_provider", 10, Mode::Async, {{"provider", ArgType::String, false}}, false, bodies::disconnect_pi_provider},
      {"inspect_pi_providers", 10, Mode::Async, {}, false, bodies::inspect_pi_providers},
      {"install_anthropic_provider", 10, Mode::Async, {}, false, bodies::install_anthropic_provider},
      {"install_pi", 10, Mode::Async, {}, false, bodies::install_pi},
      {"list_pi_models", 10, Mode::Async, {}, true, bodies::list_pi_models},
      {"load_agent_settings", 10, Mode::Async, {}, true, bodies::load_agent_settings},
      {"load_model_intents", 10, Mode::Async, {}, true, bodies::load_model_intents},
      {"openrouter_key_status", 10, Mode::Async, {}, false, bodies::openrouter_key_status},
      {"remove_openrouter_key", 10, Mode::Async, {}, false, bodies::remove_openrouter_key},
      {"save_agent_settings", 10, Mode::Async, {{"payload", ArgType::String, false}}, true, bodies::save_agent_settings},
      {"save_model_intents", 10, Mode::Async, {{"payload", ArgType::String, false}}, true, bodies::save_model_intents},
      {"save_openrouter_key", 10, Mode::Async, {{"key", ArgType::String, false}}, false, bodies::save_openrouter_key},
      {"start_pi_login", 10, Mode::Async, {{"provider", ArgType::String, false}, {"loginType", ArgType::String, false}}, false, bodies::start_pi_login},
      {"test_openrouter_key", 10, Mode::Async, {}, false, bodies::test_openrouter_key},
      {"voice_transcription_catalog", 11, Mode::Async, {}, false, bodies::voice_transcription_catalog},
      {"voice_transcription_install", 11, Mode::Async, {{"modelId", ArgType::String, true}}, false, bodies::voice_transcription_install},
      {"voice_transcription_remove", 11, Mode::Async, {}, true, bodies::voice_transcription_remove},
      {"voice_transcription_status", 11, Mode::Async, {}, true, bodies::voice_transcription_status},
      {"voice_transcription_transcribe", 11, Mode::Async, {{"wav", ArgType::Bytes, false}, {"language", ArgType::String, true}}, false, bodies::voice_transcription_transcribe},
  };
  return table;
}

const CommandSpec* find_command(std::string_view name) {
  const auto& table = command_table();
  auto it = std::find_if(table.begin(), table.end(), [&](const CommandSpec& c) { return c.name == name; });
  return it == table.end() ? nullptr : &*it;
}

}  // namespace quillmar
