// The active branch of a Pi session file read from the file line by line,
// for readers that need the branch but not the file: nothing of it is held
// but the ids of its entries and the branch's own lines.
#pragma once

#include <cstdint>
#include <filesystem>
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
Result<std::vector<PiBranchEntry>> read_active_pi_branch_texts(const std::filesystem::path& path,
                                                               uint64_t max_bytes);

}  // namespace quillmar
