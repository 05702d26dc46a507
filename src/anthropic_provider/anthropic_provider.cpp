/*
 * Finds the provider's entry file in the install folder that belongs to the pins of the host
 * runtime. The two pinned digests name the folder, the install's own receipt must then repeat
 * them, and the entry must be a regular file that stays inside the folder once links are followed.
 * A malformed pin ends in the missing-runtime sentence, while a fault in the install itself ends
 * in the not-installed one.
 */
#include "anthropic_provider/anthropic_provider.h"

#include <sys/stat.h>

#include <cstdint>

#include "pi_toolchain/app_pi.h"
#include "pi_toolchain/pin_receipt.h"
#include "platform/paths.h"
#include "solvan_host_bridge/runtime_dir.h"
#include "support/json.h"
#include "support/kept_reads.h"

namespace quillmar {

namespace {

constexpr uint64_t kMaxInstallReceiptBytes = 1 << 20;

Error missing() { return fail(std::string(kMissingHostRuntime)); }
Error not_installed() { return fail(std::string(kAnthropicNotInstalled)); }

}  // namespace

Result<PinnedAnthropic> pinned_anthropic(const std::filesystem::path& host_runtime) {
  Result<ordered_json> receipt = read_pin_receipt(host_runtime);
  if (!receipt) return receipt.failure();
  PinnedAnthropic pins;
  Result<std::string> source = pin_string(*receipt, "/anthropic/sourceSha256");
  if (!source) return source.failure();
  // The shape check comes before the value is used: install_dir cuts twelve characters from each
  // digest and puts them into a folder name.
  if (!is_sha256_hex(*source)) return missing();
  pins.source_sha256 = std::move(*source);

  Result<std::string> lockfile = pin_string(*receipt, "/anthropic/lockfileSha256");
  if (!lockfile) return lockfile.failure();
  if (!is_sha256_hex(*lockfile)) return missing();
  pins.lockfile_sha256 = std::move(*lockfile);

  Result<std::string> claude_code = pin_string(*receipt, "/anthropic/claudeCode");
  if (!claude_code) return claude_code.failure();
  if (claude_code->empty()) return missing();
  pins.claude_code = std::move(*claude_code);
  return pins;
}

std::filesystem::path install_dir(const std::filesystem::path& app_data, const PinnedAnthropic& pins) {
  return app_data / "anthropic" /
         ("anthropic-" + pins.source_sha256.substr(0, 12) + "-" + pins.lockfile_sha256.substr(0, 12));
}

Result<std::filesystem::path> resolve_app_anthropic(const std::filesystem::path& app_data,
                                                    const std::filesystem::path& host_runtime, FileIdentities* inputs) {
  auto note = [inputs](const std::filesystem::path& path) {
    if (inputs != nullptr) inputs->note(path);
  };
  // Each path is noted before it is read, so `inputs` also covers the files behind a failed
  // return.
  note(host_runtime / kPinReceiptFile);
  Result<PinnedAnthropic> pins = pinned_anthropic(host_runtime);
  if (!pins) return pins.failure();
  const std::filesystem::path install = install_dir(app_data, *pins);
  if (inputs != nullptr) inputs->note_place(install);
  note(install / kInstallReceiptFile);
  note(install / kAnthropicEntry);
  if (inputs != nullptr) inputs->note_place((install / kAnthropicEntry).parent_path());

  Result<std::shared_ptr<const std::string>> text =
      read_kept_file(install / kInstallReceiptFile, kMaxInstallReceiptBytes);
  if (!text) return not_installed();
  Result<ordered_json> receipt = parse_strict_json(**text);
  if (!receipt || !receipt->is_object()) return not_installed();
  // The folder name carries just twelve characters of each digest, so the full digests are
  // compared here.
  if (!json_text_equals(*receipt, "kind", "anthropic") ||
      !json_text_equals(*receipt, "sourceSha256", pins->source_sha256) ||
      !json_text_equals(*receipt, "lockfileSha256", pins->lockfile_sha256) ||
      !json_text_equals(*receipt, "entry", kAnthropicEntry)) {
    return not_installed();
  }

  const std::filesystem::path entry = install / kAnthropicEntry;
  struct stat st;
  // lstat does not follow a final link, so an entry that is itself a symbolic link is refused.
  if (::lstat(entry.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return not_installed();

  Result<std::filesystem::path> canonical_entry = canonical_path(entry);
  if (!canonical_entry) return not_installed();
  Result<std::filesystem::path> canonical_install = canonical_path(install);
  if (!canonical_install) return not_installed();
  // A linked parent folder passes the lstat above and is caught here. Both paths are canonical, so
  // a link higher up in `app_data` causes no false mismatch.
  if (!lies_inside(*canonical_entry, *canonical_install)) return not_installed();
  return std::move(*canonical_entry);
}

}  // namespace quillmar
