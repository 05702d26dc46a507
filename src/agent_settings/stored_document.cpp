/*
 * Loads and saves one small document per folder, refusing links and special files along the way.
 * Both paths first look a name up with links followed, then examine the entry itself, and run the
 * document's own validator on the text. Saving goes through a staging file with a fixed name and a
 * rename, so callers must hold the shared lock: two overlapping saves would clear or block each
 * other's staging file. Each failure is turned into a sentence from the document's table.
 */
#include "agent_settings/stored_document.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/files.h"
#include "support/utf8.h"

namespace quillmar {

namespace {

// `sentence` is expected to end in ": ", since nothing is put between the two parts.
Error with_system_text(std::string_view sentence, std::string_view reason) {
  std::string text(sentence);
  text.append(reason);
  return fail(std::move(text));
}

// The document's sentence for a failure of replace_file, by the step that
// failed: creating the staging file, writing or flushing it, or the rename.
Error replace_failure(const Error& failure, const StoredDocumentTexts& texts) {
  // Stands for the creation of the staging file and for any step the switch does not list.
  std::string_view sentence = texts.stage_failed;
  switch (failure.step) {
    case FileStep::Write:
    case FileStep::Flush:
    case FileStep::Close:
      sentence = texts.write_failed;
      break;
    case FileStep::Rename:
      sentence = texts.publish_failed;
      break;
    default:
      break;
  }
  return with_system_text(sentence, system_text(failure));
}

// stat follows links, so false covers a dangling link or a denied lookup as well as a missing
// entry.
bool can_look_up(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// With `must_exist` false, success does not prove that the folder is there; callers still have to
// cope with its absence.
Status validate_safe_directory(const std::filesystem::path& folder, bool must_exist, const StoredDocumentTexts& texts) {
  if (!can_look_up(folder)) {
    if (must_exist) return fail(std::string(texts.folder_missing));
    return {};
  }
  // lstat looks at the entry itself, so a link to a folder, which passed the lookup above, is
  // refused here.
  struct stat own;
  if (::lstat(folder.c_str(), &own) != 0) return with_system_text(texts.inspect_folder, system_text(errno));
  if (!S_ISDIR(own.st_mode)) return fail(std::string(texts.folder_unsafe));
  return {};
}

Result<std::optional<std::string>> load_stored_document(const std::filesystem::path& folder,
                                                        const StoredDocument& doc) {
  const StoredDocumentTexts& texts = *doc.texts;
  if (Status safe = validate_safe_directory(folder, false, texts); !safe) return safe.failure();

  const std::filesystem::path path = folder / doc.file;
  // Also the way out when the folder is missing, since the check above lets that pass.
  if (!can_look_up(path)) return std::optional<std::string>();
  struct stat own;
  if (::lstat(path.c_str(), &own) != 0) return with_system_text(texts.inspect_file, system_text(errno));
  if (!S_ISREG(own.st_mode)) return fail(std::string(texts.file_unsafe));
  // The size means something only for a regular file, hence the type check first.
  if (static_cast<uint64_t>(own.st_size) > doc.max_bytes) return fail(std::string(texts.too_large));

  // The read refuses again what changed since the look-up.
  Result<std::string> text = read_bounded_file(path, doc.max_bytes);
  if (!text) {
    // Size and type faults found while reading get the same sentences as those found from the
    // entry; the rest carry the system's reason.
    const ErrorKind why = text.failure().kind;
    if (why == ErrorKind::TooLarge) return fail(std::string(texts.too_large));
    if (why == ErrorKind::NotRegularFile) return fail(std::string(texts.file_unsafe));
    return with_system_text(texts.load_failed, system_text(text.failure()));
  }
  if (!is_valid_utf8(*text)) return with_system_text(texts.load_failed, "the file is not valid UTF-8 text");
  // The file may have been changed since the last save, so the rules are applied on loading too.
  if (Status valid = doc.validate(*text); !valid) return valid.failure();
  return std::optional<std::string>(std::move(*text));
}

Status save_stored_document(const std::filesystem::path& folder, std::string_view payload, const StoredDocument& doc) {
  const StoredDocumentTexts& texts = *doc.texts;
  // Comes before any disk access, so a refused payload leaves no folder or staging file behind.
  if (Status valid = doc.validate(payload); !valid) return valid;

  if (!can_look_up(folder)) {
    if (Status created = create_folder(folder, 0777); !created) {
      return with_system_text(texts.create_folder, system_text(created.failure()));
    }
  }
  // Run after the creation, and now insisting on existence, so a folder that vanished in between
  // is reported and not passed over.
  if (Status safe = validate_safe_directory(folder, true, texts); !safe) return safe;

  struct stat own;
  const std::filesystem::path target = folder / doc.file;
  if (can_look_up(target)) {
    if (::lstat(target.c_str(), &own) != 0) return with_system_text(texts.inspect_target, system_text(errno));
    if (!S_ISREG(own.st_mode)) return fail(std::string(texts.target_unsafe));
  }

  const std::filesystem::path staging = folder / doc.staging;
  // A save that was interrupted can leave its staging file behind. Only a regular file is removed;
  // without that, the exclusive creation below would refuse every later save.
  if (can_look_up(staging)) {
    if (::lstat(staging.c_str(), &own) != 0) return with_system_text(texts.inspect_staged, system_text(errno));
    if (!S_ISREG(own.st_mode)) return fail(std::string(texts.staged_unsafe));
    if (::unlink(staging.c_str()) != 0) return with_system_text(texts.clear_staged, system_text(errno));
  }
  // Whatever entry is left (a dangling link) blocks the exclusive creation
  // and is refused there.
  ReplaceOptions options;
  options.temporary = staging;
  // Flushes the contents before the rename, so the final name does not come to point at data still
  // unwritten. The folder itself is not flushed, so after a power loss the earlier document may
  // reappear.
  options.sync_file = true;
  options.sync_folder = false;
  options.mode = 0666;
  options.existing_temporary = ExistingEntry::Refuse;
  if (Status replaced = replace_file(target, payload, options); !replaced) {
    return replace_failure(replaced.failure(), texts);
  }
  return {};
}

}  // namespace quillmar
