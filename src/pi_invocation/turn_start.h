// Starting a turn: checks the prompt and the provider command, has the run
// authority validated, and hands the turn to the admission, which starts the
// turn's worker thread. It answers as soon as that thread runs; the turn
// reports on "quillmar-pi-process".
#pragma once

#include <string>

#include "home_state/home_state.h"
#include "invocation_admission/admission.h"
#include "journey_persistence/persistence_stripes.h"
#include "openrouter_key/key_store.h"
#include "pi_compaction/compaction_state.h"
#include "pi_process_registry/pi_process_state.h"
#include "solvan_append_outbox/outbox_state.h"
#include "solvan_host_bridge/host_state.h"
#include "support/events.h"
#include "support/result.h"
#include "turn_identity/run_authority.h"

namespace quillmar {

// What a turn's start works with; the states outlive every turn.
struct TurnStart {
  PiProcessState& registry;
  CompactionState& compaction;
  SolvanAppendOutboxState& outbox;
  JourneyProjectionPersistenceState& stripes;
  SolvanHostState& host;
  BoundHome& home;  // the command's view, handed on to the worker
  openrouter_key::KeyPlace key;
  EventSink events;
};

// REQUIRES: native_command_serialization::SERIAL held.
Status start_pi_invocation(TurnStart& start, const std::string& prompt, const ProviderConfig& config,
                           const RunAuthority& authority);

}  // namespace quillmar
