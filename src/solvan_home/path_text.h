// Paths as they appear in user sentences.
#pragma once

#include <filesystem>
#include <string>

namespace quillmar {

// The bytes of `path` as UTF-8 text; each invalid sequence becomes U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace quillmar
