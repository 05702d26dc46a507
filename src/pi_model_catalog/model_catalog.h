// The models Pi offers, read from Pi's own model table: once as Pi finds
// its extensions when left to itself, once restricted to the extensions
// the application loads into its own runs. A model of the first table is
// available when the second lists it too. Nothing is kept between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "runtime_channel/runtime_profile.h"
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

// Resolves the runtime profile of `home` (its failure passed on unchanged),
// runs the unrestricted and the restricted catalog in turn and marks
// availability.
// REQUIRES: native_command_serialization::SERIAL held.
Result<std::vector<PiModelCatalogEntry>> list_pi_models(BoundHome& home, const HostRuntimeLookup& host_runtime = {},
                                                        std::chrono::milliseconds limit = kPiModelCatalogTimeLimit);

}  // namespace quillmar
