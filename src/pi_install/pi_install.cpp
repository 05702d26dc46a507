#include "pi_install/pi_install.h"

#include <sys/stat.h>

#include <cerrno>
#include <future>
#include <memory>

#include "pi_toolchain/app_pi.h"
#include "pi_toolchain/pin_receipt.h"
#include "solvan_home/path_text.h"
#include "solvan_host_bridge/runtime_dir.h"
#include "support/files.h"
#include "support/hash.h"
#include "support/panic.h"

namespace quillmar {

std::atomic<bool> INSTALLING_PI{false};

namespace {

constexpr uint64_t kMaxInstallerBytes = 16 << 20;
constexpr uint64_t kMaxLockfileBytes = 64 << 20;

Error missing() { return fail(std::string(kMissingHostRuntime)); }

// Clears the flag when it goes out of scope, unless released.
class FlagClear {
 public:
  explicit FlagClear(std::atomic<bool>& flag) : flag_(&flag) {}
  ~FlagClear() {
    if (flag_ != nullptr) flag_->exchange(false);
  }
  void release() { flag_ = nullptr; }
  FlagClear(const FlagClear&) = delete;
  FlagClear& operator=(const FlagClear&) = delete;

 private:
  std::atomic<bool>* flag_;
};

// The blocking job: the whole install, with INSTALLING_PI cleared before it
// answers.
Status install_job(const std::filesystem::path& app_data, const std::filesystem::path& host_runtime,
                   const InstallEventEmitter& emit) {
  FlagClear clear(INSTALLING_PI);
  try {
    return run_install(app_data, host_runtime, emit);
  } catch (...) {
    std::string what = describe_current_exception();
    report_current_exception("install_pi");
    return fail("Pi's installer stopped: " + what);
  }
}

}  // namespace

Status private_root(const std::filesystem::path& folder) {
  struct stat st;
  if (::lstat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(path_text(folder) + " is not a folder Quillmar made.");
  }
  if (::mkdir(folder.c_str(), 0700) != 0) {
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
  if (!receipt) return Error{receipt.error()};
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
  if (!pins) return Error{pins.error()};
  Result<std::filesystem::path> installer = trusted_installer(host_runtime);
  if (!installer) return Error{installer.error()};
  const std::filesystem::path lockfile = host_runtime / "pi" / "package-lock.json";
  Result<std::string> lock = read_bounded_file(lockfile, kMaxLockfileBytes);
  if (!lock || sha256_hex(*lock) != pins->lockfile_sha256) return missing();

  const std::filesystem::path root = app_data / "pi";
  Status made = private_root(root);
  if (!made) return made;
  const std::filesystem::path target = install_dir(app_data, *pins);

  std::vector<std::string> args = {"--lockfile", lockfile.string(),  "--lock-sha256", pins->lockfile_sha256,
                                   "--pi-root",  root.string(),      "--target",      target.string()};
  if (options.registry) {
    args.push_back("--registry");
    args.push_back(*options.registry);
  }
  Status ran = run_installer(host_runtime, *installer, args, root, emit, kPiInstallKind);
  if (!ran) return ran;

  Result<AppPi> resolved = resolve_app_pi(app_data, host_runtime);
  if (!resolved) return Error{resolved.error()};
  return {};
}

Status install_pi(const FolderResolver& resolver, const EventSink& events, TaskPool& blocking_pool) {
  bool idle = false;
  if (!INSTALLING_PI.compare_exchange_strong(idle, true)) return fail(std::string(kPiAlreadyInstalling));
  FlagClear clear(INSTALLING_PI);

  Result<std::filesystem::path> app_data = resolver();
  if (!app_data) return fail("Could not resolve app data directory: " + app_data.error());
  Result<std::filesystem::path> host_runtime = current_runtime_dir();
  if (!host_runtime) return Error{host_runtime.error()};

  const InstallEventEmitter emit = events;
  auto result = std::make_shared<std::promise<Status>>();
  std::future<Status> done = result->get_future();
  // From here the job owns the flag.
  clear.release();
  try {
    blocking_pool.post([result, app_data = *app_data, host_runtime = *host_runtime, emit] {
      result->set_value(install_job(app_data, host_runtime, emit));
    });
  } catch (...) {
    INSTALLING_PI.exchange(false);
    return fail("Pi's installer stopped: " + describe_current_exception());
  }

  Status status = [&]() -> Status {
    try {
      return done.get();
    } catch (const std::exception& e) {
      // The job was dropped before it answered.
      INSTALLING_PI.exchange(false);
      return fail(std::string("Pi's installer stopped: ") + e.what());
    }
  }();
  return status;
}

}  // namespace quillmar
