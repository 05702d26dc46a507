// The application's own Claude Code provider for Pi: its pins in the host
// runtime's pin receipt, its install folder in the application-data folder,
// and the resolution of its entry file (re-verified at every call; reads
// only; any thread).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/kept_reads.h"
#include "support/result.h"

namespace quillmar {

inline constexpr std::string_view kAnthropicNotInstalled =
    "Claude models are not installed for Quillmar yet. Install them from the setup screen.";
// The entry file, relative to the install folder; also the receipt's "entry".
inline constexpr const char* kAnthropicEntry = "provider/src/index.ts";

// "/anthropic/sourceSha256", "/anthropic/lockfileSha256" and
// "/anthropic/claudeCode" of the pin receipt.
struct PinnedAnthropic {
  std::string source_sha256;    // lower-case hex digest of the provider sources
  std::string lockfile_sha256;  // lower-case hex of "anthropic/package-lock.json"
  std::string claude_code;      // non-empty; handed to the installer, never compared
};

// The provider pins of "pin-receipt.json" in `host_runtime`; fails with the
// missing-runtime sentence.
Result<PinnedAnthropic> pinned_anthropic(const std::filesystem::path& host_runtime);

// <app_data>/anthropic/anthropic-<12 of source_sha256>-<12 of lockfile_sha256>.
// Forms the path only.
std::filesystem::path install_dir(const std::filesystem::path& app_data, const PinnedAnthropic& pins);

// The canonical path of the entry file of the install for the current pins.
// Fails with kMissingHostRuntime (pins unusable) or kAnthropicNotInstalled.
// Every file and folder it looks at is noted in `inputs` when given.
Result<std::filesystem::path> resolve_app_anthropic(const std::filesystem::path& app_data,
                                                    const std::filesystem::path& host_runtime,
                                                    FileIdentities* inputs = nullptr);

}  // namespace quillmar
