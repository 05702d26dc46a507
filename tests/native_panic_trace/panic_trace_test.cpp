/*
 * Checks the hook that writes a JSON line for a reported panic and then hands the panic to the
 * reporter it replaced. The fixture first sets a recording reporter and `install` puts the hook
 * over it, so a test sees both the lines in the file and the messages passed on. That order
 * matters: the hook passes panics to the reporter it finds when installed. Panics are raised
 * directly, from a caught exception or by a task that fails in a pool. Journey, run and turn ids
 * come from TURN_CONTEXT, which holds a separate value for each thread.
 */
#include "native_panic_trace/panic_trace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/text.h"
#include "native_panic_trace/turn_context.h"
#include "support/json.h"
#include "support/panic.h"
#include "support/task_pool.h"
#include "support/thread_name.h"

namespace quillmar::native_panic_trace {
namespace {

namespace fs = std::filesystem;
using testing::repeat;

// Fixed answer of the clock, so that whole lines can be compared as text.
constexpr const char* kAt = "2025-03-01T09:15:02.123Z";
constexpr const char* kNotText = "<panic payload was not a string>";
const std::string kJourney = "0123456789abcdefghijklmnopqrst";  // 30 characters

// Builds the file:line:column form that the `location` member has.
std::string location_text(const SourcePlace& where) {
  return std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" + std::to_string(where.column());
}

// Joins before it returns, so a body may capture locals by reference and its lines are in the file
// when the caller reads it. The thread starts without a name.
void on_new_thread(const std::function<void()>& body) { std::thread(body).join(); }

// Every test installs the trace over a reporter that records the messages it
// is given, and gets the process's reporter back at the end.
class PanicTraceTest : public ::testing::Test {
 protected:
  // mkdtemp writes the final name over the X's, hence the writable string. The folders between
  // `dir_` and the trace are deliberately not made here, as the hook has to create them.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quillmar-panic-trace-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    trace_ = dir_ / "app-data" / "quillmar" / "native-panics.jsonl";
    saved_ = set_panic_reporter([this](const PanicInfo& info) {
      // Panics can arrive from several threads at once.
      std::lock_guard<std::mutex> lock(mu_);
      reported_.push_back(info.message.value_or(kNotText));
    });
  }
  void TearDown() override {
    // The recorder refers to this fixture, so it has to be replaced before the fixture goes away.
    set_panic_reporter(saved_);
    fs::remove_all(dir_);
  }

  // Reads `trace_` at the time of the call, so a test that wants another path must assign it
  // first.
  void install(PanicTraceClock clock = [] { return std::string(kAt); }) {
    install_panic_trace_hook(trace_, std::move(clock));
  }

