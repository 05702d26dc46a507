/*
 * Replaces a document through a numbered temporary beside it and reduces each failure to one fixed
 * text. The target's name is checked first, then the folder is created, then replace_file does the
 * write.
 */
#include "journey_persistence/durable_write.h"

#include <sys/stat.h>
#include <unistd.h>

#include "support/files.h"
#include "support/utf8.h"

namespace quillmar {
namespace {

Error unavailable(const Error& cause) {
  return Error{std::string(kDurableWriteUnavailable), cause.kind, cause.os_error, cause.step};
}

Error unavailable() { return fail(std::string(kDurableWriteUnavailable)); }

}  // namespace

std::filesystem::path durable_temporary_path(const std::filesystem::path& target, uint64_t number) {
  // Target "a/list.json" with number 7 gives "a/list.json.7.tmp". Sharing the folder keeps the
  // rename within one directory.
  return target.parent_path() / (target.filename().string() + "." + std::to_string(number) + ".tmp");
}

Status write_durable_projection_at(const std::filesystem::path& target, std::string_view bytes,
                                   uint64_t temporary_number) {
  const std::filesystem::path folder = target.parent_path();
  const std::string name = target.filename().string();
  // "a/" has an empty file name, "a/.." has "..", and a bare "list.json" has an empty folder; all
  // three are refused.
  if (folder.empty() || name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return unavailable();
  if (Status made = create_folder(folder, 0777); !made) return unavailable(made.failure());

  const std::filesystem::path temporary = durable_temporary_path(target, temporary_number);
  const ReplaceOptions options{.temporary = temporary,
                               .mode = 0666,
                               .exact_mode = std::nullopt,
                               .exclusive = true,
                               .existing_temporary = ExistingEntry::Refuse};
  Status replaced = replace_file(target, bytes, options);
  if (replaced) return {};
  if (replaced.failure().step == FileStep::Create) {
    // Not ours, but a leftover of a write that died: clear it for the next.
    struct stat st;
    // lstat with S_ISREG leaves a link or folder at that name alone. The unlink result is ignored,
    // as this write has failed either way.
    if (::lstat(temporary.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(temporary.c_str());
  }
  return unavailable(replaced.failure());
}

}  // namespace quillmar
