// File steps of the Journey thread stores: whole-file reads that follow
// symbolic links, and replacement (replace_file of support/files.h) by a
// staged sibling that is flushed before it is renamed over its target, the
// folder flushed after. Failures carry
// the operating system's own text ("No such file or directory"), for the
// callers to put behind their sentences. Every step consults the fault
// points of support/fault_injection.h.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/result.h"

namespace quillmar {

// True when stat() of `path` succeeds (links followed); a failed lookup of
// any kind counts as nothing there.
bool exists_following_links(const std::filesystem::path& path);

// The whole file at `path`, links followed, as UTF-8 text. Fails with the
// system's text, or "stream did not contain valid UTF-8".
Result<std::string> read_text_following_links(const std::filesystem::path& path);

struct StagedReplace {
  std::filesystem::path temporary;  // a sibling of the target
  std::string stage_failure;        // put before the error of writing and flushing the temporary
  std::string publish_failure;      // put before the error of the rename or the folder flush
  bool remove_temporary_on_failure = true;
};

// Writes `bytes` to the temporary (created or truncated, never through a
// link), flushes and closes it, renames it over `target` and flushes the
// target's folder. After a crash at any moment the target holds the whole
// old or the whole new bytes, and once this returns successfully the new
// bytes survive a power loss. A failed folder flush is reported although
// the target already holds the new bytes.
Status replace_staged(const std::filesystem::path& target, std::string_view bytes, const StagedReplace& how);

// Creates `folder` and its missing ancestors (mode 0777 before the umask);
// an existing folder is fine. Fails with the system's text.
Status create_folders(const std::filesystem::path& folder);

// Removes `path` (not following a link) and flushes its folder, so a removal
// that was reported is durable. A missing file counts as removed.
Status remove_durably(const std::filesystem::path& path);

}  // namespace quillmar
