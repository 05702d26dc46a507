/*
 * Checks an install's inputs against the host runtime's pins, runs the installer, and confirms
 * that the new copy resolves. A public command goes through run_install_command, which takes the
 * kind's atomic flag, finds the two folders, posts install_job to the pool and blocks until it
 * answers. The job calls run_install or run_anthropic_install, where pins, script and lockfile are
 * checked before the install root is made, so a failed check leaves the disk as it was. The flag
 * is the only state shared between calls; responsibility for clearing it passes from the calling
 * thread to the job just before the post.
 */
#include "pi_install/pi_install.h"

#include <sys/stat.h>

#include <cerrno>
#include <future>
#include <memory>

#include "anthropic_provider/anthropic_provider.h"
#include "pi_toolchain/app_pi.h"
#include "pi_toolchain/pin_receipt.h"
#include "solvan_home/path_text.h"
#include "solvan_host_bridge/runtime_dir.h"
#include "support/files.h"
#include "support/hash.h"
#include "support/panic.h"

namespace quillmar {

std::atomic<bool> INSTALLING_PI{false};
std::atomic<bool> INSTALLING_ANTHROPIC{false};

namespace {

// Limits for read_bounded_file, 16,777,216 and 67,108,864 bytes. Each file is held whole in memory
// while it is hashed.
constexpr uint64_t kMaxInstallerBytes = 16 << 20;
constexpr uint64_t kMaxLockfileBytes = 64 << 20;

// The same sentence answers an unreadable script or lockfile, a digest that differs and an absent
// provider source, so the user is not told which check failed.
Error missing() { return fail(std::string(kMissingHostRuntime)); }

// True when the lockfile at `path` can be read and its SHA-256 is `pin`.
bool lockfile_matches(const std::filesystem::path& path, const std::string& pin) {
  Result<std::string> lock = read_bounded_file(path, kMaxLockfileBytes);
  return lock && sha256_hex(*lock) == pin;
}

// run_installer with the options' registry after the kind's arguments.
Status run_with_options(const std::filesystem::path& host_runtime, const std::filesystem::path& installer,
                        std::vector<std::string> args, const std::filesystem::path& root,
                        const InstallEventEmitter& emit, const InstallKind& kind, const PiInstallOptions& options) {
  // `args` is a copy, so the caller's list stays unchanged. With a registry set, the flag and its
  // value are the last two arguments; without one, nothing is added.
  if (options.registry) {
    args.push_back("--registry");
    args.push_back(*options.registry);
  }
  return run_installer(host_runtime, installer, args, root, emit, kind);
}

// Clears the flag when it goes out of scope, unless released.
class FlagClear {
 public:
  explicit FlagClear(std::atomic<bool>& flag) : flag_(&flag) {}
  ~FlagClear() {
    if (flag_ != nullptr) flag_->exchange(false);
  }
  // Needed when another owner takes over the flag. A guard still armed after that could fire late
  // and clear the flag of a newer install, letting a third one start beside it.
  void release() { flag_ = nullptr; }
  FlagClear(const FlagClear&) = delete;
  FlagClear& operator=(const FlagClear&) = delete;

