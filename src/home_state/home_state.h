// The per-home state folder: "homes/<homeId>" in the application-data
// folder, for the bound home. Every per-home store joins its own names to
// it, so binding another home switches them all at once.
#pragma once

#include <filesystem>

#include "main/app.h"
#include "support/result.h"

namespace quillmar {

inline constexpr const char* kHomesFolder = "homes";

// The bound home's state folder, a real folder when this returns. "homes"
// and then the home's folder are each created with mode 0700 when missing;
// an existing folder is used as it is, and a symbolic link or anything else
// that is not a folder at either level is refused, never followed. Fails
// with one sentence: kHomeUnbound when no home is bound (nothing created),
// load_home_binding's sentence unchanged, or a sentence naming the path.
// `app` stands for the shell's path resolver, app_data_root(). No state and
// no lock; any thread may call it, and concurrent first calls all succeed.
Result<std::filesystem::path> home_state_dir(App& app);

}  // namespace quillmar
