/*
 * Fetches the manifest of the voice component, checks it and picks the executable for one platform
 * and the model to install. fetch_manifest downloads the text under a size cap and hands it to
 * parse_manifest, which runs parse_manifest_file on the chosen executable and on every model and
 * returns the choice together with the catalog of models. download also serves the installer for
 * the files themselves. The checks on names, sizes and digests made here are what the installation
 * later relies on.
 */
#include "voice_transcription/voice_manifest.h"

#include <cstdlib>

#include "support/unicode.h"
#include "support/url.h"
#include "support/utf8.h"

namespace quillmar::voice_transcription {

namespace {

constexpr const char* kManifestUrlVariable = "SOLVAN_DESKTOP_VOICE_MANIFEST_URL";

// A SHA-256 digest has 32 bytes, hence 64 digits. Capitals are refused because
// install_verified_files compares digests as text.
bool is_lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_text(const ordered_json* value, std::string_view want) { return json_text_is(value, want); }

}  // namespace

nlohmann::ordered_json catalog_json(const VoiceComponentCatalog& catalog) {
  ordered_json models = ordered_json::array();
  for (const VoiceModelChoice& m : catalog.models) models.push_back({{"id", m.id}, {"sizeBytes", m.size_bytes}});
  return ordered_json{
      {"componentVersion", catalog.component_version}, {"defaultModel", catalog.default_model}, {"models", models}};
}

// Accepts 1 to 128 ASCII letters, digits, dots, underscores and hyphens. With no slash and no
// leading dot, a name can't be "..", hidden or a path, so joining it to a folder stays inside that
// folder. Model ids and the names in the receipt go through the same test.
bool is_safe_file_name(std::string_view name) {
  if (name.empty() || name.size() > 128 || name.front() == '.') return false;
  for (char c : name) {
    bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

std::string manifest_url(bool from_environment) {
  if (from_environment) {
    if (const char* value = std::getenv(kManifestUrlVariable)) {
      std::string_view trimmed = trim_white_space(value);
      // A variable that is set but holds only white space counts as unset and falls through to the
      // default address.
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return kDefaultManifestUrl;
}

bool loopback_http(std::string_view address) {
  if (address.size() < 16 || address.rfind("http://", 0) != 0) return false;
  Result<WebUrl> url = parse_web_url(address);
  return url && url->scheme == "http" && (url->host == "127.0.0.1" || url->host == "localhost");
}

Result<HttpClient> http_client(HttpsTrust trust) {
  HttpClient client;
  client.trust = std::move(trust);
  return client;
}

Result<std::string> download(const HttpClient& client, std::string_view address, uint64_t cap,
                             const DownloadProgress& progress) {
  // Only https is fetched, so a loopback http address that parse_manifest_file may admit is still
  // refused here.
  if (address.size() < 8 || address.rfind("https://", 0) != 0) return fail(kManifestInvalid);
  HttpsRequest request;
  request.url = std::string(address);
  request.trust = client.trust;
  request.timeout = client.timeout;
  request.answer_timeout = client.answer_timeout;
  request.max_redirects = client.max_redirects;

  std::string buffer;
  std::optional<uint64_t> declared;
  HttpsBody body;
  body.on_headers = [&](int status, std::optional<uint64_t> length) {
    if (status < 200 || status > 299) return false;
    // A declared length above the cap is refused before any of the body is stored. A missing
    // length is allowed, and the count in on_chunk then does the limiting.
    if (length && *length > cap) return false;
    declared = length;
    buffer.reserve(static_cast<size_t>(length ? std::min(*length, cap) : 0));
    return true;
  };
  body.on_chunk = [&](std::string_view chunk) {
    // The buffer never exceeds the cap, so the subtraction can't wrap, whereas adding the sizes
    // could. With a cap of 100 and 90 bytes held, a chunk of 10 is taken and one of 11 refused.
    if (chunk.size() > cap - buffer.size()) return false;
    buffer.append(chunk);
    // Reports the running total, not the chunk's size, with the declared length if there was one.
    if (progress) progress(buffer.size(), declared);
    return true;
  };
  if (!https_get(request, body)) return fail(kDownloadFailed);
  return buffer;
}

// Checks one file entry, for an executable or a model alike. The caller's cap bounds the size the
// manifest may declare, and that size in turn bounds the download.
Result<ManifestFile> parse_manifest_file(const ordered_json& entry, uint64_t cap, bool loopback) {
  const std::string* file_name = json_text_member(entry, "fileName");
  const std::string* url = json_text_member(entry, "url");
  const std::string* sha256 = json_text_member(entry, "sha256");
  std::optional<uint64_t> size = json_non_negative_integer(json_member(entry, "sizeBytes"));
  if (!entry.is_object() || !file_name || !url || !sha256 || !size) return fail(kManifestInvalid);
  if (url->rfind("https://", 0) != 0 && !(loopback && loopback_http(*url))) return fail(kManifestInvalid);
  if (!is_safe_file_name(*file_name)) return fail(kManifestInvalid);
  if (!is_lower_hex_digest(*sha256)) return fail(kManifestInvalid);
  // Zero is refused too, so an accepted entry always describes a file with content.
  if (*size < 1 || *size > cap) return fail(kManifestInvalid);
  return ManifestFile{*file_name, *url, *sha256, *size};
}

Result<VoiceComponentManifest> parse_manifest(std::string_view text, std::string_view platform,
                                              std::string_view architecture, bool loopback,
                                              const std::optional<std::string>& model_id) {
  // Tested before parsing, so an oversized text costs no JSON work.
  if (text.size() > kManifestCap) return fail(kManifestInvalid);
  Result<ordered_json> parsed = parse_strict_json(text);
  if (!parsed || !parsed->is_object()) return fail(kManifestInvalid);
  const ordered_json& doc = *parsed;

  const std::string* version = json_text_member(doc, "componentVersion");
  // The version must be there, hold at most 64 bytes and not be blank; its null test comes before
  // both uses of the pointer.
  if (!is_text(json_member(doc, "schemaVersion"), "1.0.0") || !is_text(json_member(doc, "product"), "Solvan Desktop") ||
      !is_text(json_member(doc, "component"), "whisper.cpp") || version == nullptr || version->size() > 64 ||
      is_blank(*version)) {
    return fail(kManifestInvalid);
  }

  const ordered_json* executables = json_member(doc, "executables");
  if (executables == nullptr || !executables->is_array()) return fail(kManifestInvalid);
  const ordered_json* picked = nullptr;
  for (const ordered_json& entry : *executables) {
    // The first entry with both labels wins. Later duplicates and entries for other platforms are
    // not checked, so a fault in them does not block this build.
    if (json_text_equals(entry, "platform", platform) && json_text_equals(entry, "architecture", architecture)) {
      picked = &entry;
      break;
    }
  }
  if (picked == nullptr) return fail(kPlatformUnsupported);
  Result<ManifestFile> executable = parse_manifest_file(*picked, kExecutableCap, loopback);
  if (!executable) return executable.failure();

  const std::string* default_model = json_text_member(doc, "defaultModel");
  const ordered_json* models = json_member(doc, "models");
  if (default_model == nullptr || models == nullptr || !models->is_array()) return fail(kManifestInvalid);

  VoiceComponentCatalog catalog{*version, *default_model, {}};
  std::vector<ManifestFile> files;
  // Unlike the executables, every model is checked, because the catalog offers them all: one bad
  // entry refuses the whole manifest.
  for (const ordered_json& entry : *models) {
    const std::string* id = json_text_member(entry, "id");
    if (id == nullptr) return fail(kManifestInvalid);
    Result<ManifestFile> file = parse_manifest_file(entry, kModelCap, loopback);
    // The model is installed in the same folder as the executable, so the two may not share a file
    // name.
    if (!file || !is_safe_file_name(*id) || file->file_name == executable->file_name) return fail(kManifestInvalid);
    catalog.models.push_back({*id, file->size_bytes});
    files.push_back(*file);
  }
  bool default_listed = false;
  for (const VoiceModelChoice& m : catalog.models) default_listed = default_listed || m.id == *default_model;
  // The default must be among the models even when the caller asked for another one.
  if (!default_listed) return fail(kManifestInvalid);

  const std::string& wanted = model_id ? *model_id : *default_model;
  for (size_t i = 0; i < catalog.models.size(); ++i) {
    // catalog.models and files are filled in step, so index i means the same model in both. If an
    // id occurs twice, the first is taken. An id that is not listed ends in kModelUnknown, apart
    // from the code for a faulty manifest.
    if (catalog.models[i].id != wanted) continue;
    return VoiceComponentManifest{*version, *executable, wanted, files[i], std::move(catalog)};
  }
  return fail(kModelUnknown);
}

Result<VoiceComponentManifest> fetch_manifest(const HttpClient& client, const std::string& address,
                                              const std::optional<std::string>& model_id) {
  Result<std::string> bytes = download(client, address, kManifestCap, nullptr);
  if (!bytes) return bytes.failure();
  // The cap is applied again in parse_manifest, to the converted text, whose length may differ
  // from the bytes received. Passing false for loopback means each checked file address must be
  // https, as download demands.
  return parse_manifest(lossy_utf8(*bytes), kPlatformLabel, kArchitectureLabel, false, model_id);
}

}  // namespace quillmar::voice_transcription
