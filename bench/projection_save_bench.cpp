// Saves of a thread's rendered conversation of 5,000 and 50,000 messages as
// the command runs them (a lifecycle save over a stored projection): the
// verbatim path (the payload extends what is stored and is kept as sent) and
// the window-merge path (the payload holds only the later half, so the
// stored earlier messages are merged in and the document written compact);
// against the durable replacement of the same bytes alone and the strict
// parse of the payload alone, in the same run; the peak memory one save
// adds, measured in a fresh child; and the three saves of one send over
// conversations of 0, 2,000 and 20,000 entries.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "bench_home.h"
#include "bench_memory.h"
#include "common/fake_desktop.h"
#include "conversation_projection/projection_documents.h"
#include "conversation_projection/projection_fixture.h"
#include "journey_persistence/durable_write.h"
#include "main/app.h"
#include "projection_save/projection_save.h"
#include "support/json.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;

struct SaveWorld {
  testing::FakeDesktop desktop;
  std::unique_ptr<App> app;
  std::string error;

  SaveWorld() {
    bench::BenchHome made = bench::make_bench_home();
    error = made.error;
    if (error.empty()) app = std::make_unique<App>(desktop);
  }
};

SaveWorld& world() {
  static SaveWorld instance;
  return instance;
}

// Messages m<from>..m<to> as the page renders them (about 600 bytes each),
// and one reconciliation turn, its receipt committed, per two messages of
// m1..m<to>: the page keeps every turn, also of messages it no longer holds.
ordered_json conversation(int from, int to) {
  const RunAuthority a = testing::run_of_turn(1);
  ordered_json messages = ordered_json::array();
  ordered_json turns = ordered_json::array();
  const std::string body(480, 'w');
  for (int i = 2; i <= to; i += 2) turns.push_back(testing::turn_of(i / 2, testing::committed_receipt(i / 2)));
  for (int i = from; i <= to; ++i) {
    const std::string k = std::to_string(i);
    messages.push_back({{"id", "m" + k},
                        {"role", i % 2 == 0 ? "assistant" : "user"},
                        {"content", "Message " + k + ": " + body},
                        {"createdAt", "2026-01-02T03:04:05.678Z"},
                        {"status", "complete"}});
  }
  return testing::projection_of(a, messages, turns);
}

fs::path target(SaveWorld& w) {
  BoundHome home = w.app->bound_home();
  return *home.state_dir() / "dedicated-journey-conversations" / "journey-1" / "threads" / "thread-a" /
         "generation-1.json";
}

Status outbox_agrees(SolvanAppendOutboxState&, BoundHome&, const RunAuthority&, std::string_view, std::string_view) {
  return {};
}

// A save of thread-a's generation 1; with a receipt, as the page saves
// after the delivery frontier (the outbox taken to agree).
Status save_as(SaveWorld& w, const std::string& payload, const std::optional<RunAuthority>& receipt) {
  BoundHome home = w.app->bound_home();
  ManagedStates& states = w.app->states();
  ProjectionSaveRequest request{.journey_id = "journey-1",
                                .generation = 1,
                                .payload = payload,
                                .mode = std::nullopt,
                                .run_authority = std::nullopt,
                                .outbox_item_id = std::nullopt,
                                .outbox_conversation_id = std::nullopt};
  if (receipt) {
    request.mode = "generation_scoped_post_frontier";
    request.run_authority = *receipt;
    request.outbox_item_id = receipt->turn_id;
    request.outbox_conversation_id = receipt->solvan_conversation_id;
  }
  return save_dedicated_journey_conversation(
      {states.journey_projection_persistence, states.solvan_append_outbox, home, outbox_agrees}, request);
}

Status save(SaveWorld& w, const std::string& payload) { return save_as(w, payload, std::nullopt); }

// The stored m1..m<n>, and the payload a save of the given path sends:
// m1..m<n+1> (verbatim) or m<n/2+1>..m<n+1> (window merge).
std::string prepare(SaveWorld& w, int n, bool window) {
  auto must = [](const Status& saved) {
    if (saved) return;
    std::fprintf(stderr, "the save failed: %s\n", saved.error().c_str());
    std::abort();
  };
  fs::remove(target(w));
  must(save(w, conversation(1, n).dump(1)));
  std::string payload = conversation(window ? n / 2 + 1 : 1, n + 1).dump(1);
  must(save(w, payload));
  return payload;
}

