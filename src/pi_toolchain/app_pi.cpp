/*
 * Resolves the application's Pi by comparing what is on disk with the pins of the host runtime.
 * The pins name one install folder, the receipt there must repeat them, and its "bin" entry names
 * the script to look for. Checks on text come before any path is built from that text, and the
 * containment test comes last, on canonical paths, because a path that reads as inside a folder
 * can lead out of it through symbolic links. Failures of the runtime and failures of the install
 * each give one fixed sentence, whichever check failed.
 */
#include "pi_toolchain/app_pi.h"

#include <sys/stat.h>

#include <cstdint>
#include <vector>

#include "pi_toolchain/pin_receipt.h"
#include "platform/paths.h"
#include "solvan_host_bridge/runtime_dir.h"
#include "support/json.h"
#include "support/kept_reads.h"
#include "support/semver.h"

namespace quillmar {

namespace {

constexpr uint64_t kMaxInstallReceiptBytes = 1 << 20;

Error missing() { return fail(std::string(kMissingHostRuntime)); }
Error not_installed() { return fail(std::string(kPiNotInstalled)); }

// A relative path of non-empty segments, none of them "..", and no NUL
// (which would cut the path short at the system call).
bool valid_bin(std::string_view bin) {
  // An absolute path must be refused here: joining one to a folder with the path operator "/"
  // drops the folder altogether.
  if (bin.empty() || bin.front() == '/' || bin.find('\0') != std::string_view::npos) return false;
  for (;;) {
    size_t slash = bin.find('/');
    // Without a further slash the segment is the whole rest. "dist/cli.js" passes; "dist//cli.js"
    // and "dist/" fail on an empty segment.
    std::string_view segment = bin.substr(0, slash);
    if (segment.empty() || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    bin.remove_prefix(slash + 1);
  }
}

}  // namespace

Result<PinnedPi> pinned_pi(const std::filesystem::path& host_runtime) {
  Result<ordered_json> receipt = read_pin_receipt(host_runtime);
  if (!receipt) return receipt.failure();
  PinnedPi pins;
  Result<std::string> package = pin_string(*receipt, "/pi/package");
  if (!package) return package.failure();
  pins.package = std::move(*package);

  Result<std::string> version = pin_string(*receipt, "/pi/version");
  if (!version) return version.failure();
  Result<SemVer> parsed = parse_semver(*version);
  // A version that parses but prints differently is refused, since this exact text becomes part of
  // the folder name and is compared with the install receipt.
  if (!parsed || to_string(*parsed) != *version) return missing();
  pins.version = std::move(*version);

  Result<std::string> lockfile = pin_string(*receipt, "/pi/lockfileSha256");
  if (!lockfile) return lockfile.failure();
  if (!is_sha256_hex(*lockfile)) return missing();
  pins.lockfile_sha256 = std::move(*lockfile);
  return pins;
}

std::filesystem::path install_dir(const std::filesystem::path& app_data, const PinnedPi& pins) {
  // Version "1.2.3" and a hash starting "0123456789abcd" give "pi/pi-1.2.3-0123456789ab". Two
  // lockfiles sharing those 12 digits would share the folder; resolve_app_pi tells them apart by
  // the full hash in the receipt.
  return app_data / "pi" / ("pi-" + pins.version + "-" + pins.lockfile_sha256.substr(0, 12));
}

bool executable_file(const std::filesystem::path& path) {
  struct stat st;
  // lstat reports a link as a link, so S_ISREG refuses it. The mask 0111 accepts the execute bit
  // of owner, group or others.
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

bool lies_inside(const std::filesystem::path& inner, const std::filesystem::path& folder) {
  auto components = [](const std::filesystem::path& path) {
    std::vector<std::filesystem::path> out;
    for (const auto& part : path) {
      // Drops the empty part that a trailing slash leaves, so "/a/b/" equals "/a/b". A ".." is
      // kept and not resolved, which is why callers need canonical paths.
      if (!part.empty() && part != ".") out.push_back(part);
    }
    return out;
  };
  std::vector<std::filesystem::path> a = components(inner), b = components(folder);
  // With as many or fewer components `inner` is the folder itself or lies outside it; this also
  // keeps a[i] in range below.
  if (a.size() <= b.size()) return false;
  for (size_t i = 0; i < b.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

Result<AppPi> resolve_app_pi(const std::filesystem::path& app_data, const std::filesystem::path& host_runtime,
                             FileIdentities* inputs) {
  auto note = [inputs](const std::filesystem::path& path) {
    if (inputs != nullptr) inputs->note(path);
  };
  auto note_place = [inputs](const std::filesystem::path& path) {
    if (inputs != nullptr) inputs->note_place(path);
  };
  // Paths are noted before they are checked, so a call that fails still leaves the caller the
  // inputs behind that failure.
  note(host_runtime / kPinReceiptFile);
  Result<PinnedPi> pins = pinned_pi(host_runtime);
  if (!pins) return pins.failure();
  const std::filesystem::path node = host_runtime / "node" / "bin" / "node";
  note(node);
  if (!executable_file(node)) return missing();

  const std::filesystem::path install = install_dir(app_data, *pins);
  note_place(install);
  note(install / kInstallReceiptFile);
  Result<std::shared_ptr<const std::string>> text =
      read_kept_file(install / kInstallReceiptFile, kMaxInstallReceiptBytes);
  if (!text) return not_installed();
  Result<ordered_json> receipt = parse_strict_json(**text);
  if (!receipt || !receipt->is_object()) return not_installed();
  // The hash is compared in full here, while the folder name carries only its first 12 digits.
  if (!json_text_equals(*receipt, "package", pins->package) || !json_text_equals(*receipt, "version", pins->version) ||
      !json_text_equals(*receipt, "lockfileSha256", pins->lockfile_sha256)) {
    return not_installed();
  }
  auto bin = receipt->find("bin");
  // The type test must precede get_ref, which throws on a value that is not a string.
  if (bin == receipt->end() || !bin->is_string() || !valid_bin(bin->get_ref<const std::string&>())) {
    return not_installed();
  }

  // The package name is taken as a relative path; a scoped name is a nested folder.
  const std::filesystem::path package_dir =
      install / "node_modules" / std::filesystem::path(pins->package).relative_path();
  // Package "@scope/pi" with bin "dist/cli.js" gives "node_modules/@scope/pi/dist/cli.js" below
  // the install folder.
  const std::filesystem::path script = package_dir / bin->get<std::string>();
  note_place(package_dir);
  note_place(script.parent_path());
  note(script);
  if (!executable_file(script)) return not_installed();

  Result<std::filesystem::path> canonical_script = canonical_path(script);
  if (!canonical_script) return not_installed();
  Result<std::filesystem::path> canonical_install = canonical_path(install);
  if (!canonical_install) return not_installed();
  // executable_file refuses a link only as the last component; a linked folder on the way is
  // caught here, when the resolved script no longer starts with the resolved install folder. Both
  // sides are canonical because the install folder may itself be reached through a link.
  if (!lies_inside(*canonical_script, *canonical_install)) return not_installed();
  Result<std::filesystem::path> canonical_node = canonical_path(node);
  if (!canonical_node) return missing();
  Result<std::filesystem::path> canonical_package = canonical_path(package_dir);
  if (!canonical_package) return not_installed();
  return AppPi{std::move(*canonical_script), std::move(*canonical_node), std::move(*canonical_package)};
}

}  // namespace quillmar
