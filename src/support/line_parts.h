// The lines of an opened file visited in consecutive parts at once, one
// thread a part, for readers that must look at every line of a large file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "support/files.h"
#include "support/result.h"

namespace quillmar {

// Runs work(0) … work(count - 1) at once on the process's workers, one per
// processor, started on the first call and kept for the life of the
// process, and returns when all have ended; parts beyond the free workers
// wait for one. The calling thread only waits (so what the parts allocate
// comes from the workers' own heaps, used again by the next call). Called
// from a part, in a child process forked from the workers' own, or when no
// worker can be started, it runs the parts itself, in order. The first part, in part order, that threw has its
// exception thrown again here, after all have ended.
void run_parts(size_t count, const std::function<void(size_t)>& work);

// The alignment of what a part writes as it runs (its scanner, its
// records, its counters): two cache lines, as processors fetch lines in
// pairs. State of two parts that share a line is taken from one thread by
// the other at every write, which runs parts at a fraction of their speed.
inline constexpr size_t kPartStateAlignment = 128;

// visit(part, line, offset): a line of `part` and the offset of its first
// byte; false stops that part. Called on the part's own thread.
using PartLineVisitor = std::function<bool(size_t part, std::string_view line, uint64_t offset)>;

// How many parts visit_line_parts cuts a file of `size` bytes into: one per
// `part_bytes` (at least one), at most one per processor and at most
// `most_parts`.
size_t line_part_count(uint64_t size, uint64_t part_bytes, size_t most_parts);

// Visits every line of `file` (as OpenedFile::lines gives them) in `parts`
// consecutive parts: each line of part p comes before each line of part
// p + 1 in the file, and a part's lines are visited in order, each part on
// one worker (run_parts). Only the lines that start before `end` are
// visited. The first part (in file order) whose read failed gives the
// failure; the visits of the others may have happened.
Status visit_line_parts(const OpenedFile& file, size_t parts, const PartLineVisitor& visit, uint64_t end = UINT64_MAX);

}  // namespace quillmar