 private:
  std::atomic<bool>* flag_;
};

// What tells the two install commands apart.
struct InstallCommand {
  // A reference to the global flag itself, so every call for this kind competes for the same
  // atomic.
  std::atomic<bool>& flag;
  std::string_view already_installing;
  std::string_view stopped;  // the sentence before the job's description
  const char* panic_name;
  Status (*run)(const std::filesystem::path& app_data, const std::filesystem::path& host_runtime,
                const InstallEventEmitter& emit, const PiInstallOptions& options);
};

// The blocking job: the whole install, with the flag cleared before it
// answers.
Status install_job(const InstallCommand& command, const std::filesystem::path& app_data,
                   const std::filesystem::path& host_runtime, const InstallEventEmitter& emit,
                   const PiInstallOptions& options) {
  // Declared outside the try block so that success, failure and exception all clear the flag. It
  // is destroyed before the caller of install_job can publish the result, so whoever receives the
  // answer may start another install at once.
  FlagClear clear(command.flag);
  try {
    return command.run(app_data, host_runtime, emit, options);
  } catch (...) {
    // An exception becomes an ordinary failure here, so the waiting caller gets a sentence:
    // `stopped` followed by the description.
    std::string what = describe_current_exception();
    report_current_exception(command.panic_name);
    return fail(std::string(command.stopped) + what);
  }
}

// Admits one install of the command's kind, runs it on `blocking_pool` and
// waits for it.
Status run_install_command(const InstallCommand& command, const FolderResolver& resolver, const EventSink& events,
                           TaskPool& blocking_pool, const PiInstallOptions& options) {
  bool idle = false;
  // Test and set are one step, so of two simultaneous calls exactly one finds false and goes on.
  // The loser returns before the guard below exists and therefore leaves the winner's flag alone.
  if (!command.flag.compare_exchange_strong(idle, true)) return fail(std::string(command.already_installing));
  // Covers the early returns below, where no job has been posted yet that could clear the flag.
  FlagClear clear(command.flag);

  Result<std::filesystem::path> app_data = resolver();
  if (!app_data) return reworded(app_data.failure(), "Could not resolve app data directory: " + app_data.error());
  Result<std::filesystem::path> host_runtime = current_runtime_dir();
  if (!host_runtime) return host_runtime.failure();

  const InstallEventEmitter emit = events;
  auto result = std::make_shared<std::promise<Status>>();
  std::future<Status> done = result->get_future();
  // From here the job owns the flag.
  clear.release();
  try {
    // `command` is captured by reference and must outlive the job; both callers pass a
    // namespace-scope constant. The paths, the emitter and the options are copied into the job.
    blocking_pool.post([&command, result, app_data = *app_data, host_runtime = *host_runtime, emit, options] {
      result->set_value(install_job(command, app_data, host_runtime, emit, options));
    });
  } catch (...) {
    // The guard has been released and no job was accepted, so the flag has to be cleared by hand
    // or later installs of this kind would be refused.
    command.flag.exchange(false);
    return fail(std::string(command.stopped) + describe_current_exception());
  }

  try {
    return done.get();
  } catch (const std::exception& e) {
    // The job was dropped before it answered.
    command.flag.exchange(false);
    return fail(std::string(command.stopped) + e.what());
  }
}

const InstallCommand kInstallPi{INSTALLING_PI, kPiAlreadyInstalling, "Pi's installer stopped: ", "install_pi",
                                run_install};
const InstallCommand kInstallAnthropic{INSTALLING_ANTHROPIC, kAnthropicAlreadyInstalling,
                                       "The installer for Claude Code stopped: ", "install_anthropic_provider",
                                       run_anthropic_install};

}  // namespace

Status private_root(const std::filesystem::path& folder) {
  struct stat st;
  // lstat does not follow links, so a symbolic link is refused even when it points to a folder.
  if (::lstat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(path_text(folder) + " is not a folder Quillmar made.");
  }
  if (::mkdir(folder.c_str(), 0700) != 0) {
    // Saved first, because the lstat below may overwrite errno and the final sentence must report
    // why mkdir failed.
    int error = errno;
    // Made meanwhile by someone else: judged as if it had been there.
    if (error == EEXIST && ::lstat(folder.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return {};
      return fail(path_text(folder) + " is not a folder Quillmar made.");
    }
    return fail("Could not create " + path_text(folder) + ": " + system_text(error));
  }
  return {};
}

Result<std::filesystem::path> trusted_installer(const std::filesystem::path& host_runtime) {
  Result<ordered_json> receipt = read_pin_receipt(host_runtime);
  // A receipt failure keeps its own sentence; the later checks share the missing-runtime one.
  if (!receipt) return receipt.failure();
  const std::filesystem::path script = host_runtime / kInstallerScript;
  Result<std::string> bytes = read_bounded_file(script, kMaxInstallerBytes);
  if (!bytes) return missing();
  Result<std::string> pinned = pin_string(*receipt, "/piInstaller/sha256");
  if (!pinned || *pinned != sha256_hex(*bytes)) return missing();
  return script;
}

Status run_install(const std::filesystem::path& app_data, const std::filesystem::path& host_runtime,
                   const InstallEventEmitter& emit, const PiInstallOptions& options) {
  Result<PinnedPi> pins = pinned_pi(host_runtime);
  if (!pins) return pins.failure();
  Result<std::filesystem::path> installer = trusted_installer(host_runtime);
  if (!installer) return installer.failure();
  const std::filesystem::path lockfile = host_runtime / "pi" / "package-lock.json";
  // Compared here before anything is created, and the same digest is also handed to the installer
  // as "--lock-sha256".
  if (!lockfile_matches(lockfile, pins->lockfile_sha256)) return missing();

  const std::filesystem::path root = app_data / "pi";
  Status made = private_root(root);
  if (!made) return made;
  const std::filesystem::path target = install_dir(app_data, *pins);

  const std::vector<std::string> args = {"--lockfile", lockfile.string(), "--lock-sha256", pins->lockfile_sha256,
                                         "--pi-root",  root.string(),     "--target",      target.string()};
  Status ran = run_with_options(host_runtime, *installer, args, root, emit, kPiInstallKind, options);
  if (!ran) return ran;

  // A successful run is not enough: the install counts only if the copy can be resolved
  // afterwards. The resolved value itself is not used.
  Result<AppPi> resolved = resolve_app_pi(app_data, host_runtime);
  if (!resolved) return resolved.failure();
  return {};
}

Status run_anthropic_install(const std::filesystem::path& app_data, const std::filesystem::path& host_runtime,
                             const InstallEventEmitter& emit, const PiInstallOptions& options) {
  Result<PinnedAnthropic> pins = pinned_anthropic(host_runtime);
  if (!pins) return pins.failure();
  Result<std::filesystem::path> installer = trusted_installer(host_runtime);
  if (!installer) return installer.failure();
  const std::filesystem::path lockfile = host_runtime / "anthropic" / "package-lock.json";
  if (!lockfile_matches(lockfile, pins->lockfile_sha256)) return missing();
  const std::filesystem::path source = host_runtime / "anthropic" / "provider";
  // A symbolic link to a regular file counts.
  struct stat st;
  // Only the presence of the entry file is tested here. The pinned digest of the source goes to
  // the installer as "--source-sha256".
  if (::stat((source / "src" / "index.ts").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return missing();

  const std::filesystem::path root = app_data / "anthropic";
  Status made = private_root(root);
  if (!made) return made;
  const std::filesystem::path target = install_dir(app_data, *pins);

  // Unlike the Pi run, this one names its kind and passes the provider source and the pinned
  // Claude Code value; "--pi-root" carries the provider's own root, <app_data>/anthropic.
  const std::vector<std::string> args = {"--kind",          "anthropic",         "--source",      source.string(),
                                         "--source-sha256", pins->source_sha256, "--claude-code", pins->claude_code,
                                         "--lockfile",      lockfile.string(),   "--lock-sha256", pins->lockfile_sha256,
                                         "--pi-root",       root.string(),       "--target",      target.string()};
  Status ran = run_with_options(host_runtime, *installer, args, root, emit, kAnthropicInstallKind, options);
  if (!ran) return ran;

  Result<std::filesystem::path> resolved = resolve_app_anthropic(app_data, host_runtime);
  if (!resolved) return resolved.failure();
  return {};
}

Status install_pi(const FolderResolver& resolver, const EventSink& events, TaskPool& blocking_pool,
                  const PiInstallOptions& options) {
  return run_install_command(kInstallPi, resolver, events, blocking_pool, options);
}

Status install_anthropic_provider(const FolderResolver& resolver, const EventSink& events, TaskPool& blocking_pool,
                                  const PiInstallOptions& options) {
  return run_install_command(kInstallAnthropic, resolver, events, blocking_pool, options);
}

}  // namespace quillmar
