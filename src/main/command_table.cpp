/*
 * Ties each command name the page can send to the row that says how to run it, and finds a row by
 * its exact name. The path starts in dispatch, which gets a row from find_command, picks the
 * calling thread or the asynchronous pool from its mode, and has the arguments decoded against its
 * argument list before the body runs under the row's lock flag. The rows are the only state here:
 * they are built on first use and are const afterwards, so callers on several threads read them
 * without a lock and keep pointers to them.
 */
#include "main/command_table.h"

#include <algorithm>

#include "main/command_bodies.h"

namespace quillmar {

// Builds a sentence around whatever name it is given and does not consult the table, so it accepts
// a name with or without a row. For "install_pi" the result is "Command install_pi is not
// available in this build.". That wording differs from the "Command install_pi not found" which
// dispatch would give for a name without a row, so the two cases can be told apart from the answer
// alone. An empty name is not rejected; it just leaves two spaces after "Command".
std::string not_available_text(std::string_view name) {
  // The view is turned into a std::string first because a string literal and a string_view have no
  // common operator+. The copy takes exactly the view's length, so the name need not end in a null
  // character, and the returned string owns its text and may outlive the caller's name.
  return "Command " + std::string(name) + " is not available in this build.";
}

// Grouped by owner; a body named like its command lives in
// main/bodies_<owner>.cpp.
const std::vector<CommandSpec>& command_table() {
  // Rows are filled by position in the order of CommandSpec: name, owner, mode, arguments, serial,
  // body, result. Swapping name and result would still compile, as both are string views. Names
  // must be literals or other text that lives as long as the table, because the row stores only a
  // view. Each Sync row has serial false, so run_body never makes the calling thread wait for a
  // lock that a pool body may hold for its whole run; keep that when adding one. The dispatcher
  // reads neither owner nor result, so a wrong value there changes nothing about how a call runs.
  static const std::vector<CommandSpec> table = {
      {"cancel_desktop_quit", Owner::Shell, Mode::Sync, {}, false, bodies::cancel_desktop_quit, "Nothing"},
      {"confirm_desktop_quit", Owner::Shell, Mode::Sync, {}, false, bodies::confirm_desktop_quit, "Nothing"},
      {"inspect_runtime_channel", Owner::Shell, Mode::Sync, {}, false, bodies::inspect_runtime_channel, "Record"},
      {"load_whats_new_state", Owner::Shell, Mode::Async, {}, true, bodies::load_whats_new_state, "StoredText"},
      {"open_external_url", Owner::Shell, Mode::Sync, {{"url", ArgType::String, false}}, false, bodies::open_external_url, "Nothing"},
      {"save_whats_new_state", Owner::Shell, Mode::Async, {{"payload", ArgType::String, false}}, true, bodies::save_whats_new_state, "Nothing"},
      {"adopt_solvan_home", Owner::Homes, Mode::Async, {{"homePath", ArgType::String, false}, {"expectedPending", ArgType::Strings, false}}, true, bodies::adopt_solvan_home, "Json"},
      {"bind_solvan_home", Owner::Homes, Mode::Async, {{"homePath", ArgType::String, false}}, true, bodies::bind_solvan_home, "Record"},
      {"choose_runtime_directory", Owner::Homes, Mode::Sync, {{"kind", ArgType::String, false}}, false, bodies::choose_runtime_directory, "StoredText"},
      {"create_solvan_home", Owner::Homes, Mode::Async, {{"userName", ArgType::String, false}, {"folder", ArgType::String, true}}, true, bodies::create_solvan_home, "Record"},
      {"inspect_home_for_adoption", Owner::Homes, Mode::Async, {{"homePath", ArgType::String, false}}, true, bodies::inspect_home_for_adoption, "Json"},
      {"solvan_learning_status", Owner::Homes, Mode::Async, {}, false, bodies::solvan_learning_status, "RecordOrNothing"},
      {"inspect_pi_invocations", Owner::Turns, Mode::Async, {}, true, bodies::inspect_pi_invocations, "Record"},
      {"interrupt_inactive_turn_journal", Owner::Turns, Mode::Async, {{"authority", ArgType::TurnJournalAuthority, false}, {"expectedRevision", ArgType::Integer, false}, {"activeGeneration", ArgType::Integer, false}}, true, bodies::interrupt_inactive_turn_journal, "Record"},
      {"list_turn_journal", Owner::Turns, Mode::Async, {{"journeyId", ArgType::String, false}}, true, bodies::list_turn_journal, "Record"},
      {"release_pi_invocation_lease", Owner::Turns, Mode::Async, {{"journeyId", ArgType::String, false}, {"runId", ArgType::String, false}}, true, bodies::release_pi_invocation_lease, "Json"},
      {"transition_turn_journal", Owner::Turns, Mode::Async, {{"runAuthority", ArgType::RunAuthority, false}, {"request", ArgType::TurnTransitionRequest, false}}, true, bodies::transition_turn_journal, "Json"},
      {"cancel_pi_invocation", Owner::Pi, Mode::Async, {{"journeyId", ArgType::String, false}, {"runId", ArgType::String, false}}, true, bodies::cancel_pi_invocation, "Nothing"},
      {"compact_pi_session", Owner::Pi, Mode::Async, {{"journeyId", ArgType::String, false}, {"threadId", ArgType::String, false}, {"config", ArgType::ProviderConfig, false}, {"customInstructions", ArgType::String, true}}, false, bodies::compact_pi_session, "Record"},
      {"inspect_dedicated_pi_transcript", Owner::Pi, Mode::Async, {{"journeyId", ArgType::String, false}, {"threadId", ArgType::String, false}, {"generation", ArgType::Integer, false}, {"sessionId", ArgType::String, false}, {"sessionFile", ArgType::String, false}, {"allowInactiveGeneration", ArgType::Boolean, true}, {"scope", ArgType::String, true}}, true, bodies::inspect_dedicated_pi_transcript, "Record"},
      {"inspect_pi_session_leaf", Owner::Pi, Mode::Async, {{"journeyId", ArgType::String, false}, {"threadId", ArgType::String, false}, {"generation", ArgType::Integer, false}, {"sessionId", ArgType::String, false}, {"sessionFile", ArgType::String, false}}, true, bodies::inspect_pi_session_leaf, "RecordOrNothing"},
      {"load_dedicated_pi_transcript", Owner::Pi, Mode::Async, {{"journeyId", ArgType::String, false}, {"threadId", ArgType::String, false}, {"generation", ArgType::Integer, false}, {"sessionId", ArgType::String, false}, {"sessionFile", ArgType::String, false}}, true, bodies::load_dedicated_pi_transcript, "List"},
      {"load_dedicated_pi_user_entries", Owner::Pi, Mode::Async, {{"journeyId", ArgType::String, false}, {"threadId", ArgType::String, false}, {"generation", ArgType::Integer, false}, {"sessionId", ArgType::String, false}, {"sessionFile", ArgType::String, false}}, true, bodies::load_dedicated_pi_user_entries, "List"},
      {"read_pi_session_context_stats", Owner::Pi, Mode::Async, {{"journeyId", ArgType::String, false}, {"sessionId", ArgType::String, false}, {"sessionFile", ArgType::String, false}, {"generation", ArgType::Integer, false}, {"threadId", ArgType::String, false}}, false, bodies::read_pi_session_context_stats, "Record"},
      {"reap_exited_pi_child", Owner::Pi, Mode::Async, {{"journeyId", ArgType::String, false}, {"runId", ArgType::String, false}}, true, bodies::reap_exited_pi_child, "Record"},
      {"start_pi_invocation", Owner::Pi, Mode::Async, {{"prompt", ArgType::String, false}, {"config", ArgType::ProviderConfig, false}, {"runAuthority", ArgType::RunAuthority, false}}, true, bodies::start_pi_invocation, "Nothing"},
      {"steer_pi_invocation", Owner::Pi, Mode::Async, {{"request", ArgType::SteeringRequest, false}}, true, bodies::steer_pi_invocation, "Record"},
      {"choose_project_directory", Owner::Journeys, Mode::Sync, {}, false, bodies::choose_project_directory, "StoredText"},
      {"import_journey_custom_image", Owner::Journeys, Mode::Async, {{"journeyId", ArgType::String, false}}, true, bodies::import_journey_custom_image, "StoredText"},
      {"import_user_avatar", Owner::Journeys, Mode::Async, {}, true, bodies::import_user_avatar, "StoredText"},
      {"list_journey_documentation", Owner::Journeys, Mode::Async, {{"journeyId", ArgType::String, false}, {"relativePath", ArgType::String, true}}, true, bodies::list_journey_documentation, "Record"},
      {"load_journey_custom_image", Owner::Journeys, Mode::Async, {{"journeyId", ArgType::String, false}}, true, bodies::load_journey_custom_image, "StoredText"},
      {"load_journey_preferences", Owner::Journeys, Mode::Async, {}, true, bodies::load_journey_preferences, "StoredText"},
      {"load_journey_projections", Owner::Journeys, Mode::Async, {{"journeyId", ArgType::String, false}}, false, bodies::load_journey_projections, "Record"},
      {"load_journey_registry", Owner::Journeys, Mode::Async, {}, true, bodies::load_journey_registry, "StoredText"},
      {"load_journey_thread", Owner::Journeys, Mode::Async, {{"journeyId", ArgType::String, false}}, true, bodies::load_journey_thread, "StoredText"},
      {"load_user_avatar", Owner::Journeys, Mode::Async, {}, true, bodies::load_user_avatar, "StoredText"},
      {"mutate_journey_registry", Owner::Journeys, Mode::Async, {{"activeJourneyId", ArgType::String, false}, {"requestJson", ArgType::String, false}, {"replacementJourneyId", ArgType::String, true}}, true, bodies::mutate_journey_registry, "Text"},
      {"open_journey_document", Owner::Journeys, Mode::Sync, {{"journeyId", ArgType::String, false}, {"relativePath", ArgType::String, false}}, false, bodies::open_journey_document, "Nothing"},
      {"provision_journey_thread", Owner::Journeys, Mode::Async, {{"journeyId", ArgType::String, false}, {"journeyName", ArgType::String, false}}, false, bodies::provision_journey_thread, "Record"},
      {"read_journey_canvas", Owner::Journeys, Mode::Async, {{"journeyId", ArgType::String, false}}, true, bodies::read_journey_canvas, "Record"},
      {"read_journey_document", Owner::Journeys, Mode::Async, {{"journeyId", ArgType::String, false}, {"relativePath", ArgType::String, false}}, true, bodies::read_journey_document, "Record"},
      {"refresh_journey_registry", Owner::Journeys, Mode::Async, {}, true, bodies::refresh_journey_registry, "Text"},
      {"remove_journey_custom_image", Owner::Journeys, Mode::Async, {{"journeyId", ArgType::String, false}}, true, bodies::remove_journey_custom_image, "Json"},
      {"remove_user_avatar", Owner::Journeys, Mode::Async, {}, true, bodies::remove_user_avatar, "Json"},
      {"restart_journey_thread", Owner::Journeys, Mode::Async, {{"journeyId", ArgType::String, false}, {"journeyName", ArgType::String, false}}, false, bodies::restart_journey_thread, "Record"},
      {"reveal_journey_artifact", Owner::Journeys, Mode::Sync, {{"journeyId", ArgType::String, false}, {"relativePath", ArgType::String, false}}, false, bodies::reveal_journey_artifact, "Nothing"},
      {"save_journey_preferences", Owner::Journeys, Mode::Async, {{"payload", ArgType::String, false}}, true, bodies::save_journey_preferences, "Nothing"},
      {"save_journey_thread", Owner::Journeys, Mode::Async, {{"journeyId", ArgType::String, false}, {"payload", ArgType::String, false}}, true, bodies::save_journey_thread, "Nothing"},
      {"choose_file_attachments", Owner::Conversations, Mode::Sync, {{"journeyId", ArgType::String, false}}, false, bodies::choose_file_attachments, "Json"},
      {"classify_chat_local_reference", Owner::Conversations, Mode::Async, {{"journeyId", ArgType::String, false}, {"path", ArgType::String, false}}, true, bodies::classify_chat_local_reference, "Json"},
      {"create_desktop_conversation", Owner::Conversations, Mode::Async, {{"journeyId", ArgType::String, false}, {"journeyName", ArgType::String, false}, {"title", ArgType::String, false}, {"sourceConversationId", ArgType::String, true}, {"sourceMessageLimit", ArgType::SmallInteger, true}}, false, bodies::create_desktop_conversation, "Json"},
      {"delete_desktop_conversation", Owner::Conversations, Mode::Async, {{"journeyId", ArgType::String, false}, {"conversationId", ArgType::String, false}}, true, bodies::delete_desktop_conversation, "Json"},
      {"inspect_file_attachments", Owner::Conversations, Mode::Async, {{"journeyId", ArgType::String, false}, {"paths", ArgType::Strings, false}}, true, bodies::inspect_file_attachments, "Json"},
      {"inspect_local_references", Owner::Conversations, Mode::Async, {{"paths", ArgType::Strings, false}, {"basePath", ArgType::String, true}}, true, bodies::inspect_local_references, "Json"},
      {"load_composer_drafts", Owner::Conversations, Mode::Async, {}, true, bodies::load_composer_drafts, "StoredText"},
      {"load_desktop_conversation_catalog", Owner::Conversations, Mode::Async, {{"journeyId", ArgType::String, false}}, true, bodies::load_desktop_conversation_catalog, "Json"},
      {"load_solvan_conversation_catalog", Owner::Conversations, Mode::Async, {{"journeyId", ArgType::String, false}, {"limit", ArgType::SmallInteger, false}}, true, bodies::load_solvan_conversation_catalog, "Json"},
      {"open_local_reference", Owner::Conversations, Mode::Sync, {{"path", ArgType::String, false}, {"basePath", ArgType::String, true}}, false, bodies::open_local_reference, "Nothing"},
      {"open_solvan_conversation_in_terminal", Owner::Conversations, Mode::Async, {{"journeyId", ArgType::String, false}, {"conversationId", ArgType::String, false}, {"messageLimit", ArgType::SmallInteger, false}}, true, bodies::open_solvan_conversation_in_terminal, "Json"},
      {"reconcile_desktop_conversation_catalog_entry", Owner::Conversations, Mode::Async, {{"journeyId", ArgType::String, false}, {"threadId", ArgType::String, false}, {"generation", ArgType::Integer, false}, {"updatedAt", ArgType::String, false}, {"messageCount", ArgType::Integer, false}}, true, bodies::reconcile_desktop_conversation_catalog_entry, "Json"},
      {"rename_desktop_conversation", Owner::Conversations, Mode::Async, {{"journeyId", ArgType::String, false}, {"conversationId", ArgType::String, false}, {"title", ArgType::String, false}}, true, bodies::rename_desktop_conversation, "Json"},
      {"rename_solvan_conversation", Owner::Conversations, Mode::Async, {{"journeyId", ArgType::String, false}, {"conversationId", ArgType::String, false}, {"title", ArgType::String, false}}, true, bodies::rename_solvan_conversation, "Json"},
      {"restart_desktop_conversation", Owner::Conversations, Mode::Async, {{"journeyId", ArgType::String, false}, {"conversationId", ArgType::String, false}}, false, bodies::restart_desktop_conversation, "Json"},
      {"save_composer_drafts", Owner::Conversations, Mode::Async, {{"payload", ArgType::String, false}}, true, bodies::save_composer_drafts, "Nothing"},
      {"suggest_desktop_conversation_title", Owner::Conversations, Mode::Async, {{"journeyId", ArgType::String, false}, {"conversationId", ArgType::String, false}, {"excerpts", ArgType::Strings, false}, {"config", ArgType::ProviderConfig, false}}, false, bodies::suggest_desktop_conversation_title, "Text"},
      {"load_conversation_segment_projections", Owner::Conversations, Mode::Async, {{"journeyId", ArgType::String, false}, {"threadId", ArgType::String, false}, {"generation", ArgType::Integer, false}, {"sessionId", ArgType::String, false}, {"sessionFile", ArgType::String, false}}, true, bodies::load_conversation_segment_projections, "List"},
      {"load_conversation_segments", Owner::Conversations, Mode::Async, {{"journeyId", ArgType::String, false}, {"threadId", ArgType::String, false}, {"generation", ArgType::Integer, false}, {"sessionId", ArgType::String, false}}, true, bodies::load_conversation_segments, "RecordOrNothing"},
      {"load_current_conversation_segment_projection", Owner::Conversations, Mode::Async, {{"journeyId", ArgType::String, false}, {"threadId", ArgType::String, false}, {"generation", ArgType::Integer, false}, {"sessionId", ArgType::String, false}, {"sessionFile", ArgType::String, false}}, true, bodies::load_current_conversation_segment_projection, "StoredText"},
      {"load_dedicated_journey_conversation", Owner::Conversations, Mode::Async, {{"journeyId", ArgType::String, false}, {"generation", ArgType::Integer, false}, {"threadId", ArgType::String, true}}, true, bodies::load_dedicated_journey_conversation, "StoredText"},
      {"load_dedicated_journey_conversation_metadata", Owner::Conversations, Mode::Async, {{"journeyId", ArgType::String, false}, {"generation", ArgType::Integer, false}, {"threadId", ArgType::String, false}}, true, bodies::load_dedicated_journey_conversation_metadata, "StoredText"},
      {"publish_conversation_segment_projections", Owner::Conversations, Mode::Async, {{"journeyId", ArgType::String, false}, {"threadId", ArgType::String, false}, {"generation", ArgType::Integer, false}, {"sessionId", ArgType::String, false}, {"sessionFile", ArgType::String, false}, {"projections", ArgType::SegmentProjections, false}}, true, bodies::publish_conversation_segment_projections, "Count"},
      {"refresh_conversation_segments", Owner::Conversations, Mode::Async, {{"journeyId", ArgType::String, false}, {"threadId", ArgType::String, false}, {"generation", ArgType::Integer, false}, {"sessionId", ArgType::String, false}, {"sessionFile", ArgType::String, false}}, true, bodies::refresh_conversation_segments, "Json"},
      {"retire_legacy_parity_state", Owner::Conversations, Mode::Async, {}, true, bodies::retire_legacy_parity_state, "Record"},
      {"save_dedicated_journey_conversation", Owner::Conversations, Mode::Async, {{"journeyId", ArgType::String, false}, {"generation", ArgType::Integer, false}, {"payload", ArgType::String, false}, {"mode", ArgType::String, true}, {"runAuthority", ArgType::RunAuthority, true}, {"outboxItemId", ArgType::String, true}, {"outboxConversationId", ArgType::String, true}}, true, bodies::save_dedicated_journey_conversation, "Nothing"},
      {"acknowledge_solvan_append_item", Owner::Outbox, Mode::Async, {{"itemId", ArgType::String, false}, {"conversationId", ArgType::String, false}, {"runAuthority", ArgType::RunAuthority, false}}, true, bodies::acknowledge_solvan_append_item, "Json"},
      {"append_settlement_timing", Owner::Outbox, Mode::Async, {{"journeyId", ArgType::String, false}, {"record", ArgType::Any, false}}, true, bodies::append_settlement_timing, "Nothing"},
      {"append_solvan_outbox_item", Owner::Outbox, Mode::Async, {{"itemId", ArgType::String, false}, {"runAuthority", ArgType::RunAuthority, false}}, true, bodies::append_solvan_outbox_item, "Json"},
      {"deliver_pi_backed_solvan_outbox_item", Owner::Outbox, Mode::Async, {{"itemId", ArgType::String, false}, {"journeyId", ArgType::String, false}}, true, bodies::deliver_pi_backed_solvan_outbox_item, "Json"},
      {"enqueue_solvan_append_item", Owner::Outbox, Mode::Async, {{"payload", ArgType::String, false}, {"runAuthority", ArgType::RunAuthority, false}}, true, bodies::enqueue_solvan_append_item, "Nothing"},
      {"list_solvan_append_conflicts", Owner::Outbox, Mode::Async, {{"journeyId", ArgType::String, false}}, true, bodies::list_solvan_append_conflicts, "Json"},
      {"list_solvan_append_outbox", Owner::Outbox, Mode::Async, {{"journeyId", ArgType::String, false}}, true, bodies::list_solvan_append_outbox, "Json"},
      {"list_solvan_append_rebinds", Owner::Outbox, Mode::Async, {{"journeyId", ArgType::String, false}}, true, bodies::list_solvan_append_rebinds, "Json"},
      {"reconcile_pi_backed_solvan_delivery_debt", Owner::Outbox, Mode::Async, {{"journeyId", ArgType::String, false}}, true, bodies::reconcile_pi_backed_solvan_delivery_debt, "Json"},
      {"answer_pi_login", Owner::Toolchain, Mode::Async, {{"session", ArgType::Integer, false}, {"promptId", ArgType::String, false}, {"value", ArgType::String, false}}, false, bodies::answer_pi_login, "Nothing"},
      {"cancel_pi_login", Owner::Toolchain, Mode::Async, {{"session", ArgType::Integer, false}}, false, bodies::cancel_pi_login, "Nothing"},
      {"decline_openrouter_key", Owner::Toolchain, Mode::Async, {}, false, bodies::decline_openrouter_key, "Record"},
      {"disconnect_pi_provider", Owner::Toolchain, Mode::Async, {{"provider", ArgType::String, false}}, false, bodies::disconnect_pi_provider, "RecordOrNothing"},
      {"inspect_pi_providers", Owner::Toolchain, Mode::Async, {}, false, bodies::inspect_pi_providers, "List"},
      {"install_anthropic_provider", Owner::Toolchain, Mode::Async, {}, false, bodies::install_anthropic_provider, "Nothing"},
      {"install_pi", Owner::Toolchain, Mode::Async, {}, false, bodies::install_pi, "Nothing"},
      {"list_pi_models", Owner::Toolchain, Mode::Async, {}, false, bodies::list_pi_models, "List"},  // SERIAL in its body
      {"load_agent_settings", Owner::Toolchain, Mode::Async, {}, true, bodies::load_agent_settings, "StoredText"},
      {"load_model_intents", Owner::Toolchain, Mode::Async, {}, true, bodies::load_model_intents, "StoredText"},
      {"openrouter_key_status", Owner::Toolchain, Mode::Async, {}, false, bodies::openrouter_key_status, "Record"},
      {"remove_openrouter_key", Owner::Toolchain, Mode::Async, {}, false, bodies::remove_openrouter_key, "Record"},
      {"save_agent_settings", Owner::Toolchain, Mode::Async, {{"payload", ArgType::String, false}}, true, bodies::save_agent_settings, "Nothing"},
      {"save_model_intents", Owner::Toolchain, Mode::Async, {{"payload", ArgType::String, false}}, true, bodies::save_model_intents, "Nothing"},
      {"save_openrouter_key", Owner::Toolchain, Mode::Async, {{"key", ArgType::String, false}}, false, bodies::save_openrouter_key, "Record"},
      {"start_pi_login", Owner::Toolchain, Mode::Async, {{"provider", ArgType::String, false}, {"loginType", ArgType::String, false}}, false, bodies::start_pi_login, "Count"},
      {"test_openrouter_key", Owner::Toolchain, Mode::Async, {}, false, bodies::test_openrouter_key, "Record"},
      {"voice_transcription_catalog", Owner::Voice, Mode::Async, {}, false, bodies::voice_transcription_catalog, "Json"},
      {"voice_transcription_install", Owner::Voice, Mode::Async, {{"modelId", ArgType::String, true}}, false, bodies::voice_transcription_install, "Record"},
      {"voice_transcription_remove", Owner::Voice, Mode::Async, {}, true, bodies::voice_transcription_remove, "Record"},
      {"voice_transcription_status", Owner::Voice, Mode::Async, {}, true, bodies::voice_transcription_status, "Record"},
      {"voice_transcription_transcribe", Owner::Voice, Mode::Async, {{"wav", ArgType::Bytes, false}, {"language", ArgType::String, true}}, false, bodies::voice_transcription_transcribe, "Record"},
  };
  // Hands out a reference to the function's own static vector, not a copy. The first call builds
  // it, and the language makes other threads that arrive meanwhile wait until it is complete;
  // later calls only return the reference. Since the vector is const, no row is added, moved or
  // removed afterwards, so the address of a row stays valid until static objects are destroyed at
  // a normal exit. The dispatcher depends on this: a pool job keeps only a reference to its row
  // and may start long after dispatch has returned.
  return table;
}

// Returns a pointer into the static table, which the caller must not delete and may keep after the
// call. Null is the ordinary result for an unknown or empty name and has to be tested before use,
// as dispatch does when it turns null into a "not found" answer. The name is read only during the
// call, so a view of a temporary string is enough. A caller that already holds a row can skip the
// search and use the dispatch overload that takes a CommandSpec.
const CommandSpec* find_command(std::string_view name) {
  // The ampersand matters: plain auto would copy the whole vector, with each row's argument list
  // and body, and the pointer returned below would then point into a local copy destroyed on
  // return.
  const auto& table = command_table();
  // Goes through the rows from the top and stops at the first match, so if two rows carried the
  // same name the lower one could never be reached by name. The comparison covers length and bytes
  // and is case-sensitive: "load_user" does not match "load_user_avatar", and "Install_pi" does
  // not match "install_pi". "cancel_desktop_quit" is found at the first comparison, while an
  // unknown name is compared with every row. Row order therefore affects only the length of the
  // search, and the rows need not be sorted as a binary search would require.
  auto it = std::find_if(table.begin(), table.end(), [&](const CommandSpec& c) { return c.name == name; });
  // The end test has to come before the dereference, since reading through the end iterator is
  // undefined. For a match, &*it turns the iterator into the plain address of the row:
  // "open_external_url" gives the address of its row in the static vector, and a name such as
  // "open_url" reaches the end and gives nullptr.
  return it == table.end() ? nullptr : &*it;
}

}  // namespace quillmar
