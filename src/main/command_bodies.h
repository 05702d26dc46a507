// The command bodies, each named exactly like its command and declared here
// by owner; main/bodies_<owner>.cpp holds them.
#pragma once

#include <nlohmann/json.hpp>

#include "main/command_table.h"
#include "support/result.h"

namespace quillmar::bodies {

// Every command whose body is not in this build: not_available_text.
Result<nlohmann::ordered_json> not_available(CommandCall& call);

// main/bodies_shell.cpp
Result<nlohmann::ordered_json> cancel_desktop_quit(CommandCall& call);
// The parameter and result types match those of the lambda that command_body returns, so a body
// declared this way fits CommandBody. A success without a value is JSON null, as done produces it,
// rather than a missing result.
Result<nlohmann::ordered_json> confirm_desktop_quit(CommandCall& call);
Result<nlohmann::ordered_json> inspect_runtime_channel(CommandCall& call);
// The table in command_bodies.cpp pairs this command with load_whats_new_state_command, so what
// that lookup serves is changed there and not through this declaration.
Result<nlohmann::ordered_json> load_whats_new_state(CommandCall& call);
Result<nlohmann::ordered_json> open_external_url(CommandCall& call);
Result<nlohmann::ordered_json> save_whats_new_state(CommandCall& call);

// main/bodies_homes.cpp
Result<nlohmann::ordered_json> adopt_solvan_home(CommandCall& call);
Result<nlohmann::ordered_json> bind_solvan_home(CommandCall& call);
Result<nlohmann::ordered_json> choose_runtime_directory(CommandCall& call);
Result<nlohmann::ordered_json> create_solvan_home(CommandCall& call);
Result<nlohmann::ordered_json> inspect_home_for_adoption(CommandCall& call);
// The table's entry for this command names solvan_learning::solvan_learning_status. The namespace
// is part of a function's identity, so the equal last name does not make it this function.
Result<nlohmann::ordered_json> solvan_learning_status(CommandCall& call);

// main/bodies_turns.cpp
Result<nlohmann::ordered_json> inspect_pi_invocations(CommandCall& call);
Result<nlohmann::ordered_json> interrupt_inactive_turn_journal(CommandCall& call);
Result<nlohmann::ordered_json> list_turn_journal(CommandCall& call);
Result<nlohmann::ordered_json> release_pi_invocation_lease(CommandCall& call);
Result<nlohmann::ordered_json> transition_turn_journal(CommandCall& call);

// main/bodies_pi.cpp
Result<nlohmann::ordered_json> cancel_pi_invocation(CommandCall& call);
Result<nlohmann::ordered_json> compact_pi_session(CommandCall& call);
// In command_body's table the key is the plain command name and the function carries a suffix:
// "inspect_dedicated_pi_transcript" gives inspect_dedicated_pi_transcript_command. Renaming that
// function leaves the command's name alone; changing the key does not.
Result<nlohmann::ordered_json> inspect_dedicated_pi_transcript(CommandCall& call);
Result<nlohmann::ordered_json> inspect_pi_session_leaf(CommandCall& call);
Result<nlohmann::ordered_json> load_dedicated_pi_transcript(CommandCall& call);
Result<nlohmann::ordered_json> load_dedicated_pi_user_entries(CommandCall& call);
Result<nlohmann::ordered_json> read_pi_session_context_stats(CommandCall& call);
Result<nlohmann::ordered_json> reap_exited_pi_child(CommandCall& call);
// The table pairs this command with a function of the same name, but steer, cancel and reap with
// functions ending in _command. The entry decides the pairing, not a naming pattern.
Result<nlohmann::ordered_json> start_pi_invocation(CommandCall& call);
Result<nlohmann::ordered_json> steer_pi_invocation(CommandCall& call);

// main/bodies_journeys.cpp
Result<nlohmann::ordered_json> choose_project_directory(CommandCall& call);
Result<nlohmann::ordered_json> import_journey_custom_image(CommandCall& call);
Result<nlohmann::ordered_json> import_user_avatar(CommandCall& call);
Result<nlohmann::ordered_json> list_journey_documentation(CommandCall& call);
Result<nlohmann::ordered_json> load_journey_custom_image(CommandCall& call);
Result<nlohmann::ordered_json> load_journey_preferences(CommandCall& call);
Result<nlohmann::ordered_json> load_journey_projections(CommandCall& call);
Result<nlohmann::ordered_json> load_journey_registry(CommandCall& call);
Result<nlohmann::ordered_json> load_journey_thread(CommandCall& call);
Result<nlohmann::ordered_json> load_user_avatar(CommandCall& call);
Result<nlohmann::ordered_json> mutate_journey_registry(CommandCall& call);
Result<nlohmann::ordered_json> open_journey_document(CommandCall& call);
Result<nlohmann::ordered_json> provision_journey_thread(CommandCall& call);
Result<nlohmann::ordered_json> read_journey_canvas(CommandCall& call);
Result<nlohmann::ordered_json> read_journey_document(CommandCall& call);
Result<nlohmann::ordered_json> refresh_journey_registry(CommandCall& call);
Result<nlohmann::ordered_json> remove_journey_custom_image(CommandCall& call);
Result<nlohmann::ordered_json> remove_user_avatar(CommandCall& call);
Result<nlohmann::ordered_json> restart_journey_thread(CommandCall& call);
Result<nlohmann::ordered_json> reveal_journey_artifact(CommandCall& call);
Result<nlohmann::ordered_json> save_journey_preferences(CommandCall& call);
Result<nlohmann::ordered_json> save_journey_thread(CommandCall& call);

// main/bodies_conversations.cpp
Result<nlohmann::ordered_json> create_desktop_conversation(CommandCall& call);
// command_body's table has no key for this name, so a lookup there yields the body that fails with
// not_available_text. Declaring a function here does not register it; that takes an entry in the
// table.
Result<nlohmann::ordered_json> choose_file_attachments(CommandCall& call);
Result<nlohmann::ordered_json> classify_chat_local_reference(CommandCall& call);
Result<nlohmann::ordered_json> inspect_file_attachments(CommandCall& call);
Result<nlohmann::ordered_json> inspect_local_references(CommandCall& call);
Result<nlohmann::ordered_json> open_local_reference(CommandCall& call);
Result<nlohmann::ordered_json> delete_desktop_conversation(CommandCall& call);
Result<nlohmann::ordered_json> load_desktop_conversation_catalog(CommandCall& call);
Result<nlohmann::ordered_json> restart_desktop_conversation(CommandCall& call);
Result<nlohmann::ordered_json> suggest_desktop_conversation_title(CommandCall& call);
Result<nlohmann::ordered_json> load_composer_drafts(CommandCall& call);
Result<nlohmann::ordered_json> load_dedicated_journey_conversation(CommandCall& call);
Result<nlohmann::ordered_json> load_dedicated_journey_conversation_metadata(CommandCall& call);
Result<nlohmann::ordered_json> load_conversation_segments(CommandCall& call);
Result<nlohmann::ordered_json> load_conversation_segment_projections(CommandCall& call);
Result<nlohmann::ordered_json> load_current_conversation_segment_projection(CommandCall& call);
Result<nlohmann::ordered_json> publish_conversation_segment_projections(CommandCall& call);
Result<nlohmann::ordered_json> refresh_conversation_segments(CommandCall& call);
Result<nlohmann::ordered_json> load_solvan_conversation_catalog(CommandCall& call);
Result<nlohmann::ordered_json> open_solvan_conversation_in_terminal(CommandCall& call);
Result<nlohmann::ordered_json> reconcile_desktop_conversation_catalog_entry(CommandCall& call);
Result<nlohmann::ordered_json> rename_desktop_conversation(CommandCall& call);
Result<nlohmann::ordered_json> rename_solvan_conversation(CommandCall& call);
Result<nlohmann::ordered_json> retire_legacy_parity_state(CommandCall& call);
Result<nlohmann::ordered_json> save_composer_drafts(CommandCall& call);
Result<nlohmann::ordered_json> save_dedicated_journey_conversation(CommandCall& call);

// main/bodies_outbox.cpp
Result<nlohmann::ordered_json> acknowledge_solvan_append_item(CommandCall& call);
Result<nlohmann::ordered_json> append_settlement_timing(CommandCall& call);
Result<nlohmann::ordered_json> append_solvan_outbox_item(CommandCall& call);
Result<nlohmann::ordered_json> deliver_pi_backed_solvan_outbox_item(CommandCall& call);
Result<nlohmann::ordered_json> enqueue_solvan_append_item(CommandCall& call);
Result<nlohmann::ordered_json> list_solvan_append_conflicts(CommandCall& call);
Result<nlohmann::ordered_json> list_solvan_append_outbox(CommandCall& call);
Result<nlohmann::ordered_json> list_solvan_append_rebinds(CommandCall& call);
Result<nlohmann::ordered_json> reconcile_pi_backed_solvan_delivery_debt(CommandCall& call);

// main/bodies_toolchain.cpp
Result<nlohmann::ordered_json> answer_pi_login(CommandCall& call);
Result<nlohmann::ordered_json> cancel_pi_login(CommandCall& call);
Result<nlohmann::ordered_json> disconnect_pi_provider(CommandCall& call);
Result<nlohmann::ordered_json> inspect_pi_providers(CommandCall& call);
Result<nlohmann::ordered_json> install_anthropic_provider(CommandCall& call);
// In this group install_pi, list_pi_models and the load and save commands for agent settings and
// model intents have entries in command_body's table; a lookup of the other names gives the
// not_available_text failure.
Result<nlohmann::ordered_json> install_pi(CommandCall& call);
Result<nlohmann::ordered_json> list_pi_models(CommandCall& call);
Result<nlohmann::ordered_json> decline_openrouter_key(CommandCall& call);
Result<nlohmann::ordered_json> load_agent_settings(CommandCall& call);
Result<nlohmann::ordered_json> load_model_intents(CommandCall& call);
Result<nlohmann::ordered_json> save_agent_settings(CommandCall& call);
Result<nlohmann::ordered_json> openrouter_key_status(CommandCall& call);
Result<nlohmann::ordered_json> remove_openrouter_key(CommandCall& call);
Result<nlohmann::ordered_json> save_model_intents(CommandCall& call);
Result<nlohmann::ordered_json> start_pi_login(CommandCall& call);
Result<nlohmann::ordered_json> save_openrouter_key(CommandCall& call);
Result<nlohmann::ordered_json> test_openrouter_key(CommandCall& call);

// main/bodies_voice.cpp
Result<nlohmann::ordered_json> voice_transcription_catalog(CommandCall& call);
// Makes an HTTP client from the endpoint's trust setting before anything else, so a client failure
// ends the call before installation starts. modelId may be absent and is then passed on as
// nullopt. The installer also receives the event sink and the blocking pool, and the status it
// returns becomes the answer.
Result<nlohmann::ordered_json> voice_transcription_install(CommandCall& call);
// The order matters: the app data root is resolved first, then the component is removed, and only
// after a successful removal is the status read, so the answer describes the state after deletion.
// A failed removal returns its own failure and no status.
Result<nlohmann::ordered_json> voice_transcription_remove(CommandCall& call);
// Resolves the app data root and reads the status for this build's platform and architecture
// labels. It passes along the manifest URL but, unlike the catalog and install bodies, creates no
// HTTP client.
Result<nlohmann::ordered_json> voice_transcription_status(CommandCall& call);
// The recording arrives as a JSON list of numbers from 0 to 255 and is copied into a byte vector.
// The transcriber gets a view of that vector, not a copy, so the vector must stay alive and
// unchanged until the call returns. An absent language is passed on as nullopt.
Result<nlohmann::ordered_json> voice_transcription_transcribe(CommandCall& call);

}  // namespace quillmar::bodies
