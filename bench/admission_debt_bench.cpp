// The delivery-debt step every turn admission runs before the journal
// admits the turn: with no debt (a journal of settled turns) and with 64
// debt records of one thread generation sharing one 100 MB Pi session, each
// record's Pi-backed item already in the outbox (the steady state after the
// first run: every admission still reads and projects the session twice per
// record, to build the item and to check the stored one's generation
// authority). Against a plain bounded read of the session once per record.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_home.h"
#include "common/fake_desktop.h"
#include "main/app.h"
#include "main/app_parts.h"
#include "pi_session/active_branch.h"
#include "pi_session/session_text.h"
#include "pi_session/transcript.h"
#include "solvan_append_outbox/delivery_debt.h"
#include "solvan_append_outbox/outbox_authority.h"
#include "solvan_append_outbox/outbox_store.h"
#include "support/files.h"
#include "support/time.h"
#include "turn_journal/turn_journal_store.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;

// Also the number of exchanges in the session: save_journal pairs record i with the session's turn
// i, so one constant has to size both.
constexpr int kRecords = 64;
// Decimal bytes, a target rather than a limit; the reads here allow twice as much, 200,000,000
// bytes.
constexpr size_t kSessionBytes = 100'000'000;

// Counts from a fixed start, so every run writes the same times: at(90) is 03:01:30.000Z. Negative
// values are used too, as the first record's at(-1) gives 02:59:59.000Z.
std::string at(int seconds) {
  return format_rfc3339_millis(*parse_rfc3339("2026-01-02T03:00:00.000Z") + std::chrono::seconds(seconds));
}

ordered_json message(const std::string& role, const std::string& text) {
  ordered_json m{{"role", role}, {"content", ordered_json::array({{{"type", "text"}, {"text", text}}})}};
  if (role == "assistant") m["stopReason"] = "stop";
  return {{"message", m}};
}

// Only the run, turn and message ids change with i; 3 gives run-3, turn-3, user-3 and assistant-3.
// Journey, thread, generation 1, session and conversation are the same for all records and must
// agree with the thread document that DebtWorld writes.
TurnJournalAuthority authority_of(int i) {
  const std::string n = std::to_string(i);
  return {"0.1.0", "journey-1", "run-" + n,       "turn-" + n, "thread-1",
          1,       "session-1", "conversation-1", "user-" + n, "assistant-" + n};
}

// Set-up failures are left in `error` instead of being thrown. After one, `app` may be null and
// the session unwritten, so callers test `error` before they use anything else.
struct DebtWorld {
  testing::FakeDesktop desktop;
  std::unique_ptr<App> app;
  fs::path root;  // the fresh folder, removed at exit
  fs::path state;
  fs::path session_file;
  std::string error;

  DebtWorld() {
    bench::BenchHome made = bench::make_bench_home();
    // Kept before the error is looked at, so that the destructor removes the folder even when a
    // later step fails.
    root = made.root;
    // The runtime channel check wants the application's Pi installed.
    error = made.error.empty() ? bench::install_bench_pi(made) : made.error;
    if (!error.empty()) return;
    // Made only after make_bench_home has pointed HOME and XDG_DATA_HOME into the fresh folder,
    // and after Pi's receipt is in place.
    app = std::make_unique<App>(desktop);
    BoundHome home = app->bound_home();
    if (!home.state_dir()) {
      error = home.state_dir().error();
      return;
    }
    state = *home.state_dir();
    session_file = state / "pi-sessions" / "session-1.jsonl";
    write_session();
    // Makes generation 1 of thread-1 the active, ready one and ties it to the session file just
    // written, with the ids that authority_of repeats in each record.
    bench::put(state / "journey-threads" / "journey-1.json",
               write_pretty(ordered_json{
                   {"schemaVersion", "1.0.0"},
                   {"thread",
                    {{"schemaVersion", "1.0.0"},
                     {"threadId", "thread-1"},
                     {"journeyId", "journey-1"},
                     {"runtimeChannel", "user"},
                     {"createdAt", "2026-01-02T02:00:00.000Z"},
                     {"activeGeneration", 1},
                     {"generations", ordered_json::array({{{"generation", 1},
                                                           {"status", "ready"},
                                                           {"piSessionId", "session-1"},
                                                           {"piSessionFile", session_file.string()},
                                                           {"solvanConversationId", "conversation-1"}}})}}}}));
  }

  // The application goes first, while its files still exist. The error code keeps a failed removal
  // from throwing out of a destructor.
  ~DebtWorld() {
    app.reset();
    std::error_code ignored;
    if (!root.empty()) fs::remove_all(root, ignored);
  }

  // 64 exchanges, each answer followed by tool output that brings the file
  // to about 100 MB.
  void write_session() {
    // The 4096 bytes leave room for the question, the 2,000-letter answer and the JSON around
    // them: 100,000,000 / 64 - 4096 = 1,558,404 bytes of filler per exchange, 99,737,856 in all.
    const size_t padding = kSessionBytes / kRecords - 4096;
    testing::SessionBuilder session("session-1");
    for (int i = 0; i < kRecords; ++i) {
      const std::string n = std::to_string(i);
      // Exchanges start a minute apart and do not overlap: number 1 asks at 03:01:00, has its tool
      // output at 03:01:10 and its answer at 03:01:30.
      session.entry("u-" + n, "message", message("user", "Question " + n), at(60 * i));
      session.entry("t-" + n, "custom", {{"customType", "bench_tool_output"}, {"data", std::string(padding, 'x')}},
                    at(60 * i + 10));
      session.entry("a-" + n, "message", message("assistant", "Answer " + n + ": " + std::string(2000, 'a')),
                    at(60 * i + 30));
    }
    bench::put(session_file, session.text());
  }

