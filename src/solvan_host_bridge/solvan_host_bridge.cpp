#include "solvan_host_bridge/solvan_host_bridge.h"

#include "main/app_config.h"
#include "solvan_host_bridge/runtime_dir.h"

namespace quillmar::solvan_host_bridge {

Result<HostHome> active_home(App& app) {
  Result<std::filesystem::path> app_data = app_data_root();
  if (!app_data) return Error{app_data.error()};
  Result<std::optional<HostHome>> bound = app.states().solvan_host.homes.load_binding(*app_data);
  if (!bound) return Error{bound.error()};
  if (!*bound) return fail(std::string(kUnbound));
  return std::move(**bound);
}

Result<ordered_json> request(App& app, std::string_view method, const ordered_json& params) {
  Result<HostHome> home = active_home(app);
  if (!home) return Error{home.error()};
  HostResult result = request_for(app, *home, method, params);
  if (!result) return fail(describe(result.error()));
  return std::move(result).value();
}

HostResult request_for(App& app, const HostHome& home, std::string_view method, ordered_json params) {
  SolvanHostState& state = app.states().solvan_host;
  return with_host(state.mutex, state.host, state.resources, [&](SolvanHost& host) {
    return host.request_for_home(home, method, std::move(params), state.homes.open);
  });
}

HostResult request_without_home(App& app, std::string_view method, const ordered_json& params) {
  SolvanHostState& state = app.states().solvan_host;
  return with_host(state.mutex, state.host, state.resources,
                   [&](SolvanHost& host) { return host.request(method, params); });
}

HostResult with_host(PoisonMutex& mutex, std::optional<SolvanHost>& slot,
                     const std::function<Result<std::filesystem::path>()>& resources,
                     const std::function<HostResult(SolvanHost&)>& call) {
  using E = SolvanHostError;
  PoisonMutex::Guard guard = mutex.lock();
  if (guard.poisoned()) return E{E::Protocol{"the Solvan host lock is poisoned"}};
  if (!slot) {
    Result<std::filesystem::path> folder = resources();
    Result<std::filesystem::path> runtime =
        folder ? current_runtime_dir(*folder) : Result<std::filesystem::path>(fail(std::string(kMissingHostRuntime)));
    if (!runtime) return E{E::SpawnFailed{runtime.error()}};
    slot.emplace(SolvanHostConfig::for_runtime(*runtime));
  }
  return call(*slot);
}

}  // namespace quillmar::solvan_host_bridge
