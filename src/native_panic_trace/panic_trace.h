// The crash trace: one JSON line per panic appended to a file
// ("native-panics.jsonl" in the application-data folder), before the panic
// reporter that was in force runs.
//
// A line is a compact object, members in ascending byte order: `at`,
// `journeyId`, `location` (file:line:column), `payload` (at most 2048
// characters), `runId`, `schemaVersion` (1), `thread`, `truncated`,
// `turnId`. The three ids appear when the panicking thread's TURN_CONTEXT
// holds a context; `thread` when the thread has a name: its full name from
// support/thread_name.h, or "main" for the process's main thread when that has
// none (its kernel name is left alone, since renaming the main thread renames
// the process).
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace quillmar::native_panic_trace {

// The current UTC time as RFC 3339 with milliseconds and "Z".
using PanicTraceClock = std::function<std::string()>;

// Replaces the process-wide panic reporter by one that appends a line to
// `path` and then calls the reporter it replaced. At each panic the file's
// folder is created with its missing parents and the file opened for
// appending (created 0666 less the umask); every failure there, or of the
// clock, only costs the line: the replaced reporter always runs.
//
// REQUIRES: called once, after the application identity check; `clock` is
// not empty.
void install_panic_trace_hook(std::filesystem::path path, PanicTraceClock clock);

}  // namespace quillmar::native_panic_trace
