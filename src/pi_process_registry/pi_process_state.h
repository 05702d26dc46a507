// The application's registry: runs named by RunAuthority, their children as
// shared PiChildProcess handles, and the provider configuration as payload.
#pragma once

#include <string>
#include <vector>

#include "main/managed_states.h"
#include "pi_process_registry/pi_child_process.h"
#include "pi_process_registry/registry.h"
#include "turn_authority/run_authority.h"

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

}  // namespace quillmar
