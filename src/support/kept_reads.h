// Reads of small files that are checked again and again (pin receipts,
// install receipts, the host runtime's modules): what a read found is kept
// per path and given again while the file keeps its identity (device, inode,
// size, modification and change times), so an unchanged file costs one
// lstat. A file whose identity changed is read again, so a changed file is
// seen at the next call.
//
// A file is kept only when its identity was the same before and after the
// read and its change time lies at least kKeptReadSettle in the past: the
// file system stamps times from a coarse clock, so two writes within one tick
// can leave the times unchanged. While any fault of support/fault_injection.h
// is injected, nothing kept is used. Process-wide and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "support/result.h"

namespace quillmar {

inline constexpr std::chrono::seconds kKeptReadSettle{1};

// read_bounded_file (support/files.h) of `path`, with its failures; the text
// is kept as above. Only successes are kept.
Result<std::shared_ptr<const std::string>> read_kept_file(const std::filesystem::path& path, uint64_t max_bytes);

// The lower-case hex SHA-256 of the text read_kept_file gives; the digest is
// kept, not the text.
Result<std::string> kept_file_sha256(const std::filesystem::path& path, uint64_t max_bytes);

// Forgets everything kept (for tests and benchmarks that measure a first read).
void forget_kept_reads();

}  // namespace quillmar
