/*
 * Checks how the text table Pi prints for `--list-models` becomes catalog entries, and how the
 * host runs Pi to get it. The plain tests feed strings to the count and table parsers and compare
 * entries or exact refusal sentences. The fixture tests bind a home, install a scripted Pi and
 * list its models; a listing takes two runs, a full one and a restricted one that decides the
 * available mark. The script appends a record of each run to a file in the home, so tests can
 * count runs and inspect their arguments and environment. The kept catalog is state shared by the
 * whole process, so the test that uses it clears it before and after.
 */
#include "pi_model_catalog/model_catalog.h"

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/fake_desktop.h"
#include "common/scoped_env.h"
#include "common/waiting.h"
#include "main/app.h"
#include "main/dispatcher.h"
#include "pi_toolchain/fake_pi.h"
#include "runtime_channel/runtime_fixture.h"
#include "solvan_home/home_binding.h"
#include "support/json.h"

namespace quillmar {
namespace {

// The catalog as a new call sees the binding.
Result<std::vector<PiModelCatalogEntry>> models(const testing::RuntimeFixture& f, const HostRuntimeLookup& runtime,
                                                std::chrono::milliseconds limit = kPiModelCatalogTimeLimit) {
  // The binding is looked up anew on each call, so a test that binds or installs between two calls
  // sees the later state.
  BoundHome home = f.bound();
  return list_pi_models(home, runtime, limit);
}

namespace fs = std::filesystem;
using testing::put_file;
using testing::ScopedEnv;
using Entries = std::vector<PiModelCatalogEntry>;

// Refusals are compared as whole sentences, so a change of wording in the catalog code has to be
// made here too.
const std::string kCountInvalid = "Pi model catalog count is invalid.";
const std::string kRowInvalid = "Pi model catalog row is invalid.";
const std::string kCapabilityInvalid = "Pi model catalog capability is invalid.";
const std::string kHeaderInvalid = "Pi model catalog header is invalid.";
const std::string kInspectionFailed = "Pi local model catalog inspection failed.";

// Entries count as available unless a test says otherwise, since a parsed table alone marks its
// rows that way; only the comparison with the restricted run clears the mark.
PiModelCatalogEntry entry(std::string provider, std::string model, uint64_t context, uint64_t output, bool thinking,
                          bool images, bool available = true) {
  return {std::move(provider), std::move(model), context, output, thinking, images, available};
}

// Folds success and failure into one string, so a single comparison covers both and a mismatch
// prints the entries or the error. An empty list gives "(empty)", which keeps it apart from a list
// with rows.
std::string describe(const Result<Entries>& r) {
  if (!r) return r.error();
  std::string text;
  for (const PiModelCatalogEntry& e : *r) text += catalog_entry_json(e).dump() + "\n";
  return text.empty() ? "(empty)" : text;
}

TEST(ModelCatalogCounts, CompactCountsAsATable) {
  struct Case {
    const char* field;
    std::optional<uint64_t> count;  // nullopt: refused
  };
  // The suffix multiplies by 1000 or 1000000, so "16.4K" is 16400, and only capital K and M count.
  // Size is handled unevenly on purpose of the table: 1e30 is finite and is held at UINT64_MAX,
  // while 1e400 overflows a double and is refused; 1e-400 underflows to 0 and is accepted.
  // 18446744073709549568 is 2^64 - 2048, the largest double below 2^64, and must come through
  // exactly. Negative zero passes, but -0.5 is refused rather than becoming 0.
  const Case cases[] = {
      {"200K", 200000},
      {"1M", 1000000},
      {"1.5K", 1500},
      {"16.4K", 16400},
      {"2.5M", 2500000},
      {"128000", 128000},
      {"0.5", 0},
      {"1e3", 1000},
      {"1E3", 1000},
      {"-0", 0},
      {"+5", 5},
      {".5K", 500},
      {"5.", 5},
      {"1e-400", 0},
      {"1e30", UINT64_MAX},
      {"18446744073709551615", UINT64_MAX},  // rounds to 2^64 as a double
      {"18446744073709549568", 18446744073709549568ull},
      {"200k", std::nullopt},
      {"K", std::nullopt},
      {"M", std::nullopt},
      {"-1", std::nullopt},
      {"-0.5", std::nullopt},
      {"inf", std::nullopt},
      {"NaN", std::nullopt},
      {"1e400", std::nullopt},
      {"1,000", std::nullopt},
      {"1_000", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"1e", std::nullopt},
      {"e3", std::nullopt},
      {"0x10", std::nullopt},
      {"1.5.2", std::nullopt},
      {"1KK", std::nullopt},
      {"1K5", std::nullopt},
      {"1G", std::nullopt},
  };
  for (const Case& c : cases) {
    Result<uint64_t> count = parse_compact_count(c.field);
    if (c.count) {
      // Stops the test here on a refusal, because the next line reads the value.
      ASSERT_TRUE(count.ok()) << c.field;
      EXPECT_EQ(*count, *c.count) << c.field;
    } else {
      EXPECT_EQ(count.ok() ? "accepted" : count.error(), kCountInvalid) << c.field;
    }
  }
}

// What Pi 1.6.0 printed for a models.json with one custom provider.
const std::string kPiTable =
    "provider  model     context  max-out  thinking  images\n"
    "fakeprov  big       1M       128K     no        no    \n"
    "fakeprov  org/tiny  1.5K     512      no        no    \n"
    "fakeprov  small-1   200K     16.4K    yes       yes   \n";

// Same order as the rows of kPiTable. The values come from the rounded text, so 128K is 128000 and
// 16.4K is 16400, whatever exact number the models.json held.
const Entries kPiEntries = {
    entry("fakeprov", "big", 1000000, 128000, false, false),
    entry("fakeprov", "org/tiny", 1500, 512, false, false),
    entry("fakeprov", "small-1", 200000, 16400, true, true),
};

TEST(ModelCatalogTable, ReadingPisOutput) {
  const std::string header = "provider model context max-out thinking images\n";
  struct Case {
    const char* name;
    std::string output;
    // Either the entries the table must give or the sentence it must be refused with.
    std::variant<Entries, std::string> expected;
  };
  // One byte over the limit of 160 for a provider or model name; substr(1) below drops one byte to
  // land exactly on the limit.
  const std::string long_text(161, 'x');
  // The first line must be the header, and it needs the words provider, model and thinking in
  // lower case; their order and the other columns don't matter, because rows are read by position.
  // Within a row the checks go from shape and names to counts to capabilities, and the first
  // faulty row decides the error. Some literals are split after a hex escape because the escape
  // would otherwise swallow a following digit: "\x80" directly before "2" would be read as one
  // longer escape.
  const std::vector<Case> cases = {
      {"Pi's table", kPiTable, kPiEntries},
      {"no models", "No models available.", Entries{}},
      {"no models after blank lines and more text",
       "\n \n  No models available. Use /login to log into a provider.\n  docs/models.md\n", Entries{}},
      {"no models after a Unicode space", "\xe3\x80\x80No models available.\n", Entries{}},
      {"empty output", "", std::string("Pi model catalog is empty.")},
      {"one line feed", "\n", kHeaderInvalid},
      {"blank line before the header", "\n" + kPiTable, kHeaderInvalid},
      {"header without thinking", "provider model context\nfakeprov m 1K 1K no no\n", kHeaderInvalid},
      {"header in capitals", "Provider Model Thinking\n", kHeaderInvalid},
      {"header only", header, Entries{}},
      {"header in another order, fields by position",
       "images thinking max-out context model provider\nfakeprov m 2K 1K yes no\n",
       Entries{entry("fakeprov", "m", 2000, 1000, true, false)}},
      {"carriage returns", "provider model thinking\r\nfakeprov m 1K 2K no yes\r\n",
       Entries{entry("fakeprov", "m", 1000, 2000, false, true)}},
      {"last line without a line feed", "provider model thinking\nfakeprov m 1K 2K no yes",
       Entries{entry("fakeprov", "m", 1000, 2000, false, true)}},
      {"blank and white-space lines skipped", header + "\n   \na m 1 2 no no\n\t\xc2\xa0\r\n\nb n 3 4 yes yes\n\n  \n",
       Entries{entry("a", "m", 1, 2, false, false), entry("b", "n", 3, 4, true, true)}},
      {"Unicode spaces separate fields",
       header + "a\tm\xc2\xa0"
                "1\xe3\x80\x80"
                "2 no no\n",
       Entries{entry("a", "m", 1, 2, false, false)}},
      {"a model printed twice stays twice", header + "a m 1 1 no no\na m 1 1 no no\n",
       Entries{entry("a", "m", 1, 1, false, false), entry("a", "m", 1, 1, false, false)}},
      {"five fields", header + "a m 1 1 no\n", kRowInvalid},
      {"seven fields", header + "a m 1 1 no no extra\n", kRowInvalid},
      {"provider with a slash", header + "a/b m 1 1 no no\n", kRowInvalid},
      {"model with a slash", header + "a org/name 1 1 no no\n", Entries{entry("a", "org/name", 1, 1, false, false)}},
      {"provider of 161 bytes", header + long_text + " m 1 1 no no\n", kRowInvalid},
      {"model of 161 bytes", header + "a " + long_text + " 1 1 no no\n", kRowInvalid},
      {"provider of 160 bytes", header + long_text.substr(1) + " m 1 1 no no\n",
       Entries{entry(long_text.substr(1), "m", 1, 1, false, false)}},
      {"non-ASCII provider", header + "caf\xc3\xa9 m 1 1 no no\n", kRowInvalid},
      {"non-ASCII model", header + "a m\xc3\xa9 1 1 no no\n", kRowInvalid},
      {"provider ~local", header + "~local m 1 1 no no\n", Entries{entry("~local", "m", 1, 1, false, false)}},
      {"bad context window", header + "a m 200k 1 no no\n", kCountInvalid},
      {"bad maximum output", header + "a m 1 1_000 no no\n", kCountInvalid},
      {"thinking Yes", header + "a m 1 1 Yes no\n", kCapabilityInvalid},
      {"images true", header + "a m 1 1 no true\n", kCapabilityInvalid},
      {"images 1", header + "a m 1 1 no 1\n", kCapabilityInvalid},
      {"row fault before count fault", header + "a/b m x 1 no no\n", kRowInvalid},
      {"count fault before capability fault", header + "a m 1 x maybe no\n", kCountInvalid},
      {"first faulty row decides", header + "a m 1 1 no no\na m 1 1 yes maybe\na/b m 1 1 no no\n", kCapabilityInvalid},
      {"invalid UTF-8", header + "a m 1 1 no no \xff\n", std::string("Pi local model catalog returned invalid text.")},
  };
  for (const Case& c : cases) {
    Result<Entries> read = parse_pi_model_table(c.output);
    // The alternative held by the variant chooses the check; both go through describe, so an
    // unexpected success shows its entries and an unexpected refusal shows its sentence.
    if (const Entries* want = std::get_if<Entries>(&c.expected)) {
      EXPECT_EQ(describe(read), describe(*want)) << c.name;
    } else {
      EXPECT_EQ(describe(read), std::get<std::string>(c.expected)) << c.name;
    }
  }
}

TEST(ModelCatalogTable, RowLimit) {
  std::string table = "provider model thinking\n";
  // Each row is followed by an empty line, giving 10000 lines but 5000 rows: blank lines must not
  // count towards the limit.
  for (int n = 0; n < 5000; ++n) table += "p m-" + std::to_string(n) + " 1K 1K no no\n\n";
  Result<Entries> read = parse_pi_model_table(table);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->size(), 5000u);
  EXPECT_EQ(read->back().model, "m-4999");
  // One more row makes 5001, and the whole table is refused rather than cut off at 5000.
  Result<Entries> over = parse_pi_model_table(table + "p late 1K 1K no no\n");
  EXPECT_EQ(over.ok() ? "accepted" : over.error(), "Pi model catalog exceeds the row limit.");
}

TEST(ModelCatalogTable, EntriesAreWrittenWithTheirKeysInOrder) {
  // Comparing the dumped text instead of the JSON value makes the order of the keys part of the
  // check.
  EXPECT_EQ(catalog_entry_json(entry("fakeprov", "small-1", 200000, 16400, true, false, false)).dump(),
            R"({"provider":"fakeprov","model":"small-1","contextWindow":200000,"maxOutput":16400,)"
            R"("thinking":true,"images":false,"available":false})");
}

// A failure to start gives the system's reason behind a fixed prefix, unlike a Pi that starts and
// then fails, which gives only kInspectionFailed.
TEST(ModelCatalogRunTest, AProgramThatCannotStartIsReported) {
  SpawnOptions command;
  command.argv = {"/nonexistent/quillmar-pi"};
  Result<Entries> r = run_pi_model_catalog(command);
  EXPECT_EQ(describe(r), "Could not inspect the local Pi model catalog: No such file or directory");
}

// A bound home and the application's Pi installed as the fake Pi, run by
// the host runtime's "node" (a wrapper around the Node.js on PATH).
class ModelCatalogRun : public ::testing::Test {
 protected:
  // Installation comes after binding, and the script is written over dist/cli.js last so that it
  // is what the installed package runs. A skip in SetUp also skips the test body.
  void SetUp() override {
    std::optional<fs::path> node = testing::find_node();
    if (!node) GTEST_SKIP() << "no node on PATH to run the fake Pi";
    // The exec replaces the shell with Node.js, so the process the host started is the one that
    // runs the script, with no shell left between them. "$@" hands over the arguments unchanged,
    // and the single quotes keep a path with spaces in one piece.
    put_file(f.host / "node" / "bin" / "node", "#!/bin/sh\nexec '" + node->string() + "' \"$@\"\n", 0755);
    f.bind();
    f.install_pi();
    put_file(f.package_folder() / "dist" / "cli.js", testing::kFakePiScript, 0755);
  }