  TurnJournals journals(BoundHome& home) { return turn_journals(*app, home); }

  fs::path journal_path() const { return *turn_journal_path_at(state, "journey-1"); }

  // The journal: each exchange's completed record in `phase`, and the
  // outbox emptied.
  std::string save_journal(TurnPhase phase) {
    // The file is read back and projected so that each record's evidence comes from the turn the
    // session really holds, not from values made up here.
    Result<std::string> text = read_bounded_file(session_file, kSessionBytes * 2);
    if (!text) return text.error();
    Result<std::vector<PiBranchEntry>> branch = project_active_pi_branch(*text);
    if (!branch) return branch.error();
    std::vector<DedicatedPiTranscriptTurn> turns = project_complete_pi_transcript_from_branch(*branch);
    // Besides checking the session's shape, this keeps turns[i] below within range.
    if (turns.size() != kRecords) return "the session holds " + std::to_string(turns.size()) + " turns";
    TurnJournalDocument document;
    for (int i = 0; i < kRecords; ++i) {
      TurnJournalRecord r;
      r.authority = authority_of(i);
      r.phase = phase;
      r.terminal_outcome = TurnTerminalOutcome::Completed;
      r.recovery_disposition = TurnRecoveryDisposition::Complete;
      // One second before the exchange's question, which is stamped 60 * i.
      r.created_at = r.updated_at = at(60 * i - 1);
      r.terminal_evidence = pi_recovery_evidence(turns[i]);
      document.records.push_back(std::move(r));
    }
    std::error_code ignored;
    // An outbox left by an earlier benchmark would otherwise carry its items into this one. That
    // there is none yet is no error, hence the ignored code.
    fs::remove(state / kOutboxFileName, ignored);
    Status written = write_turn_journal(journal_path(), document, "", std::nullopt);
    return written ? "" : written.error();
  }

  // Binds the home anew on every call, so the cost of binding is part of each timed iteration.
  Status materialize() {
    BoundHome home = app->bound_home();
    return materialize_completed_journal_delivery_debt(journals(home), app->states().solvan_append_outbox, "journey-1");
  }
};

// Built on first use and shared by the three benchmarks, so the large session is written once. The
// journal and outbox are not kept between them: each debt benchmark calls save_journal before it
// measures.
DebtWorld& world() {
  static DebtWorld instance;
  return instance;
}

void BM_AdmissionDebtStepNoDebt(benchmark::State& state) {
  DebtWorld& w = world();
  // A failed set-up is reported as it stands; save_journal runs only in a usable world, and
  // outside the timed loop.
  std::string error = w.error.empty() ? w.save_journal(TurnPhase::Settled) : w.error;
  if (!error.empty()) return state.SkipWithError(error.c_str());
  for (auto _ : state) {
    if (!w.materialize()) state.SkipWithError("materialisation failed");
  }
}

void BM_AdmissionDebtStep64Records(benchmark::State& state) {
  DebtWorld& w = world();
  // Starts the records one step before the outbox, so that the untimed call below has items to
  // enqueue.
  std::string error = w.error.empty() ? w.save_journal(TurnPhase::TerminalDurable) : w.error;
  if (!error.empty()) return state.SkipWithError(error.c_str());
  // The first run enqueues every item and moves every record on.
  if (!w.materialize()) return state.SkipWithError("materialisation failed");
  // Reads both files back to prove the steady state before timing: 64 items stored and every
  // record at OutboxEnqueued. Otherwise the loop could be timing first-time enqueues.
  Result<TurnJournalDocument> moved = read_turn_journal(w.journal_path());
  Result<ordered_json> outbox = read_solvan_append_outbox(w.state / kOutboxFileName);
  if (!moved || !outbox || (*outbox)["items"].size() != kRecords) return state.SkipWithError("items not enqueued");
  for (const TurnJournalRecord& r : moved->records) {
    if (r.phase != TurnPhase::OutboxEnqueued) return state.SkipWithError("a record was left");
  }
  for (auto _ : state) {
    if (!w.materialize()) state.SkipWithError("materialisation failed");
  }
  // Counts the session once per record, as the plain read does, so the two rates compare the same
  // unit of work; it is not a tally of the bytes read.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRecords * fs::file_size(w.session_file)));
}

// Needs only the session file, so it neither writes nor depends on a journal.
void BM_PlainSessionRead64Times(benchmark::State& state) {
  DebtWorld& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  for (auto _ : state) {
    for (int i = 0; i < kRecords; ++i) {
      Result<std::string> text = read_bounded_file(w.session_file, kSessionBytes * 2);
      if (!text) state.SkipWithError("read failed");
      benchmark::DoNotOptimize(text);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRecords * fs::file_size(w.session_file)));
}

BENCHMARK(BM_AdmissionDebtStepNoDebt)->Unit(benchmark::kMicrosecond);
// The count is fixed because one iteration stands for 64 times 100 MB, about 6.4 GB of session.
BENCHMARK(BM_AdmissionDebtStep64Records)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PlainSessionRead64Times)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace quillmar
