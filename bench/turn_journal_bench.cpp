// The turn journal's own steps on a journal of 64 completed turns, each with
// its Pi evidence (a 2,000-character answer), as a Journey's journal stands
// after many turns: the strict read, its parse alone, the text of a write,
// the durable write; against a plain bounded read of the same file and the
// bare durable replacement of the same bytes, measured in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/files.h"
#include "support/json.h"
#include "turn_journal/turn_journal_store.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;

// Every benchmark here draws on one shared world: a temporary folder with the journal on disk, the
// document it was written from, and the file's text as read back. The reads and writes go to the
// file, the parse works on the text in memory and the text-making on the document, so the timings
// compare the same content.
struct JournalWorld {
  fs::path root;
  fs::path path;
  TurnJournalDocument document;
  std::string text;

  JournalWorld() {
    // mkdtemp replaces the X's in place, so the pattern has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/quillmar-journal-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    root = pattern;
    path = root / "turn-journal" / "journey-1.json";
    // The run, turn, message and entry ids carry the index, so no two records share them, while
    // the journey, thread, session and conversation stay the same throughout.
    for (int i = 0; i < 64; ++i) {
      const std::string n = std::to_string(i);
      TurnJournalRecord r;
      r.authority = {"0.1.0", "journey-1", "run-" + n,       "turn-" + n, "thread-1",
                     1,       "session-1", "conversation-1", "user-" + n, "assistant-" + n};
      r.phase = TurnPhase::Settled;
      r.terminal_outcome = TurnTerminalOutcome::Completed;
      r.recovery_disposition = TurnRecoveryDisposition::Complete;
      r.revision = 5;
      r.created_at = r.updated_at = "2026-01-02T03:00:00.000Z";
      TurnPiExecutionEvidence pi;
      pi.user_entry_id = "u-" + n;
      pi.assistant_entry_id = pi.leaf_entry_id = "a-" + n;
      // The count grows by three with each turn: 3 for the first record, 192 for the last.
      pi.entry_count = 3 * static_cast<uint64_t>(i) + 3;
      pi.assistant_text = "Answer " + n + ": " + std::string(2000, 'a');
      pi.started_at = pi.committed_at = "2026-01-02T03:00:30.000Z";
      TurnTerminalEvidence evidence;
      evidence.captured_at = "2026-01-02T03:00:31.000Z";
      evidence.pi_execution = std::move(pi);
      r.terminal_evidence = std::move(evidence);
      document.records.push_back(std::move(r));
    }
    // The text is taken from the file after the write, so its size is that of the bytes on disk.
    if (!write_turn_journal(path, document, "", std::nullopt)) std::abort();
    text = *read_bounded_file(path, kTurnJournalMaxBytes);
  }
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  ~JournalWorld() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

// Built on the first call, which each benchmark makes before its loop, so the setup is never
// timed.
JournalWorld& world() {
  static JournalWorld instance;
  return instance;
}

void BM_TurnJournalPlainRead(benchmark::State& state) {
  JournalWorld& w = world();
  for (auto _ : state) benchmark::DoNotOptimize(read_bounded_file(w.path, kTurnJournalMaxBytes));
  // The library divides this total over all iterations by the time taken to give bytes per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w.text.size()));
}
BENCHMARK(BM_TurnJournalPlainRead)->Unit(benchmark::kMicrosecond);

void BM_TurnJournalStrictParse(benchmark::State& state) {
  JournalWorld& w = world();
  for (auto _ : state) benchmark::DoNotOptimize(parse_strict_json(w.text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w.text.size()));
}
BENCHMARK(BM_TurnJournalStrictParse)->Unit(benchmark::kMicrosecond);

void BM_TurnJournalRead(benchmark::State& state) {
  JournalWorld& w = world();
  for (auto _ : state) {
    Result<TurnJournalDocument> read = read_turn_journal(w.path);
    // 64 is the number of records the constructor writes; the two must change together.
    if (!read || read->records.size() != 64) return state.SkipWithError("the journal did not read back");
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w.text.size()));
}
BENCHMARK(BM_TurnJournalRead)->Unit(benchmark::kMicrosecond);

void BM_TurnJournalWriteText(benchmark::State& state) {
  JournalWorld& w = world();
  for (auto _ : state) benchmark::DoNotOptimize(write_turn_journal_document(w.document));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w.text.size()));
}
BENCHMARK(BM_TurnJournalWriteText)->Unit(benchmark::kMicrosecond);

void BM_TurnJournalDurableWrite(benchmark::State& state) {
  JournalWorld& w = world();
  for (auto _ : state) {
    if (!write_turn_journal(w.path, w.document, "", std::nullopt)) return state.SkipWithError("the write failed");
  }
}
BENCHMARK(BM_TurnJournalDurableWrite)->Unit(benchmark::kMicrosecond);

// The same bytes replaced bare: a temporary written and flushed, renamed
// over the file, the folder flushed.
void BM_TurnJournalBareReplace(benchmark::State& state) {
  JournalWorld& w = world();
  // Lies under the world's root, so its destructor removes this folder too.
  const fs::path folder = w.root / "bare";
  fs::create_directories(folder);
  const fs::path temporary = folder / "journal.json.tmp";
  const fs::path target = folder / "journal.json";
  for (auto _ : state) {
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // The flush comes before the rename: otherwise a crash could leave the target's name on a file
    // whose bytes never reached the disk.
    if (fd < 0 || ::write(fd, w.text.data(), w.text.size()) < 0 || ::fsync(fd) != 0) std::abort();
    ::close(fd);
    if (::rename(temporary.c_str(), target.c_str()) != 0) std::abort();
    // The rename changes the folder's entries, not the file, so the folder needs its own flush for
    // the new name to last.
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || ::fsync(dir) != 0) std::abort();
    ::close(dir);
  }
}
BENCHMARK(BM_TurnJournalBareReplace)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quillmar