  fs::path agent() const { return f.home / ".pi" / "agent"; }
  void models_json(const ordered_json& providers) const {
    put_file(agent() / "models.json", ordered_json{{"providers", providers}}.dump(2));
  }
  // The file holds JSON naming a provider and its models, even where a test gives it a .ts name;
  // the scripted Pi takes the models from that.
  static void extension(const fs::path& file, const std::string& provider, const ordered_json& models) {
    put_file(file, ordered_json{{"provider", provider}, {"models", models}}.dump());
  }
  // The models.json of the probe that gave kPiTable.
  void probe_models() const {
    // Listed as small-1, org/tiny, big, while the table prints big first, so the output order is
    // Pi's and not the file's. The 16384 here is printed as 16.4K. Models without "reasoning" or
    // "input" come out as no and no.
    models_json({{"fakeprov",
                  {{"baseUrl", "http://127.0.0.1:9/v1"},
                   {"api", "openai-completions"},
                   {"apiKey", "test-key"},
                   {"models",
                    {{{"id", "small-1"},
                      {"contextWindow", 200000},
                      {"maxTokens", 16384},
                      {"reasoning", true},
                      {"input", {"text", "image"}}},
                     {{"id", "org/tiny"}, {"contextWindow", 1500}, {"maxTokens", 512}},
                     {{"id", "big"}, {"contextWindow", 1000000}, {"maxTokens", 128000}}}}}}});
  }
  // One record per Pi run, in order.
  std::vector<ordered_json> runs() const {
    // Before the first run the file doesn't exist; the stream then fails to open, the loop reads
    // nothing and the count is 0.
    std::vector<ordered_json> out;
    std::ifstream in(f.home / "pi-runs.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(ordered_json::parse(line));
    return out;
  }
  static std::vector<std::string> args_of(const ordered_json& run) {
    return run.at("args").get<std::vector<std::string>>();
  }

  testing::RuntimeFixture f;
};

// Three sources tell the two runs apart: a model in both is available, one only in the first is
// listed as unavailable, and one only in the second is left out.
TEST_F(ModelCatalogRun, ListsTheHomesModelsAndMarksWhatTheAppsRunsCanUse) {
  probe_models();
  // Loaded by Pi alone and by the application's runs.
  const fs::path gateway = agent() / "extensions" / "gateway.ts";
  // 4096 is printed as 4.1K, so the catalog is expected to hold 4100.
  extension(gateway, "gateway", {{{"id", "gw-1"}, {"contextWindow", 32000}, {"maxTokens", 4096}}});
  // Found by Pi alone in its working folder: not available.
  extension(f.solvan / ".pi" / "extensions" / "local.ts", "local",
            {{{"id", "loc-1"}, {"contextWindow", 8000}, {"maxTokens", 2000}, {"reasoning", true}}});
  // Loaded only by the application's runs: not listed.
  f.install_anthropic();
  extension(f.provider_folder() / kAnthropicEntry, "app-bridge", {{{"id", "bridge-1"}}});

  // Both variables are set to values a run must not see: the correlation has to be removed and
  // PI_OFFLINE turned from 0 into 1, as the records below confirm.
  ScopedEnv correlation("QUILLMAR_TURN_CORRELATION_V1", "turn-7");
  ScopedEnv offline("PI_OFFLINE", "0");
  Result<Entries> catalog = models(f, f.lookup);
  Entries expected = kPiEntries;
  expected.push_back(entry("gateway", "gw-1", 32000, 4100, false, false));
  // The last argument is the available mark: loc-1 is missing from the restricted run, which is
  // started with --no-extensions. Nothing is expected for app-bridge.
  expected.push_back(entry("local", "loc-1", 8000, 2000, true, false, false));
  EXPECT_EQ(describe(catalog), describe(expected));

  const std::vector<ordered_json> recorded = runs();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(args_of(recorded[0]), std::vector<std::string>{"--list-models"});
  // The restricted run switches off Pi's own discovery and names its extensions one by one, the
  // application's entry before the gateway. The paths are compared in canonical form, since a
  // temporary folder may be reached through a symbolic link.
  EXPECT_EQ(args_of(recorded[1]),
            (std::vector<std::string>{"--list-models", "--no-extensions", "--extension",
                                      fs::canonical(f.provider_folder() / kAnthropicEntry).string(), "--extension",
                                      fs::canonical(gateway).string()}));
  for (const ordered_json& run : recorded) {
    EXPECT_EQ(run.at("offline"), "1");
    EXPECT_TRUE(run.at("correlation").is_null());
    EXPECT_EQ(run.at("cwd"), fs::canonical(f.solvan).string());
  }
}

TEST_F(ModelCatalogRun, PisOwnTableIsReadAsPiPrintsIt) {
  probe_models();
  // The command is built once and started twice, first by hand to see the raw text and then
  // through the catalog code, so both look at the same run settings.
  Result<SpawnOptions> command = pi_model_catalog_command(*f.profile(f.lookup));
  ASSERT_TRUE(command.ok()) << command.error();
  Result<ChildProcess> child = spawn(*command);
  ASSERT_TRUE(child.ok()) << child.error();
  std::string printed;
  LineReader reader(child->stdout_fd());
  // Output is read to its end before wait is called; a child blocked on a full pipe would
  // otherwise never exit. An empty optional marks the end of the output, and the line feed the
  // reader removed is put back so the text can match byte for byte.
  while (Result<std::optional<std::string>> line = reader.next()) {
    if (!*line) break;
    printed += **line + "\n";
  }
  EXPECT_TRUE(child->wait().success());
  EXPECT_EQ(printed, kPiTable) << "the fake no longer prints what Pi printed";
  EXPECT_EQ(describe(run_pi_model_catalog(*command)), describe(kPiEntries));
}

// If the host left standard error in a pipe nobody reads, the child would block on a write once
// the pipe was full and the listing would run into its time limit. The normal catalog has to come
// back instead.
TEST_F(ModelCatalogRun, AFullStandardErrorDoesNotStallTheRun) {
  probe_models();
  ScopedEnv mode("QUILLMAR_FAKE_PI_MODE", "stderr-flood");
  EXPECT_EQ(describe(models(f, f.lookup)), describe(kPiEntries));
}

TEST_F(ModelCatalogRun, AHungPiIsKilledWithItsGroupAtTheBound) {
  probe_models();
  ScopedEnv mode("QUILLMAR_FAKE_PI_MODE", "hang");
  // A short bound keeps the test quick; the same number appears in the expected sentence.
  Result<Entries> r = models(f, f.lookup, std::chrono::seconds(2));
  EXPECT_EQ(describe(r), "Could not inspect the local Pi model catalog: Pi did not finish within 2 seconds");
  EXPECT_EQ(runs().size(), 1u) << "the second run starts only after the first";

  // The grandchild that held the pipes is gone too (or only awaits its reaper).
  std::optional<std::string> pid = testing::read_file(f.home / "grandchild.pid");
  // The bound may strike before the script has written the pid, and then there is no grandchild to
  // look for.
  if (!pid) GTEST_SKIP() << "the fake Pi was killed before it started its grandchild";
  // A missing stat file means the process is gone. The state letter follows the last ")", searched
  // from the end because the command name in parentheses may itself hold one: in "12 (node) S 1"
  // the letter sits two places after it. Z is a dead process awaiting its reaper and counts as
  // gone.
  auto alive = [&] {
    std::optional<std::string> stat = testing::read_file("/proc/" + *pid + "/stat");
    if (!stat) return false;
    size_t paren = stat->rfind(')');
    return paren == std::string::npos || stat->substr(paren + 2, 1) != "Z";
  };
  // Polled, because the kill takes effect some time after the call has returned.
  EXPECT_TRUE(testing::eventually([&] { return !alive(); })) << "grandchild " << *pid << " survived";
}

// The exit status outweighs output that parses, and a failed first run ends the listing before the
// second starts.
TEST_F(ModelCatalogRun, APiThatFailsAfterAValidTableFails) {
  probe_models();
  ScopedEnv mode("QUILLMAR_FAKE_PI_MODE", "fail");
  EXPECT_EQ(describe(models(f, f.lookup)), kInspectionFailed);
  EXPECT_EQ(runs().size(), 1u);
}

// With no models the second run can't change the result, yet it must still happen, so that its
// failure is reported rather than hidden behind an empty list. The count goes from 2 to 4 because
// the second listing also makes both runs.
TEST_F(ModelCatalogRun, AnEmptyFirstTableStillNeedsTheSecondRun) {
  Result<Entries> empty = models(f, f.lookup);
  EXPECT_EQ(describe(empty), "(empty)");
  EXPECT_EQ(runs().size(), 2u);

  ScopedEnv mode("QUILLMAR_FAKE_PI_MODE", "restricted-fails");
  EXPECT_EQ(describe(models(f, f.lookup)), kInspectionFailed);
  EXPECT_EQ(runs().size(), 4u);
}

// A catalog kept from an earlier call is given again while nothing it came
// from changed, and dropped at the first call after models.json,
// settings.json or auth.json changes or another Pi is installed.
TEST_F(ModelCatalogRun, AKeptCatalogIsDroppedWhenWhatItCameFromChanges) {
  probe_models();
  // Binding and run description are made anew for each call, as separate requests would do, so any
  // reuse has to come from the kept catalog. A failure is rewrapped because the two results carry
  // different value types.
  auto kept = [&] {
    BoundHome home = f.bound();
    Result<PiModelCatalogRuns> made = pi_model_catalog_runs(home, f.lookup);
    if (!made) return Result<Entries>(Error{made.error()});
    return kept_pi_model_catalog(std::move(*made));
  };
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string added_model;  // a model the changed files add; empty: none
  };
  const std::vector<Case> cases = {
      {"models.json lists another model",
       [&] {
         models_json({{"fakeprov",
                       {{"baseUrl", "http://127.0.0.1:9/v1"},
                        {"api", "openai-completions"},
                        {"apiKey", "test-key"},
                        {"models", {{{"id", "added"}, {"contextWindow", 1000}, {"maxTokens", 100}}}}}}});
       },
       "added"},
      {"settings.json written", [&] { put_file(agent() / "settings.json", R"({"packages": []})"); }, ""},
      {"auth.json written",
       [&] { put_file(agent() / "auth.json", R"({"fakeprov": {"type": "api_key", "key": "k"}})"); }, ""},
      {"another Pi installed",
       [&] {
         // The number changes first, so that the receipt and the installation made after it both
         // carry 1.6.1. The script is then written again over the newly installed package.
         f.pi.version = "1.6.1";
         f.write_pin_receipt(f.pin_receipt());
         f.install_pi();
         put_file(f.package_folder() / "dist" / "cli.js", testing::kFakePiScript, 0755);
       },
       ""},
  };
  // Starts from nothing kept, whatever ran earlier in this process.
  forget_kept_pi_model_catalog();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lets the files written by the previous round grow older than the settle time, so that the
    // first read below is one that may be kept.
    std::this_thread::sleep_for(kKeptReadSettle + std::chrono::milliseconds(100));
    // The run records pile up over the rounds, so each one counts from its own start: 0, 2 and 4
    // in the first round, then 4, 6 and 8. The two new runs at the start of a later round show
    // that a catalog read right after a change was not kept, although nothing changed since.
    const size_t before = runs().size();
    Result<Entries> first = kept();
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(runs().size(), before + 2);
    Result<Entries> again = kept();
    EXPECT_EQ(describe(again), describe(first));
    EXPECT_EQ(runs().size(), before + 2) << "an unchanged catalog was run again";

