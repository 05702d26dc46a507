// The runtime of the build's channel: the bound Solvan home, the host
// runtime folder, the application's own Pi and its optional Claude Code
// provider, resolved at every call, and the one way a Pi child process is
// prepared (working folder, trusted PATH, Solvan variables). Any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "home_state/home_state.h"
#include "pi_global_extensions/global_extensions.h"
#include "pi_toolchain/app_pi.h"
#include "platform/process.h"
#include "runtime_channel/runtime_channel.h"
#include "support/json.h"
#include "support/result.h"

namespace quillmar {

inline constexpr std::string_view kHomeNotResolved = "Could not resolve HOME for the Quillmar runtime channel.";

// Gives the verified host runtime folder; empty means current_runtime_dir().
using HostRuntimeLookup = std::function<Result<std::filesystem::path>()>;

// The verified host runtime folder and what is installed for it.
struct RuntimeInstall {
  std::filesystem::path runtime;                  // current_runtime_dir's canonical folder
  AppPi pi;                                       // resolve_app_pi
  std::optional<std::filesystem::path> provider;  // resolve_app_anthropic; absent when it fails
};

// current_runtime_dir of `resources`, then resolve_app_pi and
// resolve_app_anthropic for `app_data` and that folder; the failures of the
// first two are passed on unchanged. The last success is kept, with every
// file and folder the three looked at (support/kept_reads.h's
// FileIdentities), and given again for the same folders while all of them
// keep their identity: an unchanged install costs one lstat a file, and a
// changed pin receipt, host module, install receipt or command script is
// checked afresh at the next call. With `inputs`, every file and folder the
// install came from is noted there as well.
Result<RuntimeInstall> resolve_runtime_install(const std::filesystem::path& resources,
                                               const std::filesystem::path& app_data, FileIdentities* inputs = nullptr);

// Forgets the kept install (for tests and benchmarks of a first resolution).
void forget_kept_runtime_install();

struct RuntimeChannelProfile {
  std::filesystem::path solvan_root;  // the bound home's canonical root
  std::filesystem::path solvan_home;  // the same folder: working folder and SOLVAN_HOME of every Pi child
  std::string home_id;
  std::filesystem::path db_path;                            // the bound home's memory.db: DB_PATH
  std::filesystem::path pi_command;                         // AppPi::script
  std::filesystem::path node_program;                       // AppPi::node
  std::filesystem::path node_bin_dir;                       // the folder of node_program, first on PATH
  std::filesystem::path home;                               // $HOME as set
  std::optional<std::filesystem::path> provider_extension;  // the provider's entry file, when it resolves
  std::filesystem::path compile_cache;  // "node-compile-cache" of the application-data folder: NODE_COMPILE_CACHE
  std::string product_name;
  std::string bundle_identifier;
  RuntimeChannel channel = RuntimeChannel::User;

  // Resolves the profile of the build's channel: HOME, the application-data
  // folder and the home binding of `home`, the host runtime folder, the
  // application's Pi (each failure passed on unchanged; no binding gives
  // kHomeUnbound) and the provider (a failure only leaves it absent).
  // Without a lookup of its own, the runtime, Pi and the provider come from
  // resolve_runtime_install of resources_dir(). With `inputs`, the files and
  // folders of the runtime, Pi and the provider are noted there.
  static Result<RuntimeChannelProfile> active(BoundHome& home, const HostRuntimeLookup& host_runtime = {},
                                              FileIdentities* inputs = nullptr);

  // Prepares a Pi child whose argv the caller has set: the environment is
  // ours (as at this call) overlaid by what `command.environment` already
  // holds, then SOLVAN_HOME, SOLVAN_USER, DB_PATH and NODE_COMPILE_CACHE
  // (Node keeps the code it compiled for Pi there, in the user's own folder
  // and across restarts, instead of the shared temporary folder) set, MEMORY_DIR,
  // MEMORY_PROD_DIR, PYTHONPATH, PYTHONHOME, VIRTUAL_ENV,
  // UV_PROJECT_ENVIRONMENT and UV_WORKING_DIR removed, and PATH replaced by
  // the trusted folder list, which also becomes the search path of a bare
  // program name. A folder whose path holds ':' is left out of that list.
  // The working folder becomes solvan_home.
  void apply_to_command(SpawnOptions& command) const;

  // The prepared command for a program name: "pi" runs pi_command without
  // arguments; every other name (case-sensitive) is refused.
  Result<SpawnOptions> runtime_command(std::string_view program) const;

  // The global Pi extensions of a run. With the provider extension, the
  // user's "pi-claude-bridge" package is left out and the provider's entry
  // comes first. Never fails.
  GlobalExtensionResolution pi_extensions() const;
};

// The bound home's canonical root (RuntimeChannelProfile::active's
// solvan_root), or the profile's failure unchanged.
Result<std::filesystem::path> solvan_runtime_root(BoundHome& home, const HostRuntimeLookup& host_runtime = {});

// Refuses a stored record made by another build: its "runtimeChannel"
// (anything but a string member counts as "user") must equal the record name
// of `channel`.
Status validate_record_runtime_channel(RuntimeChannel channel, const ordered_json& record);

// Resolves the profile (its failure is returned unchanged), then checks the
// record against the build's channel.
Status validate_thread_runtime_channel(BoundHome& home, const ordered_json& record,
                                       const HostRuntimeLookup& host_runtime = {});

}  // namespace quillmar
