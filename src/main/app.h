// The application handle handed to command bodies: the managed states, the
// desktop and the pools the bodies run on.
#pragma once

#include <memory>
#include <optional>

#include "main/managed_states.h"
#include "main/updater.h"
#include "platform/desktop.h"
#include "support/task_pool.h"

namespace quillmar {

class App {
 public:
  explicit App(Desktop& desktop);
  ~App();

  ManagedStates& states() { return states_; }
  Desktop& desktop() { return desktop_; }

  // The asynchronous pool (command bodies) and the blocking pool (long
  // child-process work).
  TaskPool& async_pool() { return *async_pool_; }
  TaskPool& blocking_pool() { return *blocking_pool_; }

  void emit(const std::string& event, const nlohmann::ordered_json& payload) { desktop_.emit(event, payload); }

  // The update plugin, once the set-up hook added it. Main thread only.
  std::optional<UpdaterPlugin>& updater() { return updater_; }

 private:
  Desktop& desktop_;
  ManagedStates states_;
  std::unique_ptr<TaskPool> async_pool_;
  std::unique_ptr<TaskPool> blocking_pool_;
  std::optional<UpdaterPlugin> updater_;
};

}  // namespace quillmar
