/*
 * Reads the canvas file at the top of a journey's documentation root and describes it as a JSON
 * record. Once the root is found, every outcome is a successful record whose status is "undrawn",
 * "unavailable" with a reason, or "drawn" with the text. Each record also says whether the
 * instructions file is present.
 */
#include <sys/stat.h>

#include "journey_workspace/journey_preferences.h"
#include "journey_workspace/workspace_readers.h"
#include "journey_workspace/workspace_rules.h"
#include "support/files.h"
#include "support/utf8.h"

namespace quillmar {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr const char* kCanvasFile = "canvas.md";
constexpr const char* kCanvasInstructionsFile = "canvas-instructions.md";

ordered_json journey_canvas(const char* status, const char* reason, bool instructions_present) {
  ordered_json record;
  record["status"] = status;
  record["relativePath"] = kCanvasFile;
  record["instructionsRelativePath"] = kCanvasInstructionsFile;
  record["instructionsPresent"] = instructions_present;
  if (reason != nullptr) record["reason"] = reason;
  return record;
}

}  // namespace

Result<ordered_json> read_journey_canvas_at(const fs::path& project_folder) {
  Result<fs::path> root = bounded_documentation_root(project_folder);
  if (!root) return root.failure();

  struct stat st;
  const fs::path instructions = *root / kCanvasInstructionsFile;
  // lstat keeps a symbolic link from counting as present. The flag is settled here because `st` is
  // reused for the canvas below.
  const bool instructions_present = ::lstat(instructions.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  auto record = [&](const char* status, const char* reason = nullptr) {
    return journey_canvas(status, reason, instructions_present);
  };

  const fs::path canvas = *root / kCanvasFile;
  // Any failed lookup reads as a canvas that has not been drawn yet, not as an error.
  if (::lstat(canvas.c_str(), &st) != 0) return record("undrawn");
  if (S_ISLNK(st.st_mode)) return record("unavailable", "symlink");
  if (!S_ISREG(st.st_mode)) return record("unavailable", "unsupported_type");
  std::error_code ec;
  fs::path canonical = fs::canonical(canvas, ec);
  // The file may have gone since the lstat, so this gives the same answer as a missing one.
  if (ec) return record("undrawn");
  if (!path_within(canonical, *root)) return record("unavailable", "symlink");
  if (::stat(canonical.c_str(), &st) != 0) return record("unavailable", "unreadable");
  // Tested before reading, so a file known to be too large is never loaded.
  if (static_cast<uint64_t>(st.st_size) > kWorkspacePreviewMaxBytes) return record("unavailable", "oversized");
  Result<std::string> content = read_bounded_file(canonical, kWorkspacePreviewMaxBytes);
  if (!content) {
    // The read has the same limit, so a file that grew after the size check can still be reported
    // as oversized.
    return record("unavailable", content.failure().kind == ErrorKind::TooLarge ? "oversized" : "unreadable");
  }
  if (!is_valid_utf8(*content)) return record("unavailable", "invalid_utf8");

  ordered_json drawn = record("drawn");
  drawn["content"] = std::move(*content);
  drawn["sizeBytes"] = static_cast<uint64_t>(st.st_size);
  if (std::optional<uint64_t> modified = documentation_modified_at(st)) drawn["modifiedAt"] = *modified;
  return drawn;
}

}  // namespace quillmar
