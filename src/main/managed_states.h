// The nine managed states, assembled: one instance each for the life of the
// process, constructed in this order before the event loop starts. Each type
// lives in the module that owns it; command bodies hand them on and never
// create or replace one.
#pragma once

#include "desktop_quit/desktop_quit.h"
#include "journey_persistence/persistence_stripes.h"
#include "journey_thread/lifecycle_lease.h"
#include "pi_compaction/compaction_state.h"
#include "pi_process_registry/pi_process_state.h"
#include "solvan_append_outbox/outbox_state.h"
#include "solvan_host_bridge/host_state.h"
#include "solvan_learning/learning_state.h"
#include "window_geometry/window_geometry.h"

namespace quillmar {

struct ManagedStates {
  PiProcessState pi_process;
  DesktopQuitState desktop_quit;
  CompactionState compaction;
  JourneyProvisioningState journey_provisioning;
  JourneyProjectionPersistenceState journey_projection_persistence;
  SolvanAppendOutboxState solvan_append_outbox;
  SolvanHostState solvan_host;
  SolvanLearningState solvan_learning;
  WindowGeometryState window_geometry;
};

}  // namespace quillmar
