// The transcript inspection of a dedicated Pi session file written straight
// to its JSON text, for sessions too large to hold whole. The file is read
// twice through small buffers: once in parts at once, every line checked and
// only the little the inspection needs of each entry kept; then the lines of
// the window's entries again, each entry written as it is read (a large
// window in parts at once, then copied together). Nothing
// here writes a file; only the kept read below holds state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "pi_session/transcript_inspection.h"
#include "support/result.h"

namespace quillmar {

// The file is cut into parts of about this size, one thread a part.
inline constexpr uint64_t kInspectionPartBytes = 8 * 1024 * 1024;

// write_compact(to_ordered_json(*read_inspected_pi_transcript(path, scope))),
// byte for byte, and the same errors. The first read is cut into `parts`
// parts, and the window's records and the turns are written in as many (0:
// one part per kInspectionPartBytes of the file, one writer per twice that
// of the window's lines and one per 16,384 entries of the branch for the
// turns, at most one per processor).
Result<std::string> read_inspected_pi_transcript_json(const std::filesystem::path& path, PiTranscriptScope scope,
                                                      size_t parts = 0);

// Results of at most this size are kept by the read below.
inline constexpr uint64_t kKeptInspectionMaxBytes = 32 * 1024 * 1024;

// read_inspected_pi_transcript_json, the same text, with the last few
// results kept per path and scope. A kept result is given again while the
// session file keeps its identity (support/kept_reads.h: only once it has
// not changed for kKeptReadSettle). A file that changed is carried on from
// the kept result when it is the same file (device and inode) and only
// grew: the SHA-256 of each range of the bytes read then, taken as they
// were read, is the same now, and the lines after them only carry the
// branch on (new entries, each the child of the one before, no compaction,
// no id seen before, no persona named for an entry read before); then only
// the new lines are read. Anything else (a rewrite of any size, a
// truncation, another file, a branch switch, a compaction) reads the file
// whole. Thread-safe.
Result<std::string> read_kept_inspected_pi_transcript_json(const std::filesystem::path& path, PiTranscriptScope scope);

// Forgets every kept result (tests, benchmarks).
void forget_kept_inspections();

// How many kept reads so far were carried on from a kept result rather than
// read whole (tests, benchmarks).
uint64_t carried_inspections();

}  // namespace quillmar
