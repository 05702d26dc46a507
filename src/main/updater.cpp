/*
 * Finds a newer version, downloads it and writes it over the installed program. Registration turns
 * the configuration into a plugin with a parsed key; the check asks the endpoints in order and
 * reads the first manifest it gets into a FoundUpdate; the install takes both, holds the package
 * in memory, verifies its minisign signature and replaces the target. Verification stands between
 * download and replacement, so a package that fails it never reaches the target file. Both
 * downloads share one fetch routine, each with its own byte limit.
 */
#include "main/updater.h"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/paths.h"
#include "support/files.h"
#include "support/json.h"
#include "support/random.h"
#include "support/semver.h"
#include "support/text.h"

namespace quillmar {

using nlohmann::json;
using nlohmann::ordered_json;

// The configured key is the Base64 of a whole key file whose second line is Base64 again, so two
// rounds of decoding are needed.
Result<MinisignPublicKey> parse_minisign_public_key(const std::string& base64_file) {
  auto file = base64_decode(base64_file);
  if (!file) return reworded(file.failure(), "The update public key is not Base64: " + file.error());
  size_t eol = file->find('\n');
  if (eol == std::string::npos || file->compare(0, 19, "untrusted comment: ") != 0) {
    return fail("The update public key is not a minisign public key file.");
  }
  std::string line = file->substr(eol + 1);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  auto raw = base64_decode(line);
  // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, hence the offsets 2
  // and 10 below. The copies check no bounds and rely on this length test.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) {
    return fail("The update public key is not a minisign Ed25519 key.");
  }
  MinisignPublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

namespace {

bool sodium_ready() {
  // sodium_init returns 1 when the library is already initialised, so only a negative value is a
  // failure. The static keeps the first outcome, a failure included, for the life of the process.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

Result<MinisignSignature> parse_minisign_signature(std::string_view file) {
  const char* invalid = "The update signature is not a minisign signature.";
  std::vector<std::string_view> lines = split(file, '\n');
  for (std::string_view& line : lines) {
    // The trusted comment is part of what is signed, so a carriage return left on its line would
    // make the second check in verify_minisign fail.
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  if (lines.size() < 4 || lines[0].rfind("untrusted comment:", 0) != 0 || lines[2].rfind("trusted comment: ", 0) != 0) {
    return fail(invalid);
  }
  auto raw = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature; the global
  // signature is a bare 64. The fixed-size copies below depend on both lengths.
  if (!raw || raw->size() != 74 || !global || global->size() != 64) return fail(invalid);
  MinisignSignature signature;
  // Only the case of the second letter differs: "Ed" signs the data itself, "ED" its BLAKE2b hash.
  if (raw->compare(0, 2, "Ed") == 0) {
    signature.prehashed = false;
  } else if (raw->compare(0, 2, "ED") == 0) {
    signature.prehashed = true;
  } else {
    return fail("The update signature uses an unknown algorithm.");
  }
  std::copy_n(raw->begin() + 2, 8, signature.key_id.begin());
  std::copy_n(raw->begin() + 10, 64, signature.signature.begin());
  // 17 is the length of "trusted comment: ". The global signature covers the comment without that
  // prefix, so it is cut off here.
  signature.trusted_comment = std::string(lines[2].substr(17));
  std::copy_n(global->begin(), 64, signature.global_signature.begin());
  return signature;
}

// Two signatures must hold under the same key: the first covers the package or its hash, the
// second covers the first one's 64 bytes followed by the trusted comment. That ties the comment to
// this signature, so neither can be swapped alone.
Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature, std::string_view data) {
  if (!sodium_ready()) return fail("The signature library could not start.");
  // The id only picks out a clearer message for a different key; the proof is in the two checks
  // below.
  if (signature.key_id != key.key_id) return fail("The update was signed with another key.");
  std::array<uint8_t, crypto_generichash_BYTES_MAX> digest{};
  const unsigned char* message = reinterpret_cast<const unsigned char*>(data.data());
  unsigned long long length = data.size();
  if (signature.prehashed) {
    crypto_generichash(digest.data(), digest.size(), message, data.size(), nullptr, 0);
    message = digest.data();
    length = digest.size();
  }
  if (crypto_sign_verify_detached(signature.signature.data(), message, length, key.key.data()) != 0) {
    return fail("The update signature does not match the package.");
  }
  std::string global(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  global += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                                  key.key.data()) != 0) {
    return fail("The update signature's trusted comment does not match.");
  }
  return {};
}

std::string fill_update_endpoint(std::string endpoint, std::string_view current_version) {
  auto fill = [&](std::string_view name, std::string_view value) {
    // The search resumes after the inserted value, so a value that itself contained the
    // placeholder would not be expanded again and the loop ends.
    for (size_t at = endpoint.find(name); at != std::string::npos; at = endpoint.find(name, at + value.size())) {
      endpoint.replace(at, name.size(), value);
    }
  };
  fill("{{target}}", kUpdateTarget);
  fill("{{current_version}}", current_version);
  return endpoint;
}

// There are three outcomes: a failure, an empty optional when nothing newer is offered, and a
// filled one.
Result<std::optional<FoundUpdate>> read_update_manifest(std::string_view text, std::string_view current) {
  const char* invalid = "The update manifest is invalid.";
  // Strict: a key repeated in what the network sent could mean either value.
  Result<nlohmann::ordered_json> parsed = parse_strict_json(text);
  if (!parsed) return fail(invalid);
  const json manifest(*parsed);
  // The text is the server's: every member is looked up, never indexed.
  auto member = [](const json& object, std::string_view key) -> const json* {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it != object.end() ? &*it : nullptr;
  };
  auto text_of = [&](const json& object, std::string_view key) -> const std::string* {
    const json* value = member(object, key);
    return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
  };
  const std::string* offered_version = text_of(manifest, "version");
  if (offered_version == nullptr) return fail(invalid);
  std::string version = *offered_version;
  // One leading lower-case v is dropped, so "v1.4.0" is compared, and later reported, as "1.4.0".
  if (!version.empty() && version[0] == 'v') version.erase(0, 1);
  auto offered = parse_semver(version);
  auto running = parse_semver(current);
  if (!offered || !running) return fail(invalid);
  // An equal or lower version is a success without an update: with 1.4.0 running, neither 1.4.0
  // nor 1.3.9 is offered. This comes before the platform lookup, so a manifest lacking this target
  // fails only when its version is newer.
  if (compare_precedence(*offered, *running) <= 0) return std::optional<FoundUpdate>();
  const json* platforms = member(manifest, "platforms");
  const json* platform = platforms != nullptr ? member(*platforms, kUpdateTarget) : nullptr;
  if (platform == nullptr) {
    return fail("The update manifest offers nothing for " + std::string(kUpdateTarget) + ".");
  }
  const std::string* url = text_of(*platform, "url");
  const std::string* signature = text_of(*platform, "signature");
  if (url == nullptr || signature == nullptr) return fail(invalid);
  FoundUpdate found;
  found.version = version;
  found.current_version = std::string(current);
  found.url = *url;
  if (found.url.rfind("https://", 0) != 0) return fail("The update package must come from an https address.");
  found.signature = *signature;
  // Date and notes are optional: when absent or not a string they stay unset and do not refuse the
  // update.
  if (const std::string* date = text_of(manifest, "pub_date")) found.date = *date;
  if (const std::string* notes = text_of(manifest, "notes")) found.notes = *notes;
  found.raw_json = std::string(text);
  return std::optional<FoundUpdate>(std::move(found));
}

Result<UpdaterPlugin> register_updater(const UpdaterConfig& config) {
  if (config.endpoints.empty()) return fail("The updater has no endpoint.");
  for (const auto& e : config.endpoints) {
    if (e.rfind("https://", 0) != 0) return fail("The updater endpoint must be an https address.");
  }
  // Parsed at registration, so an unusable key is reported before any request is made.
  auto key = parse_minisign_public_key(config.pubkey);
  if (!key) return key.failure();
  return UpdaterPlugin{config.endpoints, *key, {}, std::nullopt};
}

namespace {

constexpr uint64_t kMaxManifestBytes = 1024 * 1024;

Result<std::string> fetch(const HttpsRequest& request, uint64_t limit, const UpdateProgressSink* progress) {
  std::string body;
  int status = 0;
  bool too_large = false;
  Status got = https_get(request, HttpsBody{
                                      [&](int s, std::optional<uint64_t> declared) {
                                        status = s;
                                        if (s != 200) return false;
                                        // A declared length over the limit stops the transfer
                                        // before the body is read. The chunk test below covers
                                        // bodies that declare no length or send more than they
                                        // declared.
                                        if (declared && *declared > limit) {
                                          too_large = true;
                                          return false;
                                        }
                                        if (progress && progress->started) progress->started(declared);
                                        return true;
                                      },
                                      [&](std::string_view chunk) {
                                        if (body.size() + chunk.size() > limit) {
                                          too_large = true;
                                          return false;
                                        }
                                        body.append(chunk);
                                        if (progress && progress->chunk) progress->chunk(chunk.size());
                                        return true;
                                      },
                                  });
  // What the callbacks recorded is looked at before the transfer's own status, so the error names
  // the size or the HTTP status that made them stop. A status still at 0 means no response was
  // seen, and the transfer's failure is returned.
  if (too_large) return fail("The update download is larger than allowed.");
  if (status != 0 && status != 200) return fail("The update server answered HTTP " + std::to_string(status) + ".");
  if (!got) return got.failure();
  return body;
}

}  // namespace

// Only a failed fetch moves on to the next endpoint; a manifest that arrives but is refused ends
// the check with that refusal. The timeout is given to each request anew, so two silent endpoints
// at 15 seconds can take about 30.
Result<std::optional<FoundUpdate>> check_for_update(const UpdaterPlugin& plugin, std::string_view current_version,
                                                    std::chrono::milliseconds timeout) {
  Error last = Error{"The updater has no endpoint."};
  for (const std::string& endpoint : plugin.endpoints) {
    HttpsRequest request{fill_update_endpoint(endpoint, current_version),
                         {"Accept: application/json"},
                         plugin.trust,
                         timeout,
                         0,
                         std::nullopt};
    auto text = fetch(request, kMaxManifestBytes, nullptr);
    if (!text) {
      last = text.failure();
      continue;
    }
    return read_update_manifest(*text, current_version);
  }
  return last;
}

namespace {

std::filesystem::path update_temporary(const std::filesystem::path& target) {
  std::filesystem::path temporary = target;
  // Appended to the whole file name, so "/opt/app/quillmar" gives "/opt/app/quillmar.update". It
  // lies in the target's own folder, which is why the probe tests the folder the install will
  // write to.
  temporary += ".update";
  return temporary;
}

// Creates and removes the temporary the install writes first, so a copy in a
// folder this user cannot write (a package's root-owned prefix, a read-only
// mount) is refused before anything is downloaded.
Status check_replaceable(const std::filesystem::path& target) {
  NewFileOptions probe;
  // A file left by an interrupted install must not fail the probe, and an empty file about to be
  // removed needs no sync.
  probe.existing = ExistingEntry::Remove;
  probe.sync = false;
  std::filesystem::path temporary = update_temporary(target);
  Status written = write_new_file(temporary, "", probe);
  if (written.ok()) {
    (void)remove_file(temporary);  // a stale one is cleared by the install itself
    return {};
  }
  int error = written.failure().os_error;
  // Only missing permission and a read-only mount get the advice to use the package; other errors,
  // such as a full disk, are returned as they are.
  if (error != EACCES && error != EPERM && error != EROFS) return written;
  return fail("Quillmar cannot update itself: its folder " + folder_of(target).string() +
              " is not writable. Install the new version the way this copy was installed, with its package.");
}

}  // namespace

// The cheap refusals come first: the signature is decoded and the folder probed before up to ten
// minutes of download.
Status download_and_install(const UpdaterPlugin& plugin, const FoundUpdate& update,
                            const UpdateProgressSink& progress) {
  auto signature_file = base64_decode(update.signature);
  if (!signature_file) return fail("The update signature is not Base64.");
  auto signature = parse_minisign_signature(*signature_file);
  if (!signature) return signature.failure();
  std::filesystem::path target;
  if (plugin.install_path) {
    target = *plugin.install_path;
  } else {
    auto exe = executable_path();
    if (!exe) return fail("The application's own executable could not be found.");
    target = *exe;
  }
  if (Status replaceable = check_replaceable(target); !replaceable) return replaceable;
  HttpsRequest request{update.url, {}, plugin.trust, std::chrono::minutes(10), 0, std::nullopt};
  auto package = fetch(request, kMaxUpdatePackageBytes, &progress);
  if (!package) return package.failure();
  if (Status verified = verify_minisign(plugin.public_key, *signature, *package); !verified) return verified;
  // Tells that the package is downloaded and verified, not that it is installed: the replacement
  // below can still fail, and the returned status is what counts.
  if (progress.finished) progress.finished();
  ReplaceOptions options;
  options.temporary = update_temporary(target);
  // The new file has to be executable, since it takes the place of the program.
  options.mode = 0755;
  options.exact_mode = 0755;
  return replace_file(target, *package, options);
}

ordered_json update_answer(const FoundUpdate& update) {
  ordered_json answer;
  answer["version"] = update.version;
  // An absent date or body is sent as null, so the page finds the same five keys in every answer.
  answer["date"] = update.date ? ordered_json(*update.date) : ordered_json(nullptr);
  answer["body"] = update.notes ? ordered_json(*update.notes) : ordered_json(nullptr);
  answer["currentVersion"] = update.current_version;
  answer["rawJson"] = update.raw_json;
  return answer;
}

}  // namespace quillmar
