/*
 * Reads back from disk what an installation left in the voice folder, reports it, and deletes it
 * on request. The receipt decides: without one nothing counts as installed, and one that fails a
 * test, or whose files do, means damage. installed_component returns these outcomes as an empty
 * optional, a failure or a filled component; status_at turns them into a state, which status_json
 * lays out for the page. The callers pass in the root folder, and no state is shared between
 * calls.
 */
#include "voice_transcription/voice_component.h"

#include <sys/stat.h>

#include "support/files.h"
#include "support/json.h"
#include "voice_transcription/voice_manifest.h"

namespace quillmar::voice_transcription {

namespace {

using nlohmann::ordered_json;

// A regular file, not a link, of exactly `size` bytes.
bool is_file_of_size(const std::filesystem::path& path, uint64_t size) {
  struct stat st;
  // lstat describes a link itself, so a link fails S_ISREG even when its target has the right
  // length.
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == size;
}

}  // namespace

Result<std::filesystem::path> app_data_root(const FolderResolver& app_data) {
  Result<std::filesystem::path> folder = app_data();
  if (!folder) return fail(kComponentUnavailable);
  return *folder;
}

// The other three paths are built on this one, so remove_component can clear them by deleting a
// single folder. The installer also stages its files beneath it, which keeps the move into
// "current" a rename within one folder.
std::filesystem::path voice_dir(const std::filesystem::path& app_data) { return app_data / kVoiceFolderName; }
std::filesystem::path current_dir(const std::filesystem::path& app_data) { return voice_dir(app_data) / "current"; }
std::filesystem::path receipt_path(const std::filesystem::path& app_data) { return voice_dir(app_data) / kReceiptName; }
std::filesystem::path tmp_dir(const std::filesystem::path& app_data) { return voice_dir(app_data) / "tmp"; }

Result<std::optional<InstalledComponent>> installed_component(const std::filesystem::path& app_data,
                                                              std::string_view platform,
                                                              std::string_view architecture) {
  const std::filesystem::path receipt = receipt_path(app_data);
  struct stat st;
  // stat follows links, so a link to a missing target stops here as "nothing installed". A link to
  // an existing file passes, and the lstat below then reports it as damage.
  if (::stat(receipt.c_str(), &st) != 0) return std::optional<InstalledComponent>();
  if (::lstat(receipt.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return fail(kComponentDamaged);
  Result<std::string> text = read_whole_file(receipt);
  if (!text) return fail(kComponentDamaged);
  Result<ordered_json> parsed = parse_strict_json(*text);
  if (!parsed || !parsed->is_object()) return fail(kComponentDamaged);
  const ordered_json& doc = *parsed;

  const std::string* version = json_text_member(doc, "componentVersion");
  const std::string* installed_at = json_text_member(doc, "installedAt");
  const ordered_json* executable = json_member(doc, "executable");
  const ordered_json* model = json_member(doc, "model");
  // The order of the tests matters: each pointer is compared with nullptr before it is
  // dereferenced. Platform and architecture must equal the caller's labels, so an "x64" receipt
  // read with "aarch64" is damage, not absence.
  if (!json_text_equals(doc, "schemaVersion", "1.0.0") || !json_text_equals(doc, "product", "Solvan Desktop") ||
      !json_text_equals(doc, "platform", platform) || !json_text_equals(doc, "architecture", architecture) ||
      version == nullptr || installed_at == nullptr || executable == nullptr || !executable->is_object() ||
      model == nullptr || !model->is_object()) {
    return fail(kComponentDamaged);
  }
  const std::string* executable_name = json_text_member(*executable, "fileName");
  const std::string* model_name = json_text_member(*model, "fileName");
  const std::string* model_id = json_text_member(*model, "id");
  std::optional<uint64_t> executable_size = json_non_negative_integer(json_member(*executable, "sizeBytes"));
  std::optional<uint64_t> model_size = json_non_negative_integer(json_member(*model, "sizeBytes"));
  // The names are joined to the "current" folder below, so they must be plain names first:
  // something like "../x" would point outside it.
  if (!executable_name || !model_name || !model_id || !is_safe_file_name(*executable_name) ||
      !is_safe_file_name(*model_name) || !executable_size || !model_size) {
    return fail(kComponentDamaged);
  }
  InstalledComponent component;
  component.component_version = *version;
  component.model_id = *model_id;
  component.executable_path = current_dir(app_data) / *executable_name;
  component.model_path = current_dir(app_data) / *model_name;
  component.installed_at = *installed_at;
  // The sum of the recorded lengths, which the next test holds against the disk: 2,000 and 150,000
  // give 152,000.
  component.size_bytes = *executable_size + *model_size;
  // Only kind and length are compared here: a file recorded with 500 bytes but holding 499 is
  // damage. The digests are compared at installation, by install_verified_files.
  if (!is_file_of_size(component.executable_path, *executable_size) ||
      !is_file_of_size(component.model_path, *model_size)) {
    return fail(kComponentDamaged);
  }
  return std::optional<InstalledComponent>(std::move(component));
}

// The component and the message are written independently of the state; status_at fills at most
// one of them.
ordered_json status_json(const VoiceComponentStatus& status) {
  ordered_json out{{"state", status.state},
                   {"platform", status.platform},
                   {"architecture", status.architecture},
                   {"manifestUrl", status.manifest_url}};
  if (status.component) {
    out["componentVersion"] = status.component->component_version;
    out["modelId"] = status.component->model_id;
    out["sizeBytes"] = status.component->size_bytes;
    out["installedAt"] = status.component->installed_at;
  }
  if (status.message) out["message"] = *status.message;
  return out;
}

VoiceComponentStatus status_at(const std::filesystem::path& app_data, std::string_view platform,
                               std::string_view architecture, const std::string& manifest_url) {
  VoiceComponentStatus status;
  bool known_platform = platform == "macos" || platform == "windows" || platform == "linux";
  bool known_architecture = architecture == "x64" || architecture == "aarch64";
  status.platform = known_platform ? std::string(platform) : "unsupported";
  status.architecture = known_architecture ? std::string(architecture) : "unsupported";
  status.manifest_url = manifest_url;
  if (platform == "unsupported" || architecture == "unsupported") {
    status.state = "unsupported";
    status.message = kUnsupportedMessage;
    return status;
  }
  Result<std::optional<InstalledComponent>> installed = installed_component(app_data, platform, architecture);
  // installed_component has a single failure code, so every failure can be shown as "damaged"
  // without looking at which one it was.
  if (!installed) {
    status.state = "damaged";
    status.message = kDamagedMessage;
  } else if (!installed->has_value()) {
    status.state = "not_installed";
  } else {
    status.state = "ready";
    // The first star opens the Result and the second the optional; the two branches above have
    // ruled out both empty cases.
    status.component = std::move(**installed);
  }
  return status;
}

Status remove_component(const std::filesystem::path& app_data) {
  const std::filesystem::path folder = voice_dir(app_data);
  struct stat st;
  // A missing folder counts as success, so removing twice in a row works.
  if (::stat(folder.c_str(), &st) != 0) return {};
  if (::lstat(folder.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return fail(kComponentUnavailable);
  std::error_code ec;
  // With an error_code, filesystem errors are returned instead of thrown. The deletion is not
  // atomic: after a failure midway some entries may be gone, and the next status depends on
  // whether the receipt is still there.
  std::filesystem::remove_all(folder, ec);
  if (ec) return fail(kComponentUnavailable);
  return {};
}

}  // namespace quillmar::voice_transcription
