/*
 * Decides whether the bundled host runtime can be used and, if so, answers with its canonical
 * path. After a look for the main script, the receipt is parsed and steers the rest: its platform,
 * the script's digest, the digests of the modules it lists, then the presence of the node binary.
 * The first check that fails ends the verification with one sentence for the user.
 */
#include "solvan_host_bridge/runtime_dir.h"

#include <algorithm>

#include <sys/stat.h>

#include <string>

#include "platform/paths.h"
#include "support/json.h"
#include "support/kept_reads.h"

namespace quillmar {

namespace {

constexpr uint64_t kMaxReceiptBytes = 1 << 20;
constexpr uint64_t kMaxHostScriptBytes = 64ull << 20;

Error missing() { return fail(std::string(kMissingHostRuntime)); }

// A regular file, links followed.
bool is_file(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Result<std::filesystem::path> current_runtime_dir() {
  Result<std::filesystem::path> resources = resources_dir();
  if (!resources) return missing();
  return current_runtime_dir(*resources);
}

Result<std::filesystem::path> current_runtime_dir(const std::filesystem::path& resources, FileIdentities* inputs) {
  auto note = [inputs](const std::filesystem::path& path) {
    if (inputs != nullptr) inputs->note(path);
  };
  std::filesystem::path runtime = resources / "solvan-host";
  if (inputs != nullptr) inputs->note_place(runtime);
  // Both files are noted before the first check, so a verification that fails early still leaves
  // them in the caller's inputs.
  note(runtime / "host.mjs");
  note(runtime / "pin-receipt.json");
  if (!is_file(runtime / "host.mjs")) return missing();

  Result<std::shared_ptr<const std::string>> receipt_text =
      read_kept_file(runtime / "pin-receipt.json", kMaxReceiptBytes);
  if (!receipt_text) return missing();
  Result<ordered_json> receipt = parse_strict_json(**receipt_text);
  if (!receipt) return missing();
  // Compared before any hashing, so a runtime for another platform gets its own sentence instead
  // of the general one about a missing runtime.
  if (!json_text_equals(*receipt, "platform", kHostRuntimePlatform)) {
    return fail("This Quillmar carries a Solvan host runtime for another computer (" +
                std::string(kHostRuntimePlatform) + " needed). Reinstall the app.");
  }

  Result<std::string> script = kept_file_sha256(runtime / "host.mjs", kMaxHostScriptBytes);
  if (!script) return missing();
  const ordered_json* host = json_member(*receipt, "host");
  if (host == nullptr || !json_text_equals(*host, "sha256", *script)) {
    return missing();
  }

  // The modules host.mjs imports are pinned beside it.
  const ordered_json* modules = json_member(*host, "modules");
  // A receipt without "modules" passes; one whose "modules" is not an object is refused.
  if (modules != nullptr) {
    if (!modules->is_object()) return missing();
    for (const auto& [name, pinned] : modules->items()) {
      std::filesystem::path relative(name);
      // Module names come from the receipt and must stay below the runtime folder: "lib/a.mjs"
      // passes, while "/a.mjs", "../a.mjs" and an empty name are refused before anything is read.
      // The test goes by path part, so a name like "a..b.mjs" is fine.
      bool inside = !name.empty() && relative.is_relative() &&
                    std::none_of(relative.begin(), relative.end(), [](const auto& part) { return part == ".."; });
      if (!inside || !pinned.is_string()) return missing();
      note(runtime / relative);
      Result<std::string> digest = kept_file_sha256(runtime / relative, kMaxHostScriptBytes);
      if (!digest || *digest != pinned.get<std::string>()) return missing();
    }
  }

  note(runtime / "node" / "bin" / "node");
  if (!is_file(runtime / "node" / "bin" / "node")) return missing();

  Result<std::filesystem::path> canonical = canonical_path(runtime);
  if (!canonical)
    return reworded(canonical.failure(), "Could not resolve " + runtime.string() + ": " + canonical.error());
  return canonical;
}

}  // namespace quillmar