// The payload of the case the state's arguments name (messages, window),
// over its stored projection; nothing when the world could not be made.
std::optional<std::string> prepared_case(benchmark::State& state) {
  SaveWorld& w = world();
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return std::nullopt;
  }
  return prepare(w, static_cast<int>(state.range(0)), state.range(1) == 1);
}

void BM_ProjectionSave(benchmark::State& state) {
  SaveWorld& w = world();
  const std::optional<std::string> prepared = prepared_case(state);
  if (!prepared) return;
  const std::string& payload = *prepared;
  for (auto _ : state) {
    if (Status saved = save(w, payload); !saved) return state.SkipWithError(saved.error().c_str());
  }
  state.counters["payload_MiB"] = static_cast<double>(payload.size()) / (1024.0 * 1024.0);
  state.counters["stored_MiB"] = static_cast<double>(fs::file_size(target(w))) / (1024.0 * 1024.0);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_ProjectionSave)
    ->ArgsProduct({{5000, 50000}, {0, 1}})
    ->ArgNames({"messages", "window"})
    ->Unit(benchmark::kMillisecond);

// The durable replacement of the stored file with the bytes the save writes.
void BM_ProjectionDurableWriteAlone(benchmark::State& state) {
  SaveWorld& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  const int n = static_cast<int>(state.range(0));
  (void)prepare(w, n, true);
  std::ifstream in(target(w), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  uint64_t sequence = 1u << 30;
  for (auto _ : state) {
    if (Status written = write_durable_projection_at(target(w), bytes, ++sequence); !written) {
      return state.SkipWithError(written.error().c_str());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ProjectionDurableWriteAlone)->Arg(5000)->Arg(50000)->ArgName("messages")->Unit(benchmark::kMillisecond);

// The strict parse (duplicate keys refused) of the verbatim payload.
void BM_ProjectionStrictParseAlone(benchmark::State& state) {
  const std::string payload = conversation(1, static_cast<int>(state.range(0)) + 1).dump(1);
  for (auto _ : state) {
    Result<ordered_json> parsed = parse_strict_json(payload);
    if (!parsed) return state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_ProjectionStrictParseAlone)->Arg(5000)->Arg(50000)->ArgName("messages")->Unit(benchmark::kMillisecond);

// The three saves of one send as the page makes them over a stored
// conversation of `entries` messages and half as many delivered turns: the
// turn admitted (the question and an empty answer appended, its receipt
// pending), the turn finished (the answer's text in), the receipt after the
// frontier (merged into the stored document, written compact). Each payload
// is the whole conversation as the page writes it (pretty); before each
// send the stored document is the one the send before it left.
struct SendCase {
  std::string previous;  // the send before's finished payload, still kept
  std::string before;    // stored when the send starts
  std::string admitted, finished, delivered;
  RunAuthority authority;
};

ordered_json send_conversation(int entries, int answer_chars, bool committed) {
  const int n = entries / 2 + 1;  // the send's turn
  const RunAuthority a = testing::run_of_turn(n);
  ordered_json messages = ordered_json::array();
  ordered_json turns = ordered_json::array();
  for (int i = 1; i < n; ++i) {
    const std::string k = std::to_string(i);
    turns.push_back(testing::turn_of(i, testing::committed_receipt(i), "2026-01-02T03:04:05.678Z"));
    for (const char* role : {"user", "assistant"}) {
      messages.push_back({{"id", std::string(role == std::string("user") ? "message-user-" : "message-assistant-") + k},
                          {"role", role},
                          {"content", "Answer " + k + ": the importer reads docs/plan.md and a paragraph follows."},
                          {"createdAt", "2026-01-02T03:04:05.678Z"},
                          {"status", "complete"}});
    }
  }
  turns.push_back(testing::turn_of(n, committed ? testing::committed_receipt(n) : testing::pending_receipt(),
                                   "2026-01-02T03:04:06.000Z"));
  messages.push_back({{"id", a.harness_user_message_id},
                      {"role", "user"},
                      {"content", "The question of this send"},
                      {"createdAt", "2026-01-02T03:04:06.000Z"},
                      {"status", "complete"}});
  messages.push_back({{"id", a.harness_assistant_message_id},
                      {"role", "assistant"},
                      {"content", std::string(static_cast<size_t>(answer_chars), 'a')},
                      {"createdAt", "2026-01-02T03:04:06.001Z"},
                      {"status", answer_chars == 0 ? "streaming" : "complete"}});
  ordered_json p = testing::projection_of(a, messages, turns);
  p["conversation"]["reconciliation"]["checkpoints"]["solvan"] = {
      {"conversationId", a.solvan_conversation_id},
      {"lastMessageId", committed ? a.harness_assistant_message_id : "message-assistant-" + std::to_string(n - 1)},
      {"messageCount", 2 * (n - 1)}};
  return p;
}

SendCase send_case(int entries) {
  SendCase c;
  c.authority = testing::run_of_turn(entries / 2 + 1);
  ordered_json before = send_conversation(entries, 0, false);
  auto& messages = before["conversation"]["messages"];
  messages.erase(messages.end() - 2, messages.end());
  before["conversation"]["reconciliation"]["turns"].erase(before["conversation"]["reconciliation"]["turns"].end() - 1);
  c.before = write_compact(sorted_keys(before));  // as the last receipt left it
  if (entries >= 2) c.previous = send_conversation(entries - 2, 400, false).dump(2);
  c.admitted = send_conversation(entries, 0, false).dump(2);
  c.finished = send_conversation(entries, 400, false).dump(2);
  c.delivered = send_conversation(entries, 400, true).dump(2);
  return c;
}

// The three saves of a send (range 0: stored entries), timed together; the
// stored document the send starts from is put back between sends, untimed,
// as the store wrote it, and the store keeps what it would keep after the
// send before (that stored document and the send before's last payload).
void BM_SendSaves(benchmark::State& state) {
  SaveWorld& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  const SendCase c = send_case(static_cast<int>(state.range(0)));
  auto must = [&](const Status& saved) {
    if (saved) return true;
    state.SkipWithError(saved.error().c_str());
    return false;
  };
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(target(w));
    forget_projection_documents();
    if (!c.previous.empty()) (void)parsed_projection(c.previous);
    const bool ready = must(save_as(w, c.before, std::nullopt));
    state.ResumeTiming();
    if (!ready) return;
    if (!must(save_as(w, c.admitted, std::nullopt)) || !must(save_as(w, c.finished, std::nullopt)) ||
        !must(save_as(w, c.delivered, c.authority))) {
      return;
    }
  }
  state.counters["payload_MiB"] = static_cast<double>(c.finished.size()) / (1024.0 * 1024.0);
  state.counters["stored_MiB"] = static_cast<double>(fs::file_size(target(w))) / (1024.0 * 1024.0);
}
BENCHMARK(BM_SendSaves)->Arg(0)->Arg(2000)->Arg(20000)->ArgName("entries")->Unit(benchmark::kMillisecond);

// The finished turn's payload read in pieces against the admitted turn's,
// kept (range 1 = 1), or strictly as a whole (range 1 = 0), at 20,000
// entries: what the piecewise reading saves of a save's parse.
void BM_SendPayloadReading(benchmark::State& state) {
  const SendCase c = send_case(static_cast<int>(state.range(0)));
  forget_projection_documents();
  if (state.range(1) == 1) (void)parsed_projection(c.admitted);
  for (auto _ : state) {
    Result<ordered_json> parsed =
        state.range(1) == 1 ? parse_projection_text(c.finished) : parse_strict_json(c.finished);
    if (!parsed) return state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(parsed);
  }
  forget_projection_documents();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.finished.size()));
}
BENCHMARK(BM_SendPayloadReading)
    ->ArgsProduct({{20000}, {0, 1}})
    ->ArgNames({"entries", "pieces"})
    ->Unit(benchmark::kMillisecond);

// One save in a fresh child, the payload already in memory: the memory the
// save adds above the child's resident set at its start, in MiB.
void BM_ProjectionSavePeakMemory(benchmark::State& state) {
  SaveWorld& w = world();
  const std::optional<std::string> prepared = prepared_case(state);
  if (!prepared) return;
  const std::string& payload = *prepared;
  for (auto _ : state) {
    const std::optional<uint64_t> measured = bench::added_in_child([&] { return save(w, payload).ok(); });
    if (!measured) return state.SkipWithError("child failed");
    const uint64_t added = *measured;
    state.counters["added_MiB"] = static_cast<double>(added) / 1024.0;
    state.counters["payload_MiB"] = static_cast<double>(payload.size()) / (1024.0 * 1024.0);
    state.counters["times_payload"] = static_cast<double>(added) * 1024.0 / static_cast<double>(payload.size());
  }
}
BENCHMARK(BM_ProjectionSavePeakMemory)
    ->ArgsProduct({{5000, 50000}, {0, 1}})
    ->ArgNames({"messages", "window"})
    ->Iterations(1);

}  // namespace
}  // namespace quillmar