  // The file's lines without their line feeds; the file must end with one.
  std::vector<std::string> raw_lines() const {
    // A missing file reads as empty text and gives no lines, so a test can also call this before
    // the first panic.
    std::ifstream in(trace_, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    std::string text = all.str();
    std::vector<std::string> lines;
    if (text.empty()) return lines;
    // std::getline yields the same two lines for "a\nb" and "a\nb\n", so a missing final line feed
    // has to be caught here.
    EXPECT_EQ(text.back(), '\n');
    std::stringstream split(text);
    for (std::string line; std::getline(split, line);) lines.push_back(line);
    return lines;
  }

  // A line that does not parse fails the test and is left out, so the entries after it move up by
  // one.
  std::vector<ordered_json> lines() const {
    std::vector<ordered_json> out;
    for (const std::string& line : raw_lines()) {
      auto parsed = parse_strict_json(line);
      EXPECT_TRUE(parsed.ok()) << line;
      if (parsed.ok()) out.push_back(*parsed);
    }
    return out;
  }

  // Returns a copy made under the lock, which the caller can then read freely.
  std::vector<std::string> reported() {
    std::lock_guard<std::mutex> lock(mu_);
    return reported_;
  }

  fs::path dir_;
  fs::path trace_;
  PanicReporter saved_;
  std::mutex mu_;
  std::vector<std::string> reported_;
};

TEST_F(PanicTraceTest, PiWorkerLineCarriesItsFullNameAndTurnUntilCleared) {
  install();
  // 12 + 30 = 42 characters. Linux keeps just 15 characters of a thread name, so the full name in
  // the trace cannot have been read back from the kernel.
  const std::string name = "quillmar-pi-" + kJourney;
  SourcePlace during, after;
  on_new_thread([&] {
    set_thread_name(name);
    TURN_CONTEXT.set({kJourney, "run-7", "turn-3"});
    try {
      throw std::runtime_error("boom \"quoted\"");
    } catch (...) {
      // The place is taken here and passed on, so the test knows the exact line and column to
      // expect.
      during = SourcePlace::current();
      report_current_exception({}, during);
    }
    // Another thread's slot is its own.
    on_new_thread([] { report_panic("other thread"); });
    // From here on the thread keeps its name but has no turn, which the third line has to show.
    TURN_CONTEXT.clear();
    try {
      throw std::runtime_error("after the turn");
    } catch (...) {
      after = SourcePlace::current();
      report_current_exception({}, after);
    }
  });

  auto text = raw_lines();
  ASSERT_EQ(text.size(), 3u);
  // Compared as text to fix the order of the members, which is alphabetical, and the escaping of
  // the quotation marks.
  EXPECT_EQ(text[0], std::string("{\"at\":\"") + kAt + "\",\"journeyId\":\"" + kJourney + "\",\"location\":\"" +
                         location_text(during) +
                         "\",\"payload\":\"boom \\\"quoted\\\"\",\"runId\":\"run-7\",\"schemaVersion\":1,"
                         "\"thread\":\"" +
                         name + "\",\"truncated\":false,\"turnId\":\"turn-3\"}");
  // The ending `Id"` is shared by the three id members, so one search rules them all out. The
  // outer thread's turn was still set when this line was written.
  EXPECT_EQ(text[1].find("Id\""), std::string::npos) << text[1];
  EXPECT_EQ(text[2], std::string("{\"at\":\"") + kAt + "\",\"location\":\"" + location_text(after) +
                         "\",\"payload\":\"after the turn\",\"schemaVersion\":1,\"thread\":\"" + name +
                         "\",\"truncated\":false}");
  EXPECT_EQ(reported(), (std::vector<std::string>{"boom \"quoted\"", "other thread", "after the turn"}));
}

// The exception leaves the task through the scope, which is destroyed before the pool can catch
// anything. The ids must still be in the line, so they have to outlast that unwinding.
TEST_F(PanicTraceTest, TaskEscapingATurnScopeIsReportedWithItsTurn) {
  install();
  {
    TaskPool pool("quillmar-pi-" + kJourney, 1, 1);
    pool.post([] {
      TurnContextScope turn({"j1", "r1", "t1"});
      throw std::runtime_error("turn failed");
    });
    // Here the scope ends normally, so its ids are gone by the time of the report. Those of the
    // failed task before it must not reappear either.
    pool.post([] {
      { TurnContextScope turn({"j2", "r2", "t2"}); }
      report_panic("after a turn that ended normally");
    });
  }  // runs both, then joins

  auto found = lines();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0]["payload"], "turn failed");
  EXPECT_EQ(found[0]["thread"], "quillmar-pi-" + kJourney + "-1");
  EXPECT_EQ(found[0]["journeyId"], "j1");
  EXPECT_EQ(found[0]["runId"], "r1");
  EXPECT_EQ(found[0]["turnId"], "t1");
  EXPECT_EQ(found[1]["payload"], "after a turn that ended normally");
  for (const char* key : {"journeyId", "runId", "turnId"}) EXPECT_FALSE(found[1].contains(key)) << key;
}

