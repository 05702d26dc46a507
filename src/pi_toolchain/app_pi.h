// The application's own Pi: the pins of the host runtime's pin receipt, the
// install folder they name in the application-data folder, and the
// resolution that re-verifies that install at every call (nothing cached;
// reads only, creates, repairs and deletes nothing; any thread).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/kept_reads.h"
#include "support/result.h"

namespace quillmar {

inline constexpr std::string_view kPiNotInstalled =
    "Pi is not installed for Quillmar yet. Install it from the setup screen.";
inline constexpr const char* kInstallReceiptFile = "install-receipt.json";

// "/pi/package", "/pi/version" and "/pi/lockfileSha256" of the pin receipt.
struct PinnedPi {
  std::string package;          // the npm package name of Pi
  std::string version;          // SemVer that prints back unchanged
  std::string lockfile_sha256;  // lower-case hex of "pi/package-lock.json"
};

// The Pi pins of "pin-receipt.json" in `host_runtime`; fails with the
// missing-runtime sentence.
Result<PinnedPi> pinned_pi(const std::filesystem::path& host_runtime);

// <app_data>/pi/pi-<version>-<first 12 of lockfile_sha256>. Forms the path
// only.
std::filesystem::path install_dir(const std::filesystem::path& app_data, const PinnedPi& pins);

// True when `path` itself (a final symbolic link not followed) is a regular
// file with at least one execute bit; false otherwise, also when it cannot
// be inspected.
bool executable_file(const std::filesystem::path& path);

// True when `inner` lies strictly below `folder`, compared component by
// component (so "/a/bc" is not inside "/a/b"). Both should be canonical.
bool lies_inside(const std::filesystem::path& inner, const std::filesystem::path& folder);

// The resolved application Pi; three canonical paths.
struct AppPi {
  std::filesystem::path script;       // the command script, inside the install folder
  std::filesystem::path node;         // "node/bin/node" of the host runtime
  std::filesystem::path package_dir;  // "node_modules/<package>" of the install folder
};

// Finds and re-verifies the install for the current pins. Fails with
// kMissingHostRuntime (pins or node program unusable) or kPiNotInstalled
// (install receipt, command script or folders unusable); no other text.
// Every file and folder it looks at is noted in `inputs` when given.
Result<AppPi> resolve_app_pi(const std::filesystem::path& app_data, const std::filesystem::path& host_runtime,
                             FileIdentities* inputs = nullptr);

}  // namespace quillmar
