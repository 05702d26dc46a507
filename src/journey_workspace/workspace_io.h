// File reads shared by the Journey workspace code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/result.h"

namespace quillmar::workspace_io {

// The whole regular file at `path`, following symbolic links. Opens without
// blocking so a named pipe is refused, never waited on. The error is the
// operating system's description alone; *missing tells ENOENT apart.
Result<std::string> read_whole_file(const std::filesystem::path& path, bool* missing = nullptr);

// The scalar values of well-formed UTF-8 `text`. REQUIRES: is_valid_utf8.
std::u32string scalars(std::string_view text);

}  // namespace quillmar::workspace_io
