// The application object: the managed states, the bound-home lookup, the
// desktop and the pools the command bodies run on. Only the application
// layer sees it; command bodies hand its parts to the modules.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "home_state/home_state.h"
#include "main/managed_states.h"
#include "main/updater.h"
#include "openrouter_key/key_check.h"
#include "platform/desktop.h"
#include "support/events.h"
#include "support/task_pool.h"
#include "voice_transcription/voice_manifest.h"

namespace quillmar {

// Where the outside services are. The application keeps the built-in
// addresses and the system's trust store; only the test harness replaces them.
struct OutsideEndpoints {
  std::string openrouter_key = openrouter_key::kKeyEndpoint;
  std::string voice_manifest = voice_transcription::manifest_url(false);
  // A PEM bundle trusted instead of the system store by these requests.
  std::optional<std::filesystem::path> ca_file;
  // The package registry the Pi and provider installers download from;
  // none means the installer's own (the npm registry).
  std::optional<std::string> package_registry;
};

class App {
 public:
  explicit App(Desktop& desktop);
  ~App();

  ManagedStates& states() { return states_; }
  Desktop& desktop() { return desktop_; }

  // How the bound home is looked up (the shell's app-data resolver and the
  // home module's binding). Replaced only before the first command.
  HomeAccess& homes() { return homes_; }
  // A fresh view of the bound home for one call.
  BoundHome bound_home() const { return BoundHome(homes_); }

  // The asynchronous pool (command bodies) and the blocking pool (long
  // child-process work).
  TaskPool& async_pool() { return *async_pool_; }
  TaskPool& blocking_pool() { return *blocking_pool_; }

  void emit(const std::string& event, const nlohmann::ordered_json& payload) { desktop_.emit(event, payload); }
  // The same as a sink for the modules.
  EventSink events() {
    return [&desktop = desktop_](const std::string& event, const nlohmann::ordered_json& payload) {
      desktop.emit(event, payload);
    };
  }

  OutsideEndpoints endpoints() const {
    std::lock_guard<std::mutex> lock(endpoints_mu_);
    return endpoints_;
  }
  void set_endpoints(OutsideEndpoints endpoints) {
    std::lock_guard<std::mutex> lock(endpoints_mu_);
    endpoints_ = std::move(endpoints);
  }

  // The update plugin, once the set-up hook added it. Main thread only.
  std::optional<UpdaterPlugin>& updater() { return updater_; }
  // The update the last check found, for the install that follows it.
  std::optional<FoundUpdate> found_update() const {
    std::lock_guard<std::mutex> lock(update_mu_);
    return found_update_;
  }
  void set_found_update(std::optional<FoundUpdate> update) {
    std::lock_guard<std::mutex> lock(update_mu_);
    found_update_ = std::move(update);
  }

 private:
  Desktop& desktop_;
  ManagedStates states_;
  HomeAccess homes_;
  std::unique_ptr<TaskPool> async_pool_;
  std::unique_ptr<TaskPool> blocking_pool_;
  std::optional<UpdaterPlugin> updater_;
  mutable std::mutex update_mu_;
  std::optional<FoundUpdate> found_update_;  // guarded by update_mu_
  mutable std::mutex endpoints_mu_;
  OutsideEndpoints endpoints_;  // guarded by endpoints_mu_
};

}  // namespace quillmar
