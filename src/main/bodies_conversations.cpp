// Bodies of the Desktop Conversation commands: catalog edits and the
// Journey's Solvan conversations. Each runs under SERIAL (taken by the
// dispatcher); the catalog edits take the Journey's stripe inside.
#include "conversation_projection/legacy_retirement.h"
#include "conversation_projection/projection_load.h"
#include "desktop_conversations/catalog_edits.h"
#include "desktop_conversations/composer_drafts.h"
#include "desktop_conversations/solvan_conversations.h"
#include "desktop_conversations/title_suggestion.h"
#include "pi_command/provider_config.h"
#include "main/app.h"
#include "projection_save/projection_save.h"
#include "solvan_append_outbox/outbox_authority.h"
#include "main/app_parts.h"
#include "main/body_support.h"
#include "main/command_bodies.h"
#include "solvan_host_bridge/conversation_calls.h"

namespace quillmar::bodies {

using nlohmann::ordered_json;

// {journeyId, conversationId, title} -> the renamed DesktopConversationEntry.
Result<ordered_json> rename_desktop_conversation(CommandCall& call) {
  BoundHome home = call.app.bound_home();
  return quillmar::rename_desktop_conversation(call.app.states().journey_projection_persistence,
                                               host_access(call.app, home), call.args.string("journeyId"),
                                               call.args.string("conversationId"), call.args.string("title"));
}

// {journeyId, threadId, generation, updatedAt, messageCount} -> the entry.
Result<ordered_json> reconcile_desktop_conversation_catalog_entry(CommandCall& call) {
  BoundHome home = call.app.bound_home();
  return quillmar::reconcile_desktop_conversation_catalog_entry(
      call.app.states().journey_projection_persistence, home, call.args.string("journeyId"),
      call.args.string("threadId"), call.args.integer("generation"), call.args.string("updatedAt"),
      call.args.integer("messageCount"));
}

// Refused whatever the arguments; nothing is looked at.
Result<ordered_json> delete_desktop_conversation(CommandCall&) {
  return fail(std::string(solvan_host_bridge::kConversationDeleteUnavailable));
}

// {journeyId, limit} -> the host's catalog of the Journey's conversations.
Result<ordered_json> load_solvan_conversation_catalog(CommandCall& call) {
  BoundHome home = call.app.bound_home();
  return quillmar::load_solvan_conversation_catalog(host_access(call.app, home), call.args.string("journeyId"),
                                                    call.args.integer("limit"));
}

// {journeyId, conversationId, title} -> the host's report of the rename.
Result<ordered_json> rename_solvan_conversation(CommandCall& call) {
  BoundHome home = call.app.bound_home();
  return quillmar::rename_solvan_conversation(host_access(call.app, home), call.args.string("journeyId"),
                                              call.args.string("conversationId"), call.args.string("title"));
}

// Refused whatever the arguments; no host call, nothing opens.
Result<ordered_json> open_solvan_conversation_in_terminal(CommandCall&) {
  return fail(std::string(kTerminalRecallUnavailable));
}

// {journeyId, conversationId, excerpts, config} -> the suggested title.
// Takes no SERIAL: the registry reservation of the thread stands in for it.
Result<ordered_json> suggest_desktop_conversation_title(CommandCall& call) {
  Result<ProviderConfig> config = read_provider_config(call.args.value("config"));
  if (!config) return invalid_arg(call, "config", config.error());
  BoundHome home = call.app.bound_home();
  const TitleSuggestionContext context{call.app.states().pi_process, home, call.app.blocking_pool()};
  Result<std::string> title = quillmar::suggest_desktop_conversation_title(
      context, {call.args.string("journeyId"), call.args.string("conversationId"), call.args.strings("excerpts"),
                std::move(*config)});
  if (!title) return title.failure();
  return ordered_json(std::move(*title));
}

// {} -> the stored Composer drafts document's text, or null.
Result<ordered_json> load_composer_drafts(CommandCall& call) {
  BoundHome home = call.app.bound_home();
  return text_or_null(quillmar::load_composer_drafts(home));
}

// {payload} -> null once the document is stored.
Result<ordered_json> save_composer_drafts(CommandCall& call) {
  BoundHome home = call.app.bound_home();
  if (Status saved = quillmar::save_composer_drafts(home, call.args.string("payload")); !saved) return saved.failure();
  return ordered_json(nullptr);
}

// {} -> the LegacyParityRetirementSummary of the older conversation store.
Result<ordered_json> retire_legacy_parity_state(CommandCall& call) {
  Result<std::filesystem::path> app_data = call.app.homes().app_data();
  if (!app_data) return app_data.failure();
  Result<LegacyParityRetirementSummary> summary = retire_legacy_parity_state_at(*app_data);
  if (!summary) return summary.failure();
  return summary->to_json();
}

// {journeyId, generation, threadId?} -> the stored projection text, or null.
Result<ordered_json> load_dedicated_journey_conversation(CommandCall& call) {
  BoundHome home = call.app.bound_home();
  return text_or_null(quillmar::load_dedicated_journey_conversation(
      home, call.args.string("journeyId"), call.args.integer("generation"), call.args.optional_string("threadId")));
}

// {journeyId, generation, threadId} -> the settlement metadata as one line
// of JSON text, or null.
Result<ordered_json> load_dedicated_journey_conversation_metadata(CommandCall& call) {
  BoundHome home = call.app.bound_home();
  return text_or_null(quillmar::load_dedicated_journey_conversation_metadata(
      home, call.args.string("journeyId"), call.args.integer("generation"), call.args.string("threadId")));
}

// {journeyId, generation, payload, mode?, runAuthority?, outboxItemId?,
// outboxConversationId?} -> null once the projection is stored.
Result<ordered_json> save_dedicated_journey_conversation(CommandCall& call) {
  ProjectionSaveRequest request{.journey_id = call.args.string("journeyId"),
                                .generation = call.args.integer("generation"),
                                .payload = call.args.string("payload"),
                                .mode = call.args.optional_string("mode"),
                                .run_authority = std::nullopt,
                                .outbox_item_id = call.args.optional_string("outboxItemId"),
                                .outbox_conversation_id = call.args.optional_string("outboxConversationId")};
  if (call.args.has("runAuthority")) {
    Result<RunAuthority> authority = read_run_authority(call.args.value("runAuthority"));
    if (!authority) return authority.failure();
    request.run_authority = std::move(*authority);
  }
  BoundHome home = call.app.bound_home();
  ManagedStates& states = call.app.states();
  const ProjectionSaveContext context{states.journey_projection_persistence, states.solvan_append_outbox, home,
                                      validate_post_frontier_outbox_authority};
  if (Status saved = quillmar::save_dedicated_journey_conversation(context, request); !saved) return saved.failure();
  return ordered_json(nullptr);
}

}  // namespace quillmar::bodies