TEST_F(PanicTraceTest, ThreadMemberNamesTheThreadWhenItHasAName) {
  // On Linux the main thread is the one whose thread id equals the process id. The first row
  // depends on it.
  ASSERT_EQ(::gettid(), ::getpid()) << "tests run on the main thread";
  struct Case {
    const char* what;
    std::function<void(const std::function<void()>&)> run;
    // Empty means that the member must be missing, not that it holds an empty text.
    std::optional<std::string> thread;
  };
  const std::vector<Case> cases = {
      {"main thread", [](const auto& body) { body(); }, "main"},
      {"unnamed thread", on_new_thread, std::nullopt},
      {"named thread",
       [](const auto& body) {
         on_new_thread([&] {
           set_thread_name("io");
           body();
         });
       },
       "io"},
  };
  install();
  for (const Case& c : cases) {
    c.run([&] { report_panic(c.what); });
    auto found = lines();
    ASSERT_FALSE(found.empty());
    // The file grows from case to case, so the newest line is the last.
    const ordered_json& line = found.back();
    EXPECT_EQ(line["payload"], c.what);
    if (c.thread) {
      // `value` supplies a default, so a missing member becomes an ordinary mismatch. Indexing a
      // constant JSON object with a missing key is not allowed.
      EXPECT_EQ(line.value("thread", "<absent>"), *c.thread) << c.what;
    } else {
      EXPECT_FALSE(line.contains("thread")) << c.what;
    }
  }
}

// The limit counts characters, not bytes: 2048 letters of two bytes each stay whole although they
// take 4096 bytes.
TEST_F(PanicTraceTest, PayloadIsCutAt2048Characters) {
  struct Case {
    const char* what;
    std::string message;
    std::string payload;
    bool truncated;
  };
  // The fifth row has 2047 + 3 characters, so just the "x" still fits as the 2048th. An emoji in
  // that position is kept whole, and one position later it is dropped whole.
  const std::vector<Case> cases = {
      {"2048 two-byte characters", repeat("é", 2048), repeat("é", 2048), false},
      {"2049 two-byte characters", repeat("é", 2049), repeat("é", 2048), true},
      {"2048th character four bytes", repeat("a", 2047) + "😀", repeat("a", 2047) + "😀", false},
      {"2049th character four bytes", repeat("a", 2048) + "😀", repeat("a", 2048), true},
      {"three-byte characters beyond", repeat("中", 2047) + "xyz", repeat("中", 2047) + "x", true},
      {"2048 ASCII", repeat("a", 2048), repeat("a", 2048), false},
      {"empty", "", "", false},
  };
  install();
  for (const Case& c : cases) {
    report_panic(c.message);
    auto found = lines();
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.back()["payload"].get<std::string>(), c.payload) << c.what;
    EXPECT_EQ(found.back()["truncated"], c.truncated) << c.what;
  }
  ASSERT_EQ(reported().size(), cases.size());
  // The second case has 2049 characters. The trace cuts it to 2048, but the reporter must receive
  // the last one as well.
  EXPECT_EQ(reported()[1], cases[1].message) << "the replaced reporter gets the whole message";
}

// Covers the two ways to have no text: a report without a message and a thrown value that carries
// none. The "command x" passed with the second does not take the place of the payload.
TEST_F(PanicTraceTest, PayloadThatIsNotTextIsNamedSo) {
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"report without a message", [] { report_panic(std::nullopt); }},
      {"exception that is not std::exception",
       [] {
         try {
           throw 42;
         } catch (...) {
           report_current_exception("command x");
         }
       }},
  };
  install();
  for (const auto& [what, run] : cases) {
    on_new_thread(run);
    auto found = lines();
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.back()["payload"], kNotText) << what;
    EXPECT_EQ(found.back()["truncated"], false) << what;
  }
}

// Removing the folders between two panics shows that the hook does not rely on what it created
// earlier. With a file kept open, the second line would land in the deleted file and nothing could
// be read back.
TEST_F(PanicTraceTest, MissingFoldersAreCreatedAtEachPanic) {
  install();
  report_panic("first");
  ASSERT_EQ(lines().size(), 1u);
  fs::remove_all(dir_ / "app-data");
  report_panic("second");
  auto found = lines();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["payload"], "second");
}

