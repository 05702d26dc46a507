// The application's registry: runs named by RunAuthority, their children as
// shared PiChildProcess handles, and the provider configuration as payload.
#pragma once

#include <string>
#include <vector>

#include "pi_process_registry/pi_child_process.h"
#include "pi_process_registry/registry.h"
#include "support/poison_mutex.h"
#include "turn_identity/run_authority.h"

namespace quillmar {

// How a run's Pi is started, as the page sends it; the registry keeps it
// unchanged as the payload of the run's entry.
struct ProviderConfig {
  std::string command;
  std::vector<std::string> args;
  bool use_stdin = false;
  bool safe_test_mode = false;
  std::string invocation_mode;
};

// The run authority's registry identity: the ten journal keys, copied.
RegistryAuthorityInspection inspection_identity(const RunAuthority& authority);

class PiProcessTable : public PiProcessRegistry<RunAuthority, PiChildHandle, ProviderConfig> {};

// The one registry of the process behind one lock, held around one registry
// operation at a time and never together with a journal stripe.
struct PiProcessState {
  PoisonMutex mutex;
  // REQUIRES: mutex held.
  PiProcessTable& registry() { return registry_; }

 private:
  PiProcessTable registry_;
};

}  // namespace quillmar
