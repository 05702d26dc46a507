// Host access: the shared SolvanHost of SolvanHostState, the bound home, and
// the call operations the rest of the application uses.
//
// The SolvanHostState mutex is the innermost lock: it is held for one whole
// host call and no other lock is taken while it is held.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "home_state/home_state.h"
#include "solvan_host/solvan_host.h"
#include "solvan_host_bridge/host_state.h"
#include "support/json.h"
#include "support/poison_mutex.h"
#include "support/result.h"

namespace quillmar::solvan_host_bridge {

inline constexpr std::string_view kUnbound = "Quillmar is unbound. Choose a Solvan home made for Quillmar.";

// What a host call about the bound home needs: the shared host and the
// call's view of the bound home (whose marker each call reopens).
struct HostAccess {
  SolvanHostState& state;
  BoundHome& home;
};

// The host's view of a marked home.
HostHome host_home(const MarkedHome& home);

// The bound home: the application-data folder, then its home binding.
Result<HostHome> active_home(BoundHome& home);

// A call about the bound home; a failure becomes describe()'s sentence.
Result<ordered_json> request(HostAccess host, std::string_view method, const ordered_json& params);

// A call about `home` on the shared instance, created on first use.
HostResult request_for(HostAccess host, const HostHome& home, std::string_view method, ordered_json params);

// A call without a home ("createMarkedHome", "adoptHome",
// "inspectHomeForAdoption") on the shared instance: params unchanged, no
// marker check, no "dbPath".
HostResult request_without_home(SolvanHostState& state, std::string_view method, const ordered_json& params);

// Opens a home's marker afresh through `access`, as the host sees it.
OpenHome open_host_home(const HomeAccess& access);

// Runs `call` on the instance in `slot` while holding `mutex`, creating the
// instance first from the runtime folder in `resources()` when there is none.
// A poisoned mutex gives Protocol "the Solvan host lock is poisoned"; a
// runtime folder that fails verification gives SpawnFailed with its sentence
// and stores nothing. Both host instances are reached through this.
HostResult with_host(PoisonMutex& mutex, std::optional<SolvanHost>& slot,
                     const std::function<Result<std::filesystem::path>()>& resources,
                     const std::function<HostResult(SolvanHost&)>& call);

}  // namespace quillmar::solvan_host_bridge
