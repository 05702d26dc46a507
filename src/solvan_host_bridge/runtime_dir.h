// The host runtime folder "solvan-host" in the application's resources,
// verified against its pin receipt at every call (nothing is cached).
#pragma once

#include <filesystem>
#include <string_view>

#include "support/kept_reads.h"
#include "support/result.h"

namespace quillmar {

inline constexpr std::string_view kMissingHostRuntime =
    "Quillmar is missing its Solvan host runtime. Reinstall the app.";
// What "platform" of "pin-receipt.json" must say for this build.
inline constexpr std::string_view kHostRuntimePlatform = "linux-x64";

// The canonical path of "solvan-host" in resources_dir(), once verified:
// "host.mjs" is a file whose SHA-256 equals "/host/sha256" of
// "pin-receipt.json", the receipt's "platform" is kHostRuntimePlatform, and
// "node/bin/node" is a file. Fails with one user sentence.
Result<std::filesystem::path> current_runtime_dir();

// The same for "solvan-host" in `resources`. Every file and folder the
// verification looks at is noted in `inputs` when given.
Result<std::filesystem::path> current_runtime_dir(const std::filesystem::path& resources,
                                                  FileIdentities* inputs = nullptr);

}  // namespace quillmar
