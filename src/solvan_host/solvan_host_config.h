// How a SolvanHost starts its child and how long it waits for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

namespace quillmar {

struct SolvanHostConfig {
  using Duration = std::chrono::milliseconds;

  std::filesystem::path program;  // the runtime's node executable
  std::filesystem::path script;   // its one argument
  std::filesystem::path working_folder;
  // Waits before a relaunch, indexed by consecutive failures - 1 and capped
  // at the last entry.
  std::vector<Duration> backoff;
  Duration handshake_deadline{};
  Duration call_deadline{};           // every method not named below
  Duration append_deadline{};         // appendConversationMessages
  Duration migration_deadline{};      // adoptHome, migrateHome
  Duration home_creation_deadline{};  // createMarkedHome
  Duration context_deadline{};        // deliverSolvanContext
  Duration learning_deadline{};       // learnFromConversations
  uint32_t failure_limit = 0;
  // Performs the back-off wait. Tests record the waits instead.
  std::function<void(Duration)> sleep;

  // node/bin/node and host.mjs of `runtime_dir`, run there, with the
  // application's deadlines and back-off.
  static SolvanHostConfig for_runtime(const std::filesystem::path& runtime_dir);

  // The deadline of `method`, decided by its exact name.
  Duration deadline_for(std::string_view method) const;
};

}  // namespace quillmar