TEST_F(PanicTraceTest, AppendsToWhatTheFileHoldsAndCreatesItUnderTheUmask) {
  install();
  // The expected mode follows from 0666 without the bits in 002, which is 0664. The mask belongs
  // to the whole process, so it is put back right after the panic.
  mode_t old_mask = ::umask(002);
  report_panic("creates");
  ::umask(old_mask);
  struct stat st;
  ASSERT_EQ(::stat(trace_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0664u);

  // Not JSON, so the test reads raw lines. It must survive between the two panics, which rules out
  // truncating or rewriting the file.
  std::ofstream(trace_, std::ios::app) << "kept\n";
  report_panic("appends");
  auto text = raw_lines();
  ASSERT_EQ(text.size(), 3u);
  EXPECT_NE(text[0].find("creates"), std::string::npos);
  EXPECT_EQ(text[1], "kept");
  EXPECT_NE(text[2].find("appends"), std::string::npos);
}

// The reporter counts the lines at the moment it is called. It sees 1 and then 2, so the line of
// the current panic is already complete; the reverse order would give 0 and 1.
TEST_F(PanicTraceTest, ReplacedReporterRunsAfterTheLineIsWritten) {
  std::vector<size_t> lines_seen;
  set_panic_reporter([&](const PanicInfo&) { lines_seen.push_back(raw_lines().size()); });
  install();
  report_panic("one");
  report_panic("two");
  EXPECT_EQ(lines_seen, (std::vector<size_t>{1, 2}));
}

// The parent is a regular file, the trace path is itself a folder, or the clock throws. None of
// these may keep the panic from the replaced reporter.
TEST_F(PanicTraceTest, ReplacedReporterRunsWhenNoLineCanBeWritten) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& dir)> prepare;
    std::string trace;
    PanicTraceClock clock;
  };
  auto fixed = [] { return std::string(kAt); };
  const std::vector<Case> cases = {
      {"folder is a file", [](const fs::path& d) { std::ofstream(d / "file") << "x"; }, "file/native-panics.jsonl",
       fixed},
      {"trace is a folder", [](const fs::path& d) { fs::create_directories(d / "folder"); }, "folder", fixed},
      {"clock throws", [](const fs::path&) {}, "native-panics.jsonl",
       []() -> std::string { throw std::runtime_error("no clock"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Put back at the end of the round. Otherwise the next install would wrap this round's hook,
    // and the failures would pile up on each other.
    PanicReporter outer = panic_reporter();
    fs::path case_dir = dir_ / c.what;
    fs::create_directories(case_dir);
    c.prepare(case_dir);
    trace_ = case_dir / c.trace;
    install(c.clock);
    reported_.clear();
    report_panic(c.what);
    EXPECT_EQ(reported(), std::vector<std::string>{c.what});
    // The file may be missing or exist, but it must not hold part of a line.
    if (fs::is_regular_file(trace_)) {
      EXPECT_TRUE(raw_lines().empty());
    }
    set_panic_reporter(outer);
  }
}

// 8 threads with 100 panics each give 800 lines. The payload of 1500 characters is long enough to
// make torn writes likely to show and stays below the cut at 2048.
TEST_F(PanicTraceTest, ConcurrentPanicsLeaveWholeLines) {
  constexpr int kThreads = 8, kPanics = 100;
  install();
  // Holds the threads until all eight have arrived, so that their panics overlap.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      set_thread_name("panicker-" + std::to_string(t));
      start.arrive_and_wait();
      // Each thread repeats its own letter, thread 2 for example "c", so mixed lines can be
      // recognised.
      for (int i = 0; i < kPanics; ++i) report_panic(std::string(1500, static_cast<char>('a' + t)));
    });
  }
  for (auto& thread : threads) thread.join();

  std::map<std::string, int> per_thread;
  auto found = lines();
  ASSERT_EQ(found.size(), size_t{kThreads * kPanics});
  for (const ordered_json& line : found) {
    std::string thread = line["thread"];
    // "panicker-2" gives 2, from which the expected letter follows. A payload that reached a line
    // with another thread's name would not match.
    int t = std::stoi(thread.substr(thread.find('-') + 1));
    EXPECT_EQ(line["payload"], std::string(1500, static_cast<char>('a' + t)));
    ++per_thread[thread];
  }
  ASSERT_EQ(per_thread.size(), size_t{kThreads});
  // With 800 lines in total and 100 for each name, none was lost and none written twice.
  for (const auto& [thread, count] : per_thread) EXPECT_EQ(count, kPanics) << thread;
  EXPECT_EQ(reported().size(), size_t{kThreads * kPanics});
}

}  // namespace
}  // namespace quillmar::native_panic_trace
