/*
 * Resolves a reference written as text to the canonical path of an existing regular file, by one
 * of three routes: "~/" is walked down from the home directory, "/" is taken as it stands, and
 * other text is joined onto a base folder. Screening comes before any route, because the later
 * steps rely on non-empty text with a known prefix. Inspecting and opening references both go
 * through this resolution, while classification uses it for files outside the Journey workspace
 * and hands workspace documents to the workspace's own resolver.
 */
#include "desktop_conversations/local_references.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "journey_workspace/journey_preferences.h"
#include "journey_workspace/workspace_readers.h"
#include "journey_workspace/workspace_rules.h"
#include "support/unicode.h"

#ifndef QUILLMAR_SHELL_PROJECT_DIR
#error "QUILLMAR_SHELL_PROJECT_DIR names the shell's source folder"
#endif

namespace quillmar {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr const char* kNotAFile = "Local reference is not a file.";

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool is_home_relative(std::string_view trimmed) { return starts_with(trimmed, "~/"); }

// Prefixes are tested on the trimmed text, zero bytes on the whole. "~/a" passes; "~" and "~bob/a"
// are refused, since other users' homes are not looked up. Success guarantees that the trimmed
// text has a first character, which callers read without checking.
Status screen(std::string_view reference) {
  const std::string_view trimmed = trim_white_space(reference);
  if (trimmed.empty() || reference.find('\0') != std::string_view::npos || starts_with(trimmed, "http://") ||
      starts_with(trimmed, "https://") || (starts_with(trimmed, "~") && !is_home_relative(trimmed))) {
    return fail("Unsupported local reference.");
  }
  return {};
}

// Success means the path existed when asked, as std::filesystem::canonical fails on a missing one.
// A zero byte is refused first, because the system would stop reading there and resolve a shorter
// path.
Result<fs::path> canonical_of(const fs::path& path) {
  if (path.native().find('\0') != std::string::npos) return Error{"", ErrorKind::Failed, EINVAL};
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return Error{ec.message(), ErrorKind::Io, ec.value()};
  return canonical;
}

// An absolute path, or one joined onto its base.
Result<fs::path> existing_file(const fs::path& path) {
  // Links and ".." are followed here, unlike in the home walk, so the result may lie outside the
  // folder the path was joined onto.
  Result<fs::path> canonical = canonical_of(path);
  if (!canonical) return fail("Could not open local reference: " + system_text(canonical.failure()));
  struct stat st;
  if (::stat(canonical->c_str(), &st) != 0) return fail("Could not inspect local reference: " + system_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(kNotAFile);
  return canonical;
}

// Expects screened text beginning with "~/". For "~/a//./b/" the rest is "a//./b/", which yields
// the names "a" and "b".
Result<fs::path> resolve_home_relative_file(std::string_view trimmed, const fs::path& home) {
  const std::string_view rest = trimmed.substr(2);
  // Only plain names: no root, no leading ".", no ".." anywhere; repeated
  // separators, a trailing "/" and "." further in are not names.
  std::vector<std::string_view> names;
  bool first = true;
  // Without this, "~//etc" would lose its empty first name below and be read as "etc" under the
  // home directory.
  if (rest.empty() || rest.front() == '/') {
    return fail("Home-relative reference contains unsupported path components.");
  }
  // The bound includes rest.size() so that a trailing "/" gives one last empty name; at then
  // becomes size + 1 and ends the loop.
  for (size_t at = 0; at <= rest.size();) {
    size_t end = rest.find('/', at);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view name = rest.substr(at, end - at);
    at = end + 1;
    if (name.empty()) continue;
    // "~/./a" is refused but "~/a/./b" is accepted: first stays true only until a name has been
    // taken.
    if (name == ".." || (name == "." && first)) {
      return fail("Home-relative reference contains unsupported path components.");
    }
    first = false;
    if (name != ".") names.push_back(name);
  }
  if (names.empty()) return fail("Home-relative reference contains unsupported path components.");

  // The home directory itself may be reached through a link. Resolving it first limits the link
  // check to the names below it, and gives the containment test a canonical root to compare with.
  Result<fs::path> root = canonical_of(home);
  if (!root) return fail("Could not resolve current-user home directory: " + system_text(root.failure()));
  fs::path walked = *root;
  for (std::string_view name : names) {
    walked /= fs::path(std::string(name));
    struct stat st;
    // lstat reports a link itself where stat would report its target. Testing after each added
    // name catches a link at any depth, not just in the last place.
    if (::lstat(walked.c_str(), &st) != 0) {
      return fail("Could not inspect home-relative reference: " + system_text(errno));
    }
    if (S_ISLNK(st.st_mode)) return fail("Symbolic-link home-relative references are unsupported.");
  }
  Result<fs::path> canonical = canonical_of(walked);
  if (!canonical) return fail("Could not open home-relative reference: " + system_text(canonical.failure()));
  // The walk and the canonical call look at the disk at different moments, so containment is
  // tested on the final path too.
  if (!path_within(*canonical, *root)) return fail("Home-relative reference escaped the current-user home directory.");
  struct stat st;
  if (::stat(canonical->c_str(), &st) != 0) {
    return fail("Could not inspect home-relative reference: " + system_text(errno));
  }
  if (!S_ISREG(st.st_mode)) return fail(kNotAFile);
  return canonical;
}

// A blank base counts as none, which sends the caller to the Quillmar root; a base with content is
// returned untrimmed.
std::optional<std::string> present_base(const std::optional<std::string>& base_path) {
  if (!base_path || is_blank(*base_path)) return std::nullopt;
  return base_path;
}

// The workspace-relative text of `path` below `workspace`, "" for the
// workspace itself.
Result<std::string> remainder_below(const fs::path& workspace, const fs::path& path) {
  if (!path_within(path, workspace)) return fail("Linked document escaped the registered Journey workspace.");
  Result<std::string> relative = documentation_relative_path(workspace, path);
  // A failure of documentation_relative_path is turned into empty text here, leaving the document
  // resolver to judge it.
  return relative ? *relative : std::string();
}

// The reported path is the one the resolver returns, which need not be the spelling passed in.
Result<ordered_json> journey_document(const fs::path& workspace, std::string_view relative) {
  Result<ResolvedArtifact> document = resolve_journey_document_file_at(workspace, relative);
  if (!document) return document.failure();
  return ordered_json{{"kind", "journey_document"}, {"relativePath", document->relative_path}};
}

ordered_json external_file() { return ordered_json{{"kind", "external_file"}}; }

}  // namespace

// USERPROFILE is read only when HOME is unset; a HOME that is set but empty is an error.
Result<fs::path> current_user_home_directory() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) home = std::getenv("USERPROFILE");
  if (home == nullptr || *home == '\0') return fail("Current-user home directory is unavailable.");
  return fs::path(home);
}

