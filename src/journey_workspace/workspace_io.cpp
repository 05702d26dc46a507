/*
 * Turns the support library's file read and UTF-8 decoding into the simpler forms used by the
 * Journey workspace code.
 */
#include "journey_workspace/workspace_io.h"

#include "support/files.h"
#include "support/utf8.h"

namespace quillmar::workspace_io {

Result<std::string> read_whole_file(const std::filesystem::path& path, bool* missing) {
  Result<std::string> bytes = quillmar::read_whole_file(path);
  // Set on success too, to false, so the caller need not reset it.
  if (missing) *missing = !bytes && bytes.failure().kind == ErrorKind::NotFound;
  if (!bytes) {
    const Error& error = bytes.failure();
    return fail(error.os_error != 0 ? system_text(error.os_error) : "not a regular file");
  }
  return bytes;
}

std::u32string scalars(std::string_view text) {
  std::u32string out;
  // next_scalar moves `at` past the scalar it returns.
  for (size_t at = 0; at < text.size();) out.push_back(next_scalar(text, &at));
  return out;
}

}  // namespace quillmar::workspace_io
