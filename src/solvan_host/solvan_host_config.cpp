/*
 * Fills the settings SolvanHost runs its child with and picks how long a call may wait.
 */
#include "solvan_host/solvan_host_config.h"

#include <thread>

namespace quillmar {

using namespace std::chrono_literals;

SolvanHostConfig SolvanHostConfig::for_runtime(const std::filesystem::path& runtime_dir) {
  SolvanHostConfig config;
  config.program = runtime_dir / "node" / "bin" / "node";
  config.script = runtime_dir / "host.mjs";
  config.working_folder = runtime_dir;
  // SolvanHost::start takes the entry at failures minus one, capped at the last: 250 ms after one
  // failure, 1 s after two.
  config.backoff = {250ms, 1s, 3s};
  config.handshake_deadline = 10s;
  config.call_deadline = 15s;
  config.append_deadline = 30s;
  config.migration_deadline = 300s;
  config.home_creation_deadline = 60s;
  config.context_deadline = 30s;
  config.learning_deadline = 600s;
  config.failure_limit = 3;
  config.sleep = [](Duration d) { std::this_thread::sleep_for(d); };
  return config;
}

// An unlisted name gets call_deadline. SolvanHost::exchange starts the count after any launch, so
// back-off and handshake use none of it.
SolvanHostConfig::Duration SolvanHostConfig::deadline_for(std::string_view method) const {
  if (method == "adoptHome" || method == "migrateHome") return migration_deadline;
  if (method == "createMarkedHome") return home_creation_deadline;
  if (method == "deliverSolvanContext") return context_deadline;
  if (method == "appendConversationMessages") return append_deadline;
  if (method == "learnFromConversations") return learning_deadline;
  return call_deadline;
}

}  // namespace quillmar
