// Bodies of the Desktop Conversation commands: catalog edits and the
// Journey's Solvan conversations. Each runs under SERIAL (taken by the
// dispatcher); the catalog edits take the Journey's stripe inside.
#include "conversation_projection/legacy_retirement.h"
#include "conversation_projection/projection_load.h"
#include "conversation_segments/segment_loaders.h"
#include "conversation_segments/segment_publish.h"
#include "conversation_segments/segment_store.h"
#include "desktop_conversations/catalog_edits.h"
#include "desktop_conversations/catalog_recovery.h"
#include "desktop_conversations/composer_drafts.h"
#include "desktop_conversations/desktop_lifecycle.h"
#include "desktop_conversations/file_attachments.h"
#include "desktop_conversations/local_references.h"
#include "desktop_conversations/solvan_conversations.h"
#include "desktop_conversations/title_suggestion.h"
#include "main/app.h"
#include "main/app_parts.h"
#include "main/body_support.h"
#include "main/command_bodies.h"
#include "pi_command/provider_config.h"
#include "projection_save/projection_save.h"
#include "solvan_append_outbox/outbox_authority.h"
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

// {journeyId} -> the catalog, once the Journey's interrupted creation,
// reset and deletion are finished (unless another lifecycle operation of the
// Journey is running).
Result<ordered_json> load_desktop_conversation_catalog(CommandCall& call) {
  BoundHome home = call.app.bound_home();
  return quillmar::load_desktop_conversation_catalog(
      desktop_lifecycle_context(call.app, home), call.app.states().journey_provisioning, call.args.string("journeyId"));
}

// {journeyId, journeyName, title, sourceConversationId?, sourceMessageLimit?}
// -> the new DesktopConversationEntry. Takes no SERIAL: the Journey's
// lifecycle lease stands in for it.
Result<ordered_json> create_desktop_conversation(CommandCall& call) {
  BoundHome home = call.app.bound_home();
  return quillmar::create_desktop_conversation(
      desktop_lifecycle_context(call.app, home), call.app.states().journey_provisioning,
      {call.args.string("journeyId"), call.args.string("journeyName"), call.args.string("title"),
       call.args.optional_string("sourceConversationId"), call.args.optional_integer("sourceMessageLimit")});
}

// {journeyId, conversationId} -> the entry on its new generation. Takes no
// SERIAL: the Journey's lifecycle lease stands in for it.
Result<ordered_json> restart_desktop_conversation(CommandCall& call) {
  BoundHome home = call.app.bound_home();
  return quillmar::restart_desktop_conversation(desktop_lifecycle_context(call.app, home),
                                                call.app.states().journey_provisioning, call.args.string("journeyId"),
                                                call.args.string("conversationId"));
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

namespace {

SegmentCoordinates segment_coordinates(const CommandCall& call) {
  return {call.args.string("journeyId"), call.args.string("threadId"), call.args.integer("generation"),
          call.args.string("sessionId")};
}

// The bridge checked every item (kSegmentProjectionFields).
std::vector<SegmentProjectionItem> segment_projection_items(const nlohmann::json& projections) {
  std::vector<SegmentProjectionItem> items;
  items.reserve(projections.size());
  for (const nlohmann::json& item : projections) {
    auto field = [&](size_t n) -> const std::string& {
      return (item.is_array() ? item.at(n) : item.at(std::string(kSegmentProjectionFields[n])))
          .get_ref<const std::string&>();
    };
    items.push_back({field(0), field(1), field(2)});
  }
  return items;
}

}  // namespace

// {journeyId, threadId, generation, sessionId, sessionFile} -> the refreshed
// Conversation Segment manifest.
Result<ordered_json> refresh_conversation_segments(CommandCall& call) {
  BoundHome home = call.app.bound_home();
  return quillmar::refresh_conversation_segments(call.app.states().journey_projection_persistence, home,
                                                 segment_coordinates(call), call.args.string("sessionFile"));
}

// {journeyId, threadId, generation, sessionId} -> the stored manifest, or
// null.
Result<ordered_json> load_conversation_segments(CommandCall& call) {
  BoundHome home = call.app.bound_home();
  Result<std::optional<ordered_json>> manifest = quillmar::load_conversation_segments(home, segment_coordinates(call));
  if (!manifest) return manifest.failure();
  return manifest->has_value() ? std::move(**manifest) : ordered_json(nullptr);
}

// {journeyId, threadId, generation, sessionId, sessionFile, projections} ->
// the conversation's total message count.
Result<ordered_json> publish_conversation_segment_projections(CommandCall& call) {
  BoundHome home = call.app.bound_home();
  Result<uint64_t> total = quillmar::publish_conversation_segment_projections(
      call.app.states().journey_projection_persistence, home, segment_coordinates(call),
      call.args.string("sessionFile"), segment_projection_items(call.args.value("projections")));
  if (!total) return total.failure();
  return ordered_json(*total);
}

// {journeyId, threadId, generation, sessionId, sessionFile} -> every
// segment's verified projection.
Result<ordered_json> load_conversation_segment_projections(CommandCall& call) {
  BoundHome home = call.app.bound_home();
  return quillmar::load_conversation_segment_projections(home, segment_coordinates(call),
                                                         call.args.string("sessionFile"));
}

// {journeyId, threadId, generation, sessionId, sessionFile} -> the current
// segment's verified projection text, or null.
Result<ordered_json> load_current_conversation_segment_projection(CommandCall& call) {
  BoundHome home = call.app.bound_home();
  return text_or_null(quillmar::load_current_conversation_segment_projection(home, segment_coordinates(call),
                                                                             call.args.string("sessionFile")));
}

// {journeyId, paths} -> the FileAttachmentResponse of the dropped paths.
Result<ordered_json> inspect_file_attachments(CommandCall& call) {
  const std::vector<std::string> given = call.args.strings("paths");
  return quillmar::inspect_file_attachments_at(call.args.string("journeyId"),
                                               std::vector<std::filesystem::path>(given.begin(), given.end()));
}

// {journeyId}: sync, on the main thread, no lock. Shows the desktop's file
// picker and answers later with the chosen files inspected; the Journey id
// is checked once the picker has closed.
Result<ordered_json> choose_file_attachments(CommandCall& call) {
  if (!call.defer) return fail("The file picker cannot answer this caller.");
  Reply reply = call.defer();
  call.app.desktop().pick(file_attachment_picker(), [reply, journey_id = call.args.string("journeyId")](
                                                        std::vector<std::filesystem::path> chosen) {
    reply(inspect_file_attachments_at(journey_id, chosen));
  });
  return ordered_json(nullptr);  // the answer goes through `reply`
}

// {journeyId, path} -> the ChatLocalReferenceDisposition.
Result<ordered_json> classify_chat_local_reference(CommandCall& call) {
  BoundHome home = call.app.bound_home();
  return quillmar::classify_chat_local_reference(home, call.args.string("journeyId"), call.args.string("path"));
}

// {paths, basePath?} -> the references that name existing files.
Result<ordered_json> inspect_local_references(CommandCall& call) {
  return quillmar::inspect_local_references(call.args.strings("paths"), call.args.optional_string("basePath"));
}

// {path, basePath?}: sync, on the main thread, no lock -> null once the
// opener has started.
Result<ordered_json> open_local_reference(CommandCall& call) {
  return done(quillmar::open_local_reference(call.app.desktop(), call.args.string("path"),
                                             call.args.optional_string("basePath")));
}

}  // namespace quillmar::bodies
