// Replacing a small document through a fixed-name staging file beside it,
// without flushing: for stores whose loss in a crash costs nothing lasting.
// The staging name is fixed, so a stale entry there (a symbolic link
// included) is removed and never written through.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/files.h"

namespace quillmar {

// Replaces `target` by `bytes` through `staged`. A failure before the rename
// gives `stage_failure` and one of the rename `publish_failure`, each
// followed by the operating system's text; the target is then unchanged.
inline Status replace_through_staging(const std::filesystem::path& target, const std::filesystem::path& staged,
                                      std::string_view bytes, std::string_view stage_failure,
                                      std::string_view publish_failure) {
  const ReplaceOptions options{.temporary = staged,
                               .sync_file = false,
                               .sync_folder = false,
                               .mode = 0666,
                               .exact_mode = std::nullopt,
                               .exclusive = true,
                               .existing_temporary = ExistingEntry::Remove};
  Status replaced = replace_file(target, bytes, options);
  if (replaced) return {};
  const std::string_view sentence = replaced.failure().step == FileStep::Rename ? publish_failure : stage_failure;
  return fail(std::string(sentence) + system_text(replaced.failure()));
}

}  // namespace quillmar