    c.change();
    Result<Entries> changed = kept();
    ASSERT_TRUE(changed.ok()) << changed.error();
    EXPECT_EQ(runs().size(), before + 4) << "a kept catalog outlived the change";
    // Only the models.json case alters the list. Its file replaces the earlier one as a whole, so
    // the added model must be the only one left.
    if (!c.added_model.empty()) {
      ASSERT_EQ(changed->size(), 1u) << describe(changed);
      EXPECT_EQ(changed->front().model, c.added_model);
    }
  }
  forget_kept_pi_model_catalog();
}

// Two stages are checked in order: no bound home, then a bound home without an installed Pi. Each
// gives the profile's own sentence, without the prefix used for failed runs.
TEST(ModelCatalogProfile, TheProfilesFailureIsPassedOnUnchanged) {
  testing::RuntimeFixture f;
  EXPECT_EQ(describe(models(f, f.lookup)), std::string(kHomeUnbound));
  f.bind();
  EXPECT_EQ(describe(models(f, f.lookup)), std::string(kPiNotInstalled));

  // The command as the page calls it.
  testing::RuntimeFixture unbound;
  // The same failure has to reach the page through the dispatcher with its text intact; a success
  // would print its JSON here and fail the comparison.
  testing::FakeDesktop desktop;
  App app{desktop};
  Result<nlohmann::ordered_json> r = run_command(app, *find_command("list_pi_models"), nlohmann::json::object());
  EXPECT_EQ(r.ok() ? r->dump() : r.error(), std::string(kHomeUnbound));
}

}  // namespace
}  // namespace quillmar
