// The page's commands on the turn journal and the Pi process registry.
// Every body runs under SERIAL (taken by the dispatcher) and holds at most
// one of the registry lock and a journal stripe at a time.
#pragma once

#include <nlohmann/json.hpp>

#include "main/command_table.h"
#include "support/result.h"

namespace quillmar {

// journeyId -> TurnJournalDocument; writes nothing.
Result<nlohmann::ordered_json> list_turn_journal(CommandCall& call);
// runAuthority, request -> TurnJournalRecord. The step "outbox_enqueued" to
// "settled" is checked against the outbox, every other against the run authority.
Result<nlohmann::ordered_json> transition_turn_journal(CommandCall& call);
// authority, expectedRevision, activeGeneration -> TurnJournalRecord.
Result<nlohmann::ordered_json> interrupt_inactive_turn_journal(CommandCall& call);
// -> PiInvocationRegistryInspection, each attached child measured.
Result<nlohmann::ordered_json> inspect_pi_invocations(CommandCall& call);
// journeyId, runId -> {journeyId, runId, status: "released" | "already_released"}.
Result<nlohmann::ordered_json> release_pi_invocation_lease(CommandCall& call);

}  // namespace quillmar
