// The models Pi offers, read from Pi's own model table: once as Pi finds
// its extensions when left to itself, once restricted to the extensions
// the application loads into its own runs. A model of the first table is
// available when the second lists it too. list_pi_models keeps nothing;
// kept_pi_model_catalog gives the last catalog again while the commands and
// every file they depend on are unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "runtime_channel/runtime_profile.h"
#include "support/kept_reads.h"
#include "support/result.h"

namespace quillmar {

struct PiModelCatalogEntry {
  std::string provider;  // a valid_agent_value without "/"
  std::string model;     // a valid_agent_value
  uint64_t context_window = 0;
  uint64_t max_output = 0;
  bool thinking = false;
  bool images = false;
  bool available = true;
  friend bool operator==(const PiModelCatalogEntry&, const PiModelCatalogEntry&) = default;
};

// {provider, model, contextWindow, maxOutput, thinking, images, available}.
nlohmann::ordered_json catalog_entry_json(const PiModelCatalogEntry& entry);

inline constexpr size_t kPiModelCatalogMaxRows = 5000;
// How long one Pi run may take before its process group is killed; the
// command holds SERIAL meanwhile.
inline constexpr std::chrono::milliseconds kPiModelCatalogTimeLimit{30000};
// Standard output beyond this is a failure to collect it.
inline constexpr size_t kPiModelCatalogMaxOutputBytes = 64u << 20;

// A count of Pi's table: a decimal number ("1.5", "1e3", "-0") with an
// optional "K" (x1000) or "M" (x1000000) suffix, finite and not negative,
// multiplied in double precision and truncated; 2^64 and above saturate.
// Fails with "Pi model catalog count is invalid."
Result<uint64_t> parse_compact_count(std::string_view field);

// Reads Pi's standard output: "No models available." (after leading white
// space) is an empty table; otherwise a header line naming "provider",
// "model" and "thinking", then rows of six white-space-separated fields.
// Every entry has `available` true.
Result<std::vector<PiModelCatalogEntry>> parse_pi_model_table(std::string_view output);

// The command of one catalog run: the profile's "pi" command with
// "--list-models", PI_OFFLINE=1 and QUILLMAR_TURN_CORRELATION_V1 removed.
Result<SpawnOptions> pi_model_catalog_command(const RuntimeChannelProfile& profile);

// Runs `command` with an empty standard input, collecting both outputs at
// once, and reads its table. A run still going at `limit` is killed with
// its whole process group and reaped.
Result<std::vector<PiModelCatalogEntry>> run_pi_model_catalog(
    const SpawnOptions& command, std::chrono::milliseconds limit = kPiModelCatalogTimeLimit);

// The two runs of one catalog: the unrestricted command, the restricted one
// ("--no-extensions", then "--extension" and a path per extension of the
// profile), and what their answers depend on, noted before either runs: the
// files and folders of the host runtime, the application's Pi and its
// receipt, the Claude Code provider, Pi's agent "settings.json",
// "models.json" and "auth.json" and its "extensions" folder, each extension
// entry, and the working folder's own ".pi" settings and extensions.
struct PiModelCatalogRuns {
  SpawnOptions full;
  SpawnOptions restricted;
  FileIdentities inputs;
};

// Resolves the runtime profile of `home` (its failure passed on unchanged)
// and builds both runs.
// REQUIRES: native_command_serialization::SERIAL held.
Result<PiModelCatalogRuns> pi_model_catalog_runs(BoundHome& home, const HostRuntimeLookup& host_runtime = {});

// Runs the unrestricted and the restricted catalog in turn and marks
// availability; the first failure fails the whole list.
Result<std::vector<PiModelCatalogEntry>> run_pi_model_catalogs(
    const PiModelCatalogRuns& runs, std::chrono::milliseconds limit = kPiModelCatalogTimeLimit);

// pi_model_catalog_runs, then run_pi_model_catalogs.
// REQUIRES: native_command_serialization::SERIAL held.
Result<std::vector<PiModelCatalogEntry>> list_pi_models(BoundHome& home, const HostRuntimeLookup& host_runtime = {},
                                                        std::chrono::milliseconds limit = kPiModelCatalogTimeLimit);

// The catalog of `runs`: the one kept from an earlier call when both command
// lines (arguments, environment, working folder) are the same and every
// noted input is unchanged; otherwise run_pi_model_catalogs, kept when it
// succeeds and its inputs held still and have settled. Needs no command
// lock: callers run one at a time through a lock of the catalog's own, so a
// call that waited finds what the one before it kept.
Result<std::vector<PiModelCatalogEntry>> kept_pi_model_catalog(
    PiModelCatalogRuns runs, std::chrono::milliseconds limit = kPiModelCatalogTimeLimit);

// Forgets the kept catalog.
void forget_kept_pi_model_catalog();

}  // namespace quillmar
