// The active branch of a Pi session file read from the file line by line,
// for readers that need the branch but not the file: nothing of it is held
// but the ids of its entries and the branch's own lines.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "pi_session/active_branch.h"
#include "support/result.h"

namespace quillmar {

// project_active_pi_branch_texts of the file at `path` (which must be a
// regular file of at most `max_bytes`, not a link), with the same entries
// and errors: every line is checked and its entry's ids kept, then only the
// branch's lines are read again. A failed open or read gives its error; a
// branch line that reads differently the second time (the file was
// rewritten meanwhile) gives kPiSessionJsonlInvalid.
Result<std::vector<PiBranchEntry>> read_active_pi_branch_texts(const std::filesystem::path& path, uint64_t max_bytes);

// The same for readers that word a file they cannot read apart from a
// malformed session: none when the file cannot be read whole (no file, not
// a regular file, more than `max_bytes`, a read error) or is not UTF-8;
// else project_active_pi_branch_texts's outcome. Read line by line first;
// only a failure there reads the whole file to tell the two apart.
std::optional<Result<std::vector<PiBranchEntry>>> read_pi_branch_texts_if_readable(const std::filesystem::path& path,
                                                                                   uint64_t max_bytes);

}  // namespace quillmar
