// Bodies of the Desktop Conversation commands: the Journey's Solvan
// conversations. Each runs under SERIAL (taken by the dispatcher).
#include "desktop_conversations/solvan_conversations.h"
#include "main/app.h"
#include "main/app_parts.h"
#include "main/command_bodies.h"

namespace quillmar::bodies {

using nlohmann::ordered_json;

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

}  // namespace quillmar::bodies
