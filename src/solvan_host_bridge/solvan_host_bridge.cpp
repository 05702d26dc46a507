/*
 * Carries calls to a Solvan host instance that is created on demand and then kept in its slot. A
 * call for the bound home resolves that home first, then goes through request_for into with_host,
 * which takes the mutex, fills an empty slot and runs the call. Failures stay typed as
 * SolvanHostError until request turns them into text.
 */
#include "solvan_host_bridge/solvan_host_bridge.h"

#include "solvan_host_bridge/runtime_dir.h"

namespace quillmar::solvan_host_bridge {

HostHome host_home(const MarkedHome& home) { return HostHome{home.root, home.database, home.home_id}; }

OpenHome open_host_home(const HomeAccess& access) {
  // Copies the opener out of `access`, so the returned function does not depend on that object
  // staying alive.
  return [open = access.open](const std::filesystem::path& root) -> Result<HostHome> {
    Result<MarkedHome> home = open(root);
    if (!home) return home.failure();
    return host_home(*home);
  };
}

Result<HostHome> active_home(BoundHome& home) {
  const Result<MarkedHome>& bound = home.home();
  if (!bound) return bound.failure();
  return host_home(*bound);
}

Result<ordered_json> request(HostAccess host, std::string_view method, const ordered_json& params) {
  Result<HostHome> home = active_home(host.home);
  if (!home) return home.failure();
  HostResult result = request_for(host, *home, method, params);
  // Text only: a host error (HostResult) has no kind, errno or step to keep.
  if (!result) return fail(describe(result.error()));
  return std::move(result).value();
}

HostResult request_for(HostAccess host, const HostHome& home, std::string_view method, ordered_json params) {
  SolvanHostState& state = host.state;
  OpenHome open = open_host_home(host.home.access());
  // The lambda may move `params` away because with_host runs it at most once.
  return with_host(state.mutex, state.host, state.resources, [&](SolvanHost& instance) {
    return instance.request_for_home(home, method, std::move(params), open);
  });
}

HostResult request_without_home(SolvanHostState& state, std::string_view method, const ordered_json& params) {
  return with_host(state.mutex, state.host, state.resources,
                   [&](SolvanHost& host) { return host.request(method, params); });
}

HostResult with_host(PoisonMutex& mutex, std::optional<SolvanHost>& slot,
                     const std::function<Result<std::filesystem::path>()>& resources,
                     const std::function<HostResult(SolvanHost&)>& call) {
  using E = SolvanHostError;
  // The guard lives until the function returns, so verifying the runtime, creating the instance
  // and the call itself all happen under one lock.
  PoisonMutex::Guard guard = mutex.lock();
  if (guard.poisoned()) return E{E::Protocol{"the Solvan host lock is poisoned"}};
  if (!slot) {
    Result<std::filesystem::path> folder = resources();
    Result<std::filesystem::path> runtime =
        folder ? current_runtime_dir(*folder) : Result<std::filesystem::path>(fail(std::string(kMissingHostRuntime)));
    if (!runtime) return E{E::SpawnFailed{runtime.error()}};
    // Reached only with a verified runtime. After a failure the slot stays empty and the next call
    // verifies again; once it is filled, later calls skip the lookup.
    slot.emplace(SolvanHostConfig::for_runtime(*runtime));
  }
  return call(*slot);
}

}  // namespace quillmar::solvan_host_bridge