// Works on the text alone: "/q/shell" gives "/q", while "/" (its own parent) and "shell" (an empty
// parent) are refused.
Result<fs::path> harness_root_of(const fs::path& shell_folder) {
  fs::path parent = shell_folder.parent_path();
  if (parent.empty() || parent == shell_folder) return fail("Could not resolve Quillmar root.");
  return parent;
}

// Fixed when the program is built, not looked up while it runs.
fs::path built_shell_folder() { return fs::path(QUILLMAR_SHELL_PROJECT_DIR); }

Result<fs::path> harness_root() { return harness_root_of(built_shell_folder()); }

// The bases matter by route: home is read only for "~/" text, and base_path and shell_folder only
// for relative text. The caller must fill home before passing a "~/" reference.
Result<fs::path> resolve_existing_local_file_at(std::string_view reference, const ReferenceBases& bases) {
  Status screened = screen(reference);
  if (!screened) return screened.failure();
  const std::string_view trimmed = trim_white_space(reference);
  if (is_home_relative(trimmed)) return resolve_home_relative_file(trimmed, bases.home);
  if (trimmed.front() == '/') return existing_file(fs::path(std::string(trimmed)));

  fs::path base;
  // A given base that cannot be resolved is an error; it does not fall back to the Quillmar root.
  if (std::optional<std::string> given = present_base(bases.base_path)) {
    Result<fs::path> canonical = canonical_of(fs::path(*given));
    if (!canonical) return fail("Could not resolve local reference base path: " + system_text(canonical.failure()));
    base = std::move(*canonical);
  } else {
    Result<fs::path> root = harness_root_of(bases.shell_folder);
    if (!root) return root.failure();
    Result<fs::path> canonical = canonical_of(*root);
    if (!canonical) return fail("Could not resolve Quillmar root: " + system_text(canonical.failure()));
    base = std::move(*canonical);
  }
  return existing_file(base / fs::path(std::string(trimmed)));
}

