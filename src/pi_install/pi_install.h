// Installing the application's own Pi and its Claude Code provider: the
// commands install_pi and install_anthropic_provider run the host runtime's
// pinned installer script "pi-install.mjs" with the runtime's node, forward
// its progress to the page as "pi-install-progress" or
// "anthropic-install-progress" events, turn its outcome into one user
// sentence and finally check that the new copy resolves. This program
// downloads nothing itself; apart from creating the install root it changes
// nothing on disk. One install of each kind runs at a time; the two kinds
// may run together.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/paths.h"
#include "support/events.h"
#include "support/json.h"
#include "support/result.h"
#include "support/task_pool.h"

namespace quillmar {

inline constexpr std::string_view kPiAlreadyInstalling = "Pi is already being installed. Wait for it to finish.";
inline constexpr std::string_view kPiInstallProgressEvent = "pi-install-progress";
inline constexpr std::string_view kAnthropicAlreadyInstalling =
    "Claude Code is already being installed. Wait for it to finish.";
inline constexpr std::string_view kAnthropicInstallProgressEvent = "anthropic-install-progress";
inline constexpr const char* kInstallerScript = "pi-install.mjs";
inline constexpr const char* kInstallLog = "install.log";

// Set while a Pi install runs: set by compare-and-exchange from false in
// install_pi, cleared by exchange when that install ends in any way.
extern std::atomic<bool> INSTALLING_PI;
// The same for the Claude Code provider (install_anthropic_provider).
extern std::atomic<bool> INSTALLING_ANTHROPIC;

// The payload of a progress event: {"phase", "done", "total"} in that order.
struct PiInstallProgress {
  std::string phase;   // "download", "unpack" or "check"
  uint64_t done = 0;   // at most total
  uint64_t total = 0;  // at least 1
  ordered_json to_json() const;
  friend bool operator==(const PiInstallProgress&, const PiInstallProgress&) = default;
};

// The progress of one installer output object: `phase` exactly one of the
// three, `done` and `total` JSON integers (no fraction or exponent) in
// [0, 2^64), 1 <= total, done <= total. Nothing for anything else.
std::optional<PiInstallProgress> progress_from(const ordered_json& line);

// The user sentence for an installer reason code (compared exactly);
// `log_path` fills the sentence of unknown codes.
std::string describe_install_failure(std::string_view reason, const std::filesystem::path& log_path);

// "Pi could not be installed. Try again; details are in <log_path>."
std::string generic_install_failure(const std::filesystem::path& log_path);

// The provider's sentences: its own table, "platform_unsupported" included.
std::string describe_anthropic_install_failure(std::string_view reason, const std::filesystem::path& log_path);

// "Claude Code could not be installed. Try again; details are in <log_path>."
std::string generic_anthropic_install_failure(const std::filesystem::path& log_path);

// What tells one kind of install from another: its event and its sentences.
struct InstallKind {
  std::string_view progress_event;
  std::string (*describe)(std::string_view reason, const std::filesystem::path& log_path);
  std::string (*generic)(const std::filesystem::path& log_path);
};
inline constexpr InstallKind kPiInstallKind{kPiInstallProgressEvent, describe_install_failure, generic_install_failure};
inline constexpr InstallKind kAnthropicInstallKind{kAnthropicInstallProgressEvent, describe_anthropic_install_failure,
                                                   generic_anthropic_install_failure};

// Sends one event to the page; a throw is taken as a failed emission and
// ignored.
using InstallEventEmitter = std::function<void(const std::string& event, const ordered_json& payload)>;

// Makes sure `folder` is a real folder: an existing folder (not a symbolic
// link) is accepted as it is; anything else there fails with "{} is not a
// folder Quillmar made."; when nothing is there it is created 0700 (no
// parents), failing with "Could not create {}: {}".
Status private_root(const std::filesystem::path& folder);

// "pi-install.mjs" of `host_runtime` when its SHA-256 equals
// "/piInstaller/sha256" of the pin receipt; otherwise the missing-runtime
// sentence.
Result<std::filesystem::path> trusted_installer(const std::filesystem::path& host_runtime);

// Runs `installer` once with "node/bin/node" of `host_runtime`: `args` after
// the script, an empty environment, `root` as working folder, no standard
// input. Progress lines go to `emit` as the kind's event while the installer
// runs. Gives nothing when the last outcome line said "installed" and the
// installer exited 0; otherwise one sentence: the reason's sentence of the
// last "failed" line, or the kind's generic sentence with the last line of
// (the last 16 KiB of) standard error in parentheses. Never kills the
// installer and has no time limit.
Status run_installer(const std::filesystem::path& host_runtime, const std::filesystem::path& installer,
                     const std::vector<std::string>& args, const std::filesystem::path& root,
                     const InstallEventEmitter& emit, const InstallKind& kind);

struct PiInstallOptions {
  // Passed as "--registry" when set (a local registry in tests); otherwise
  // the installer uses the npm registry.
  std::optional<std::string> registry;
};

// One whole Pi install: pins, installer digest, lockfile digest, the root
// <app_data>/pi, the installer run for install_dir(app_data, pins), then
// resolve_app_pi. Nothing, or the first failure's sentence.
Status run_install(const std::filesystem::path& app_data, const std::filesystem::path& host_runtime,
                   const InstallEventEmitter& emit, const PiInstallOptions& options = {});

// One whole provider install: its pins, the installer digest, the provider
// lockfile's digest, "anthropic/provider/src/index.ts" of the host runtime a
// regular file, the root <app_data>/anthropic, the installer run for
// install_dir(app_data, pins), then resolve_app_anthropic. Nothing, or the
// first failure's sentence.
Status run_anthropic_install(const std::filesystem::path& app_data, const std::filesystem::path& host_runtime,
                             const InstallEventEmitter& emit, const PiInstallOptions& options = {});

// Installs Pi (no command lock) and answers once it is installed and
// resolves. Refuses at once while another Pi install runs. The install runs
// on `blocking_pool` and goes on when the page goes away.
Status install_pi(const FolderResolver& app_data, const EventSink& events, TaskPool& blocking_pool,
                  const PiInstallOptions& options = {});

// The same for the Claude Code provider, with INSTALLING_ANTHROPIC.
Status install_anthropic_provider(const FolderResolver& app_data, const EventSink& events, TaskPool& blocking_pool,
                                  const PiInstallOptions& options = {});

}  // namespace quillmar
