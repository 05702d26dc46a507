/*
 * Turns a path relative to a journey's documentation root into a canonical one inside that root,
 * and reads, opens or reveals what it names. Opening and revealing share one resolver that refuses
 * a symbolic link in any component; reading does its own checks and then works from a single
 * opened file. Paths that cannot be resolved are failures, while a document that exists but cannot
 * be previewed gives a successful record with a reason.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "journey_workspace/journey_preferences.h"
#include "journey_workspace/workspace_readers.h"
#include "journey_workspace/workspace_rules.h"
#include "support/files.h"
#include "support/unique_fd.h"
#include "support/utf8.h"

namespace quillmar {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// `st` must already be filled by a successful stat. The size is given for regular files only, so a
// folder's record has no `sizeBytes`.
ordered_json unavailable_document_content(std::string_view relative_path, const struct stat& st, const char* reason) {
  ordered_json record;
  record["status"] = "unavailable";
  record["relativePath"] = std::string(relative_path);
  record["previewKind"] = "unavailable";
  if (S_ISREG(st.st_mode)) record["sizeBytes"] = static_cast<uint64_t>(st.st_size);
  if (std::optional<uint64_t> modified = documentation_modified_at(st)) record["modifiedAt"] = *modified;
  record["reason"] = reason;
  return record;
}

// Folds only the ASCII letters of `text`; `lower_suffix` must already be lower case, or its
// capitals can never match.
bool ascii_ends_with_lower(std::string_view text, std::string_view lower_suffix) {
  if (text.size() < lower_suffix.size()) return false;
  std::string_view tail = text.substr(text.size() - lower_suffix.size());
  for (size_t i = 0; i < tail.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_suffix[i]) return false;
  }
  return true;
}

}  // namespace

// Accepts files and folders alike. The path it returns is worked out from the canonical location,
// not copied from the request.
Result<ResolvedArtifact> resolve_journey_artifact_at(const fs::path& project_folder, std::string_view relative_path) {
  Result<fs::path> root = bounded_documentation_root(project_folder);
  if (!root) return root.failure();
  Result<fs::path> validated = validate_document_relative_path(relative_path);
  if (!validated) return validated.failure();

  fs::path partial = *root;
  for (const fs::path& component : *validated) {
    partial /= component;
    struct stat st;
    // Testing each prefix catches a link in the middle of the path, which one lstat of the full
    // path would follow.
    if (::lstat(partial.c_str(), &st) != 0) return fail("Could not resolve the selected Journey artifact.");
    if (S_ISLNK(st.st_mode)) return fail("Symbolic-link artifacts are outside the Artifacts boundary.");
  }
  std::error_code ec;
  fs::path canonical = fs::canonical(partial, ec);
  if (ec) return fail("Could not resolve the selected Journey artifact.");
  // A second test, on the resolved path, so containment does not depend on the link checks alone.
  if (!path_within(canonical, *root)) return fail("Artifact escaped the registered Journey workspace.");
  struct stat st;
  if (::stat(canonical.c_str(), &st) != 0) return fail("Could not inspect the selected Journey artifact.");
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return fail("Selected Journey artifact is not a file or folder.");
  Result<std::string> outward = documentation_relative_path(*root, canonical);
  if (!outward) return outward.failure();
  return ResolvedArtifact{std::move(canonical), std::move(*outward)};
}

Result<ResolvedArtifact> resolve_journey_document_file_at(const fs::path& project_folder,
                                                          std::string_view relative_path) {
  Result<ResolvedArtifact> artifact = resolve_journey_artifact_at(project_folder, relative_path);
  if (!artifact) return artifact;
  struct stat st;
  // The resolver also lets folders through, so the type is looked up again here and only a regular
  // file passes.
  if (::stat(artifact->canonical.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail("Linked Journey artifact is not a file.");
  }
  return artifact;
}

Status open_path(Desktop& desktop, const fs::path& path) {
  Status opened = desktop.open(path.string());
  if (!opened) return reworded(opened.failure(), "Could not open local reference: " + opened.error());
  return {};
}

// Tells whether opening `file` could start a program instead of showing a document. A file that
// cannot be inspected or opened counts as one that could, which makes open_journey_document_at
// reveal it.
bool launches_when_opened(const fs::path& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return true;  // unknown: do not hand it to the opener
  // Any one execute bit is enough: 0755 & 0111 is nonzero, while 0644 & 0111 is 0.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) != 0) return true;
  if (ascii_ends_with_lower(file.filename().native(), ".desktop")) return true;
  static constexpr std::string_view kDesktopEntry = "[Desktop Entry]";
  // O_NONBLOCK keeps the open from waiting if a pipe has taken the file's place since the stat.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return true;
  char head[kDesktopEntry.size()];
  ssize_t n = ::read(fd.get(), head, sizeof head);
  // The header is 15 bytes and must stand at the very start; a file shorter than that cannot
  // match.
  return n == static_cast<ssize_t>(sizeof head) && std::string_view(head, sizeof head) == kDesktopEntry;
}

Result<ordered_json> read_journey_document_at(const fs::path& project_folder, std::string_view relative_path) {
  Result<fs::path> root = bounded_documentation_root(project_folder);
  if (!root) return root.failure();
  Result<fs::path> validated = validate_document_relative_path(relative_path);
  if (!validated) return validated.failure();

  const fs::path joined = *root / *validated;
  struct stat st;
  if (::lstat(joined.c_str(), &st) != 0) return fail("Could not resolve the selected Journey document.");
  // Only a link in the last component is refused outright. Links in earlier folders are followed,
  // and the canonical path below must still lie within the root.
  if (S_ISLNK(st.st_mode)) return fail("Symbolic-link documents are not available for preview.");
  std::error_code ec;
  fs::path canonical = fs::canonical(joined, ec);
  if (ec) return fail("Could not resolve the selected Journey document.");
  if (!path_within(canonical, *root)) return fail("Artifact path is outside the allowed Journey root.");
  if (::stat(canonical.c_str(), &st) != 0) return fail("Could not inspect the selected Journey document.");

  // From here on, a document that is there but cannot be shown is a normal answer with a reason,
  // so the caller can still present its time and size.
  if (S_ISDIR(st.st_mode)) return unavailable_document_content(relative_path, st, "folder");
  if (!S_ISREG(st.st_mode)) return unavailable_document_content(relative_path, st, "unsupported_type");
  const std::string kind = documentation_preview_kind(canonical);
  if (kind == "unavailable") return unavailable_document_content(relative_path, st, "unsupported_type");
  // Turns large files away before they are opened; the same limit is applied again to the opened
  // file.
  if (static_cast<uint64_t>(st.st_size) > kWorkspacePreviewMaxBytes) {
    return unavailable_document_content(relative_path, st, "oversized");
  }
  // What is shown (content, size and time) all comes from the one opened
  // file, whatever is renamed over the path meanwhile.
  const int fd = ::open(canonical.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail("Could not read the selected Journey document.");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Overwrites `st` with the opened file's details, so the type and size tests are repeated and
  // the record describes the file the content comes from.
  if (::fstat(fd, &st) != 0) return fail("Could not inspect the selected Journey document.");
  if (!S_ISREG(st.st_mode)) return unavailable_document_content(relative_path, st, "unsupported_type");
  if (static_cast<uint64_t>(st.st_size) > kWorkspacePreviewMaxBytes) {
    return unavailable_document_content(relative_path, st, "oversized");
  }
  std::string content;
  // Sized once from fstat: bytes appended later are not read, and `content` stays exactly as long
  // as the reported `sizeBytes`.
  content.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < content.size()) {
    // pread may deliver fewer bytes than asked, so each round goes on from `done`: after 4096 of
    // 10000 bytes it asks for 5904 at offset 4096.
    const ssize_t n = ::pread(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file became shorter than its fstat size. Going on would loop forever, and
    // stopping quietly would leave the zero bytes from resize at the end of the text.
    if (n <= 0) return fail("Could not read the selected Journey document.");
    done += static_cast<size_t>(n);
  }
  if (!is_valid_utf8(content)) return unavailable_document_content(relative_path, st, "invalid_utf8");

  ordered_json record;
  record["status"] = "ready";
  record["relativePath"] = std::string(relative_path);
  record["previewKind"] = kind;
  record["content"] = std::move(content);
  record["sizeBytes"] = static_cast<uint64_t>(st.st_size);
  if (std::optional<uint64_t> modified = documentation_modified_at(st)) record["modifiedAt"] = *modified;
  return record;
}

Status open_journey_document_at(Desktop& desktop, const fs::path& project_folder, std::string_view relative_path) {
  Result<ResolvedArtifact> document = resolve_journey_document_file_at(project_folder, relative_path);
  if (!document) return document.failure();
  // A program or launcher in the workspace is shown, never run.
  if (launches_when_opened(document->canonical)) {
    // Revealing goes to the desktop with the containing path only as a location to show, so the
    // error sentence stays that of opening, which is what the caller asked for.
    Status revealed = desktop.reveal(document->canonical);
    if (!revealed) return reworded(revealed.failure(), "Could not open local reference: " + revealed.error());
    return {};
  }
  return open_path(desktop, document->canonical);
}

Status reveal_journey_artifact_at(Desktop& desktop, const fs::path& project_folder, std::string_view relative_path) {
  Result<ResolvedArtifact> artifact = resolve_journey_artifact_at(project_folder, relative_path);
  if (!artifact) return artifact.failure();
  struct stat st;
  // Only existence matters here: the artifact may have gone since it was resolved, and the fields
  // of `st` are not used.
  if (::stat(artifact->canonical.c_str(), &st) != 0) return fail("Could not inspect the selected Journey artifact.");
  // File names on Linux are plain bytes and need not be UTF-8, so such a path is refused with its
  // own sentence before the desktop is asked.
  if (!is_valid_utf8(artifact->canonical.native())) {
    return fail("The selected Artifact path is not supported by the system file manager.");
  }
  Status revealed = desktop.reveal(artifact->canonical);
  if (!revealed) return reworded(revealed.failure(), "Could not reveal the selected Artifact: " + revealed.error());
  return {};
}

}  // namespace quillmar
