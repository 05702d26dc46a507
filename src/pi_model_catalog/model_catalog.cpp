/*
 * Gets the list of models by running the Pi command twice and parsing the tables it prints.
 * pi_model_catalog_runs builds both commands and notes the files they depend on,
 * run_pi_model_catalogs runs them and compares the tables, and kept_pi_model_catalog puts a
 * process-wide kept result in front of that. Parsing is strict: one bad row, count or capability
 * fails the whole table, so callers get a complete list or an error. The kept result is filled
 * under a lock that lets one caller run Pi at a time.
 */
#include "pi_model_catalog/model_catalog.h"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "agent_settings/agent_settings.h"
#include "support/gcc_quirks.h"
#include "support/kept_result.h"
#include "support/unicode.h"
#include "support/utf8.h"

namespace quillmar {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kCountInvalid = "Pi model catalog count is invalid.";
constexpr const char* kRowInvalid = "Pi model catalog row is invalid.";
constexpr const char* kCapabilityInvalid = "Pi model catalog capability is invalid.";
constexpr std::string_view kNoModels = "No models available.";

Error inspection_error(std::string_view system_text) {
  return fail("Could not inspect the local Pi model catalog: " + std::string(system_text));
}

// Whole seconds are shown as seconds and anything else as milliseconds: 30000 gives "30 seconds",
// 1000 gives "1 second" and 1500 gives "1500 milliseconds".
std::string duration_text(std::chrono::milliseconds limit) {
  const long long ms = limit.count();
  if (ms % 1000 != 0) return std::to_string(ms) + (ms == 1 ? " millisecond" : " milliseconds");
  const long long s = ms / 1000;
  return std::to_string(s) + (s == 1 ? " second" : " seconds");
}

// Accepts ASCII digits alone and does not depend on the locale, unlike the library's isdigit.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// [sign] (digits [. digits*] | . digits) [(e|E) [sign] digits]
bool decimal_syntax(std::string_view s) {
  // One index moves through the text and digits advances it past a run, giving the run's length,
  // which may be zero.
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t whole = digits(), fraction = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    fraction = digits();
  }
  // At least one digit is needed on either side of the point: "5." and ".5" pass, while "." and a
  // lone sign fail.
  if (whole + fraction == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // An exponent mark without digits, as in "1e" or "1e+", is refused; strtod would read the 1
    // and stop there.
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// strtod in the "C" locale, whatever the process's locale is.
double c_locale_strtod(const std::string& text) {
  // Made once, at the first call, and kept for the life of the process, so it is not freed.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return strtod_l(text.c_str(), nullptr, c_locale);
}

// The match is exact, so "Yes" or an empty field is an error and does not count as no.
Result<bool> capability(std::string_view field) {
  if (field == "yes") return true;
  if (field == "no") return false;
  return fail(kCapabilityInvalid);
}

// Columns are provider, model, context window, largest output, thinking and images, known by
// position. They are checked from left to right, so the leftmost bad one decides the message.
Result<PiModelCatalogEntry> parse_row(std::string_view line) {
  const std::vector<std::string_view> fields = split_white_space(line);
  if (fields.size() != 6) return fail(kRowInvalid);
  PiModelCatalogEntry entry;
  // Without a "/" in the provider, a joined "provider/model" splits at its first slash, even when
  // the model has slashes of its own.
  if (!valid_agent_value(fields[0]) || fields[0].find('/') != std::string_view::npos) return fail(kRowInvalid);
  if (!valid_agent_value(fields[1])) return fail(kRowInvalid);
  entry.provider = fields[0];
  entry.model = fields[1];
  Result<uint64_t> context = parse_compact_count(fields[2]);
  if (!context) return context.failure();
  Result<uint64_t> output = parse_compact_count(fields[3]);
  if (!output) return output.failure();
  Result<bool> thinking = capability(fields[4]);
  if (!thinking) return thinking.failure();
  Result<bool> images = capability(fields[5]);
  if (!images) return images.failure();
  entry.context_window = *context;
  entry.max_output = *output;
  entry.thinking = *thinking;
  entry.images = *images;
  return entry;
}

// Lines end at "\n" (a "\r" just before it belongs to the end); a last line
// without one counts.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // The text "a\r\n\nb" gives "a", "" and "b". A final "\n" adds no empty line after it, and empty
  // text gives no lines at all.
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A "\r" at the end of a last line without "\n" stays in the line. The views point into the
    // caller's text and are valid as long as it is.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

nlohmann::ordered_json catalog_entry_json(const PiModelCatalogEntry& entry) {
  return nlohmann::ordered_json{
      {"provider", entry.provider},    {"model", entry.model},       {"contextWindow", entry.context_window},
      {"maxOutput", entry.max_output}, {"thinking", entry.thinking}, {"images", entry.images},
      {"available", entry.available},
  };
}

// "200K" gives 200000 and "1.5M" gives 1500000. One suffix is taken off at most, so "1KM" leaves
// "1K" and fails, as does a bare "K", which leaves nothing.
Result<uint64_t> parse_compact_count(std::string_view field) {
  double multiplier = 1;
  if (field.ends_with('K')) {
    multiplier = 1e3;
    field.remove_suffix(1);
  } else if (field.ends_with('M')) {
    multiplier = 1e6;
    field.remove_suffix(1);
  }
  // The syntax check comes first because strtod also takes leading white space, hexadecimal, "inf"
  // and "nan", and stops quietly at text it cannot read.
  if (!decimal_syntax(field)) return fail(kCountInvalid);
  const double value = c_locale_strtod(std::string(field));
  // "1e999" overflows to infinity here and fails. "-0" passes, since negative zero is not less
  // than zero, and becomes 0.
  if (!std::isfinite(value) || value < 0) return fail(kCountInvalid);
  const double product = value * multiplier;
  constexpr double kTwoTo64 = 18446744073709551616.0;
  // Converting a double of 2^64 or more to uint64_t is undefined, so the range is tested before
  // the cast. A product that overflows, such as "1e308M", also lands here and saturates.
  if (!(product < kTwoTo64)) return UINT64_MAX;
  return static_cast<uint64_t>(product);
}

Result<std::vector<PiModelCatalogEntry>> parse_pi_model_table(std::string_view output) {
  // The whole output is checked once, so the views cut from it below need no further check of
  // their encoding.
  if (!is_valid_utf8(output)) return fail("Pi local model catalog returned invalid text.");
  // This has to come before the header check, which such a message would fail. Text after the
  // message is ignored.
  if (trim_white_space_start(output).starts_with(kNoModels)) return std::vector<PiModelCatalogEntry>();
  const std::vector<std::string_view> lines = split_lines(output);
  // Only empty output gets this message; output of blank lines has a first line and fails as an
  // invalid header.
  if (lines.empty()) return fail("Pi model catalog is empty.");
  const std::string_view header = lines.front();
  for (std::string_view word : {"provider", "model", "thinking"}) {
    // The words may stand anywhere in the first line and in any order. The header confirms that
    // this is a table and does not set the order of the columns.
    if (header.find(word) == std::string_view::npos) return fail("Pi model catalog header is invalid.");
  }
  std::vector<PiModelCatalogEntry> entries;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (is_blank(lines[i])) continue;
    // Tested before the next row is parsed, so exactly 5000 rows pass and the next one fails.
    // Blank lines and the header do not count.
    if (entries.size() == kPiModelCatalogMaxRows) return fail("Pi model catalog exceeds the row limit.");
    Result<PiModelCatalogEntry> entry = parse_row(lines[i]);
    if (!entry) return entry.failure();
    entries.push_back(std::move(*entry));
  }
  return entries;
}

Result<SpawnOptions> pi_model_catalog_command(const RuntimeChannelProfile& profile) {
  Result<SpawnOptions> command = profile.runtime_command("pi");
  if (!command) return command;
  command->environment.erase("QUILLMAR_TURN_CORRELATION_V1");
  command->argv.push_back("--list-models");
  QUILLMAR_GCC12_STRING_BUILDING_BEGIN
  command->environment["PI_OFFLINE"] = "1";
  QUILLMAR_GCC12_STRING_BUILDING_END
  return command;
}

Result<std::vector<PiModelCatalogEntry>> run_pi_model_catalog(const SpawnOptions& command,
                                                              std::chrono::milliseconds limit) {
  // The deadline is set before the spawn, so the time it takes to start the child counts against
  // the limit.
  const Clock::time_point deadline = Clock::now() + limit;
  // Works on a copy, which leaves the caller's command with its own stream modes.
  SpawnOptions options = command;
  options.stdin_mode = Stdio::Null;
  options.stdout_mode = Stdio::Pipe;
  options.stderr_mode = Stdio::Pipe;
  Result<ChildProcess> child = spawn(options);
  if (!child) return inspection_error(system_text(child.failure()));
  Result<CollectedOutput> collected =
      collect_output(*child, deadline, kPiModelCatalogMaxOutputBytes, OutputOverflow::Stop);
  if (!collected) return inspection_error(system_text(collected.failure()));
  // A run cut short by time or size is reported as such before its exit status is looked at, since
  // that status would hide the real cause.
  if (collected->timed_out) return inspection_error("Pi did not finish within " + duration_text(limit));
  if (collected->overflowed) {
    // The shift turns bytes into MiB: 64 << 20 bytes is shown as 64.
    return inspection_error("its output exceeds " + std::to_string(kPiModelCatalogMaxOutputBytes >> 20) + " MiB");
  }
  if (!collected->status.success()) return fail("Pi local model catalog inspection failed.");
  return parse_pi_model_table(collected->output);
}

Result<PiModelCatalogRuns> pi_model_catalog_runs(BoundHome& home, const HostRuntimeLookup& host_runtime) {
  FileIdentities inputs;
  Result<RuntimeChannelProfile> profile = RuntimeChannelProfile::active(home, host_runtime, &inputs);
  if (!profile) return profile.failure();

  // Both commands are built from the same profile, so they differ in the extension arguments alone
  // and a difference between the tables comes from the extensions.
  Result<SpawnOptions> full = pi_model_catalog_command(*profile);
  if (!full) return full.failure();
  Result<SpawnOptions> restricted = pi_model_catalog_command(*profile);
  if (!restricted) return restricted.failure();
  restricted->argv.push_back("--no-extensions");
  for (const std::filesystem::path& extension : profile->pi_extensions().paths) {
    restricted->argv.push_back("--extension");
    restricted->argv.push_back(extension.native());
    // Each extension passed to the restricted run is also an input, so changing one makes a kept
    // catalog stale.
    inputs.note(extension);
  }

  // Pi's agent folder: its own variable when the child has it, else ~/.pi/agent.
  const auto agent_variable = full->environment.find("PI_CODING_AGENT_DIR");
  // A variable that is set but empty is treated as unset. It is looked up in the child's
  // environment, not in this process's, because the child is what reads the folder.
  const std::filesystem::path agent = agent_variable != full->environment.end() && !agent_variable->second.empty()
                                          ? std::filesystem::path(agent_variable->second)
                                          : profile->home / ".pi" / "agent";
  for (const char* name : {"settings.json", "models.json", "auth.json", "extensions"}) inputs.note(agent / name);
  const std::filesystem::path project = full->working_folder / ".pi";
  for (const char* name : {"settings.json", "extensions"}) inputs.note(project / name);

  return PiModelCatalogRuns{std::move(*full), std::move(*restricted), std::move(inputs)};
}

// The limit holds for each run on its own, so both together may take twice as long. The second run
// is skipped when the first fails.
Result<std::vector<PiModelCatalogEntry>> run_pi_model_catalogs(const PiModelCatalogRuns& runs,
                                                               std::chrono::milliseconds limit) {
  Result<std::vector<PiModelCatalogEntry>> catalog = run_pi_model_catalog(runs.full, limit);
  if (!catalog) return catalog;
  Result<std::vector<PiModelCatalogEntry>> loadable = run_pi_model_catalog(runs.restricted, limit);
  if (!loadable) return loadable;

  // The pairs view strings owned by loadable, which therefore has to stay alive and unchanged
  // until the marking below is done.
  std::set<std::pair<std::string_view, std::string_view>> listed;
  for (const PiModelCatalogEntry& entry : *loadable) listed.emplace(entry.provider, entry.model);
  // Replaces the default of true. A model that just the restricted run lists is not added, so the
  // result has the rows and order of the full table.
  for (PiModelCatalogEntry& entry : *catalog) entry.available = listed.contains({entry.provider, entry.model});
  return catalog;
}

Result<std::vector<PiModelCatalogEntry>> list_pi_models(BoundHome& home, const HostRuntimeLookup& host_runtime,
                                                        std::chrono::milliseconds limit) {
  Result<PiModelCatalogRuns> runs = pi_model_catalog_runs(home, host_runtime);
  if (!runs) return runs.failure();
  return run_pi_model_catalogs(*runs, limit);
}

namespace {

// What makes two catalog runs the same, beside their inputs.
struct CatalogCommands {
  // Every field takes part in the defaulted comparison, so a change in one argument, variable or
  // folder means a new catalog run.
  std::vector<std::string> full_argv, restricted_argv;
  std::map<std::string, std::string> full_environment, restricted_environment;
  std::filesystem::path full_folder, restricted_folder;
  friend bool operator==(const CatalogCommands&, const CatalogCommands&) = default;
};

CatalogCommands commands_of(const PiModelCatalogRuns& runs) {
  return {runs.full.argv,           runs.restricted.argv,          runs.full.environment, runs.restricted.environment,
          runs.full.working_folder, runs.restricted.working_folder};
}

// A static inside the function, so it is built at first use and shared by all callers in the
// process.
KeptResult<CatalogCommands, std::vector<PiModelCatalogEntry>>& kept_catalog() {
  static KeptResult<CatalogCommands, std::vector<PiModelCatalogEntry>> kept;
  return kept;
}

// One catalog run at a time; taken after SERIAL is released, never with it.
std::mutex& catalog_runs() {
  static std::mutex lock;
  return lock;
}

}  // namespace

Result<std::vector<PiModelCatalogEntry>> kept_pi_model_catalog(PiModelCatalogRuns runs,
                                                               std::chrono::milliseconds limit) {
  // Copied out first, because the commands serve as the key for both lookups and for keeping,
  // while runs is still needed to run Pi.
  CatalogCommands commands = commands_of(runs);
  // Looked up before taking the lock, so a caller whose catalog is already kept does not wait for
  // another caller's run.
  if (std::optional<std::vector<PiModelCatalogEntry>> kept = kept_catalog().find(commands)) return std::move(*kept);
  std::lock_guard<std::mutex> one_at_a_time(catalog_runs());
  // Looked up again because another caller may have kept this catalog while this one waited;
  // without it, each waiting caller would run Pi again.
  if (std::optional<std::vector<PiModelCatalogEntry>> kept = kept_catalog().find(commands)) return std::move(*kept);
  Result<std::vector<PiModelCatalogEntry>> catalog = run_pi_model_catalogs(runs, limit);
  // A failure is not kept, so the next call tries again. The inputs were noted before the runs,
  // which lets a file changed during them be noticed.
  if (catalog) kept_catalog().keep(std::move(commands), std::move(runs.inputs), *catalog);
  return catalog;
}

void forget_kept_pi_model_catalog() { kept_catalog().forget(); }

}  // namespace quillmar