Result<fs::path> resolve_existing_local_file(std::string_view reference, const std::optional<std::string>& base_path) {
  ReferenceBases bases{base_path, {}, built_shell_folder()};
  // Looked up only when needed, so a missing home directory does not stop absolute or relative
  // references.
  if (is_home_relative(trim_white_space(reference))) {
    Result<fs::path> home = current_user_home_directory();
    if (!home) return home.failure();
    bases.home = std::move(*home);
  }
  return resolve_existing_local_file_at(reference, bases);
}

// The reference is answered as a document of the Journey workspace or as an external file.
// Relative text is read against the workspace alone, never against the Quillmar root, so it gives
// a document or an error but not "external_file".
Result<ordered_json> classify_chat_local_reference(BoundHome& home, std::string_view journey_id,
                                                   std::string_view reference) {
  Result<fs::path> registered = registered_journey_root(home, journey_id);
  if (!registered) return registered.failure();
  const std::string_view trimmed = trim_white_space(reference);
  ReferenceBases bases{std::nullopt, {}, built_shell_folder()};
  if (is_home_relative(trimmed)) {
    Result<fs::path> user_home = current_user_home_directory();
    if (!user_home) return user_home.failure();
    bases.home = std::move(*user_home);
  }
  Status screened = screen(reference);
  if (!screened) return screened.failure();
  Result<fs::path> workspace = bounded_documentation_root(*registered);
  if (!workspace) return workspace.failure();

  if (is_home_relative(trimmed)) {
    Result<fs::path> resolved = resolve_existing_local_file_at(reference, bases);
    if (!resolved) return resolved.failure();
    // Containment is decided on the resolved path here, since "~/" text says nothing about the
    // workspace until it is expanded.
    if (!path_within(*resolved, *workspace)) return external_file();
    Result<std::string> relative = remainder_below(*workspace, *resolved);
    if (!relative) return relative.failure();
    return journey_document(*workspace, *relative);
  }
  if (trimmed.front() == '/') {
    const fs::path named(std::string{trimmed});
    // The path is tested as written, before its links are resolved. One outside must still be an
    // existing regular file to count as external; one inside is left to the document resolver.
    if (!path_within(named, *workspace)) {
      Result<fs::path> resolved = resolve_existing_local_file_at(reference, bases);
      if (!resolved) return resolved.failure();
      return external_file();
    }
    Result<std::string> relative = remainder_below(*workspace, named);
    if (!relative) return relative.failure();
    return journey_document(*workspace, *relative);
  }
  std::string relative(trimmed);
  // Only relative text is converted: "docs\plan.md" becomes "docs/plan.md".
  for (char& c : relative) {
    if (c == '\\') c = '/';
  }
  return journey_document(*workspace, relative);
}

// Limits are checked over the whole list before the disk is touched, and one oversized reference
// fails the call. Otherwise the result keeps the input's order, duplicates and untrimmed spelling.
Result<ordered_json> inspect_local_references(const std::vector<std::string>& references,
                                              const std::optional<std::string>& base_path) {
  bool bounded = references.size() <= kMaxInspectedReferences;
  for (const std::string& reference : references) bounded = bounded && reference.size() <= kMaxReferenceBytes;
  if (!bounded) return fail("Local reference inspection exceeds its bounded input.");
  ordered_json kept = ordered_json::array();
  for (const std::string& reference : references) {
    // The reason for a failure is dropped: a reference that does not resolve is simply left out,
    // even when the cause is a bad base path.
    if (resolve_existing_local_file(reference, base_path)) kept.push_back(reference);
  }
  return kept;
}

// The launch check and the opening both use the resolved path, so a link called "notes.txt" that
// leads to a script is judged as the script.
Status open_local_reference(Desktop& desktop, std::string_view reference, const std::optional<std::string>& base_path) {
  Result<fs::path> file = resolve_existing_local_file(reference, base_path);
  if (!file) return file.failure();
  // The model's text names the file: one that would run is only shown.
  if (launches_when_opened(*file)) {
    Status revealed = desktop.reveal(*file);
    if (!revealed) return reworded(revealed.failure(), "Could not open local reference: " + revealed.error());
    return {};
  }
  return open_path(desktop, *file);
}

}  // namespace quillmar
