// The page, compiled into the executable as Brotli-compressed files and
// served decompressed by path.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillmar {

struct CompressedPageFile {
  std::string_view path;  // "/index.html", "/assets/index-….js"
  std::string_view mime;
  std::string_view brotli;
};

struct PageFile {
  std::string path;
  std::string mime;
  std::string body;
};

// Generated at build time.
const std::vector<CompressedPageFile>& compressed_page_files();

// The decompressed file at `path` ("/" is "/index.html"), or null.
const PageFile* find_page_file(std::string_view path);

// The policy every page response carries.
inline constexpr std::string_view kPageContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
    "connect-src 'self'; frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'";

}  // namespace quillmar
