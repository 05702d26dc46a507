#include "agent_settings/stored_document.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "support/files.h"
#include "support/utf8.h"

namespace quillmar {

namespace {

Error with_system_text(std::string_view sentence, std::string_view system_text) {
  std::string text(sentence);
  text.append(system_text);
  return fail(std::move(text));
}

Error with_errno(std::string_view sentence, int error) { return with_system_text(sentence, std::strerror(error)); }

// The system's description inside a sentence of the file layer ("Could not
// <what> <path>: <description>."): what follows its last ": ", without the
// closing period. A sentence without one is taken whole.
std::string system_text_of(const std::string& layer_error) {
  size_t colon = layer_error.rfind(": ");
  std::string text = colon == std::string::npos ? layer_error : layer_error.substr(colon + 2);
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

bool starts_with_any(const std::string& text, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view prefix : prefixes) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

// The document's sentence for a failure of replace_file, by the step that
// failed: creating the staging file, writing or flushing it, or the rename.
Error replace_failure(const std::string& layer_error, const StoredDocumentTexts& texts) {
  std::string_view sentence = texts.stage_failed;
  if (starts_with_any(layer_error, {"Could not write the temporary file", "Could not flush the temporary file",
                                    "Could not close the temporary file"})) {
    sentence = texts.write_failed;
  } else if (layer_error.starts_with("Could not rename")) {
    sentence = texts.publish_failed;
  }
  return with_system_text(sentence, system_text_of(layer_error));
}

bool can_look_up(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

Status validate_safe_directory(const std::filesystem::path& folder, bool must_exist, const StoredDocumentTexts& texts) {
  if (!can_look_up(folder)) {
    if (must_exist) return fail(std::string(texts.folder_missing));
    return {};
  }
  struct stat own;
  if (::lstat(folder.c_str(), &own) != 0) return with_errno(texts.inspect_folder, errno);
  if (!S_ISDIR(own.st_mode)) return fail(std::string(texts.folder_unsafe));
  return {};
}

Result<std::optional<std::string>> load_stored_document(const std::filesystem::path& folder, const StoredDocument& doc) {
  const StoredDocumentTexts& texts = *doc.texts;
  if (Status safe = validate_safe_directory(folder, false, texts); !safe) return Error{safe.error()};

  const std::filesystem::path path = folder / doc.file;
  if (!can_look_up(path)) return std::optional<std::string>();
  struct stat own;
  if (::lstat(path.c_str(), &own) != 0) return with_errno(texts.inspect_file, errno);
  if (!S_ISREG(own.st_mode)) return fail(std::string(texts.file_unsafe));
  if (static_cast<uint64_t>(own.st_size) > doc.max_bytes) return fail(std::string(texts.too_large));

  // The read refuses again what changed since the look-up.
  Result<std::string> text = read_bounded_file(path, doc.max_bytes);
  if (!text) {
    const ErrorKind why = text.failure().kind;
    if (why == ErrorKind::TooLarge) return fail(std::string(texts.too_large));
    if (why == ErrorKind::NotRegularFile) return fail(std::string(texts.file_unsafe));
    return with_system_text(texts.load_failed, system_text_of(text.error()));
  }
  if (!is_valid_utf8(*text)) return with_system_text(texts.load_failed, "the file is not valid UTF-8 text");
  if (Status valid = doc.validate(*text); !valid) return Error{valid.error()};
  return std::optional<std::string>(std::move(*text));
}

Status save_stored_document(const std::filesystem::path& folder, std::string_view payload, const StoredDocument& doc) {
  const StoredDocumentTexts& texts = *doc.texts;
  if (Status valid = doc.validate(payload); !valid) return valid;

  if (!can_look_up(folder)) {
    if (Status created = create_folder(folder, 0777); !created) {
      return with_system_text(texts.create_folder, system_text_of(created.error()));
    }
  }
  if (Status safe = validate_safe_directory(folder, true, texts); !safe) return safe;

  struct stat own;
  const std::filesystem::path target = folder / doc.file;
  if (can_look_up(target)) {
    if (::lstat(target.c_str(), &own) != 0) return with_errno(texts.inspect_target, errno);
    if (!S_ISREG(own.st_mode)) return fail(std::string(texts.target_unsafe));
  }

  const std::filesystem::path staging = folder / doc.staging;
  if (can_look_up(staging)) {
    if (::lstat(staging.c_str(), &own) != 0) return with_errno(texts.inspect_staged, errno);
    if (!S_ISREG(own.st_mode)) return fail(std::string(texts.staged_unsafe));
    if (::unlink(staging.c_str()) != 0) return with_errno(texts.clear_staged, errno);
  }
  // Whatever entry is left (a dangling link) blocks the exclusive creation;
  // replace_file would remove it, so it is refused here.
  if (::lstat(staging.c_str(), &own) == 0) return with_errno(texts.stage_failed, EEXIST);

  ReplaceOptions options;
  options.temporary = staging;
  options.sync_file = true;
  options.sync_folder = false;
  options.mode = 0666;
  if (Status replaced = replace_file(target, payload, options); !replaced) {
    return replace_failure(replaced.error(), texts);
  }
  return {};
}

}  // namespace quillmar
