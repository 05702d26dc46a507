// Atomic, durable replacement of the per-home documents of Desktop
// Conversations and conversation projections. Callers serialise their
// documents themselves and hand over the exact bytes; the temporary sibling
// is numbered by the caller, from JourneyProjectionPersistenceState's
// sequence, so two writes in flight never share it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/result.h"

namespace quillmar {

// The whole error of a durable write; the failure's kind, errno and step
// stay on the Error for callers that tell failures apart.
inline constexpr std::string_view kDurableWriteUnavailable = "dedicated_projection_unavailable";

// The temporary sibling of `target` for `number`: "<name>.<number>.tmp" in
// the target's folder.
std::filesystem::path durable_temporary_path(const std::filesystem::path& target, uint64_t number);

// Replaces `target` by `bytes`: a reader sees the whole old or the whole new
// content, and on success the content and the rename are on stable storage.
// Creates the target's folder and missing ancestors (0777 before the umask),
// writes a new temporary (0666 before the umask) that must not exist yet,
// flushes it, renames it over the target and flushes the folder. A target
// without a folder or a file name, or whose name is not UTF-8, fails before
// anything is made. Every failure is kDurableWriteUnavailable; a regular file
// left at the temporary's name by an earlier run makes this write fail and is
// removed, so the next write succeeds. After a failed folder flush the target
// already holds `bytes`. Takes no lock: the caller holds whatever guards
// `target`.
Status write_durable_projection_at(const std::filesystem::path& target, std::string_view bytes,
                                   uint64_t temporary_number);

}  // namespace quillmar
