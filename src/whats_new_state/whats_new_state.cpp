/*
 * Checks, loads and saves one JSON document of release notes in the application-data folder.
 * Loading and saving both pass through validate_payload, so text that breaks a rule is neither
 * returned nor written. Saving validates first, then checks the folder and the target for symbolic
 * links, and last replaces the file by way of a staging file. Since that staging name is fixed,
 * saves must not overlap.
 */
#include "whats_new_state/whats_new_state.h"

#include <sys/stat.h>

#include "platform/paths.h"
#include "support/files.h"
#include "support/hash.h"
#include "support/json.h"
#include "support/semver.h"
#include "support/unicode.h"
#include "support/url.h"
#include "support/utf8.h"

namespace quillmar {

namespace {

// A required string member of at most `limit` bytes with something other
// than white space in it (parsed JSON strings are well-formed UTF-8).
const std::string* bounded_text(const ordered_json& reading, const char* key, size_t limit) {
  // Returns a pointer into reading, valid while that value lives unchanged. Null stands for a
  // missing member, a wrong type, too many bytes or blank text alike; limits count bytes, not
  // characters.
  auto it = reading.find(key);
  if (it == reading.end() || !it->is_string()) return nullptr;
  const std::string& text = it->get_ref<const std::string&>();
  if (text.size() > limit || is_blank(text)) return nullptr;
  return &text;
}

// The notes of one version.
bool valid_release_reading(const ordered_json& reading) {
  if (!reading.is_object()) return false;
  const std::string* schema = bounded_text(reading, "schemaVersion", 16);
  if (!schema || *schema != "1.0.0") return false;
  const std::string* product = bounded_text(reading, "product", 32);
  if (!product || *product != "Solvan Desktop") return false;
  const std::string* version = bounded_text(reading, "version", 100);
  if (!version || !parse_semver(*version)) return false;
  if (!bounded_text(reading, "title", 160) || !bounded_text(reading, "digest", 1000)) return false;
  const std::string* body = bounded_text(reading, "body", 50000);
  if (!body) return false;
  const std::string* body_sha256 = bounded_text(reading, "bodySha256", 64);
  // The digest ties the body to its record: it must match sha256_hex's spelling exactly, letter
  // case included.
  if (!body_sha256 || *body_sha256 != sha256_hex(*body)) return false;
  const std::string* url = bounded_text(reading, "releaseNotesUrl", 2048);
  if (!url) return false;
  Result<WebUrl> parsed = parse_web_url(*url);
  // The link must name the same version as the record: for version 1.2.3 the path has to end in
  // "/releases/v1.2.3.md".
  if (!parsed || parsed->scheme != "https" || !parsed->path.ends_with("/releases/v" + *version + ".md")) {
    return false;
  }

  auto highlights = reading.find("highlights");
  if (highlights == reading.end() || !highlights->is_array()) return false;
  if (highlights->empty() || highlights->size() > 8) return false;
  for (const ordered_json& item : *highlights) {
    if (!item.is_string()) return false;
    const std::string& text = item.get_ref<const std::string&>();
    if (text.size() > 400 || is_blank(text)) return false;
  }
  return true;
}

bool valid_document(std::string_view text) {
  // Size is tested before parsing, so an oversized text is never parsed.
  if (text.size() > kWhatsNewStateMaxBytes) return false;
  Result<ordered_json> parsed = parse_strict_json(text);
  if (!parsed || !parsed->is_object()) return false;
  const ordered_json& doc = *parsed;

  auto schema = doc.find("schemaVersion");
  if (schema == doc.end() || !schema->is_string() || schema->get_ref<const std::string&>() != "1.0.0") {
    return false;
  }
  for (const char* key : {"pending", "installed"}) {
    auto reading = doc.find(key);
    // Both readings may be absent, but one that is present must be complete; a JSON null fails, as
    // it is not an object.
    if (reading != doc.end() && !valid_release_reading(*reading)) return false;
  }
  auto acknowledged = doc.find("acknowledgedVersion");
  if (acknowledged != doc.end()) {
    if (!acknowledged->is_string()) return false;
    size_t size = acknowledged->get_ref<const std::string&>().size();
    // Just the length is tested here, unlike a reading's version, which must parse as a semantic
    // version.
    if (size < 1 || size > 100) return false;
  }
  return true;
}

Error unavailable() { return fail(kWhatsNewStateUnavailable); }

bool can_be_found(const std::filesystem::path& path) {
  // stat follows links, so a link whose target is gone counts as not found, as does a path that
  // cannot be reached.
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

Status validate_payload(std::string_view text) {
  if (!valid_document(text)) return fail(kWhatsNewStateInvalid);
  return {};
}

Result<std::optional<std::string>> load_whats_new_state_at(const std::filesystem::path& app_data) {
  const std::filesystem::path path = app_data / kWhatsNewStateFile;
  if (!can_be_found(path)) return std::optional<std::string>();

  // No-follow and bounded: a symbolic link, a folder or anything else that
  // is not a regular file is refused before a byte is read.
  Result<std::string> text = read_bounded_file(path, kWhatsNewStateMaxBytes);
  // An oversized file is a bad document, so it gets the invalid code; other read failures say
  // nothing about the content and become unavailable.
  if (!text) return text.failure().kind == ErrorKind::TooLarge ? fail(kWhatsNewStateInvalid) : unavailable();
  if (!is_valid_utf8(*text)) return unavailable();
  if (Status valid = validate_payload(*text); !valid) return valid.failure();
  return std::optional<std::string>(std::move(*text));
}

Status save_whats_new_state_at(const std::filesystem::path& app_data, std::string_view payload) {
  if (Status valid = validate_payload(payload); !valid) return valid;
  if (!create_folder(app_data)) return unavailable();
  struct stat st;
  // lstat looks at the entry itself, so an application-data folder that is a symbolic link is
  // refused even when it leads to a folder.
  if (::lstat(app_data.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return unavailable();

  const std::filesystem::path target = app_data / kWhatsNewStateFile;
  if (can_be_found(target) && (::lstat(target.c_str(), &st) != 0 || S_ISLNK(st.st_mode))) return unavailable();

  ReplaceOptions options;
  options.temporary = app_data / kWhatsNewStateStagingFile;
  options.sync_file = false;
  options.sync_folder = false;
  options.mode = 0666;
  if (!replace_file(target, payload, options)) return unavailable();
  return {};
}

}  // namespace quillmar
