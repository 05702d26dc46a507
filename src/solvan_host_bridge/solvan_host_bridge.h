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

#include "main/app.h"
#include "solvan_host/solvan_host.h"
#include "support/json.h"
#include "support/poison_mutex.h"
#include "support/result.h"

namespace quillmar::solvan_host_bridge {

inline constexpr std::string_view kUnbound = "Quillmar is unbound. Choose a Solvan home made for Quillmar.";

// The bound home: the application-data folder, then its home binding.
Result<HostHome> active_home(App& app);

// A call about the bound home; a failure becomes describe()'s sentence.
Result<ordered_json> request(App& app, std::string_view method, const ordered_json& params);

// A call about `home` on the shared instance, created on first use.
HostResult request_for(App& app, const HostHome& home, std::string_view method, ordered_json params);

// A call without a home ("createMarkedHome", "adoptHome",
// "inspectHomeForAdoption") on the shared instance: params unchanged, no
// marker check, no "dbPath".
HostResult request_without_home(App& app, std::string_view method, const ordered_json& params);

// Runs `call` on the instance in `slot` while holding `mutex`, creating the
// instance first from the runtime folder in `resources()` when there is none.
// A poisoned mutex gives Protocol "the Solvan host lock is poisoned"; a
// runtime folder that fails verification gives SpawnFailed with its sentence
// and stores nothing. Both host instances are reached through this.
HostResult with_host(PoisonMutex& mutex, std::optional<SolvanHost>& slot,
                     const std::function<Result<std::filesystem::path>()>& resources,
                     const std::function<HostResult(SolvanHost&)>& call);

}  // namespace quillmar::solvan_host_bridge
