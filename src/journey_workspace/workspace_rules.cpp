/*
 * Holds the path and metadata rules for showing a workspace, each a function without shared state.
 * Text from the page goes through validate_document_relative_path before it becomes a path, and
 * documentation_relative_path goes the other way, from a canonical path back to text, relying on
 * path_within.
 */
#include "journey_workspace/workspace_rules.h"

#include <array>

#include "solvan_home/path_text.h"
#include "support/unicode.h"
#include "support/utf8.h"

namespace quillmar {

namespace fs = std::filesystem;

Result<fs::path> bounded_documentation_root(const fs::path& folder) {
  std::error_code ec;
  fs::path root = fs::canonical(folder, ec);
  if (ec) return fail("Could not resolve the selected Journey workspace.");
  // A failed check also answers false, so it ends in the same refusal.
  if (!fs::is_directory(root, ec)) return fail("The selected Journey workspace is not a directory.");
  return root;
}

bool omitted_workspace_component(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kOmitted = {
      "deps", "dist", "venv", "build", "coverage", "incremental", "__pycache__", "node_modules"};
  // Matching is exact and by name alone: "build" is omitted, "Build" is not, and a plain file
  // called "dist" is omitted like a folder.
  if (name.starts_with('.')) return true;
  for (std::string_view omitted : kOmitted) {
    if (name == omitted) return true;
  }
  return false;
}

Result<fs::path> validate_document_relative_path(std::string_view text) {
  if (is_blank(text) || text.find('\0') != std::string_view::npos) {
    return fail("Document relative path is required.");
  }
  auto outside = [] { return fail("Artifact path is outside the visible Journey workspace."); };
  // Only this copy has its backslashes turned; the returned path is built from `text` as it came.
  std::string checking(text);
  for (char& c : checking) {
    if (c == '\\') c = '/';
  }
  auto ascii_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (checking.starts_with('/')) return outside();
  // "c:\notes" has become "c:/notes" by now and is refused as a drive path.
  if (checking.size() >= 3 && ascii_letter(checking[0]) && checking[1] == ':' && checking[2] == '/') return outside();
  size_t start = 0;
  for (;;) {
    size_t end = checking.find('/', start);
    std::string_view segment = std::string_view(checking).substr(start, end == std::string::npos ? end : end - start);
    // An empty segment covers doubled and trailing slashes: "a//b" and "a/" are both refused.
    if (segment.empty() || segment == "." || segment == "..") return outside();
    if (end == std::string::npos) break;
    start = end + 1;
  }
  fs::path path{std::string(text)};
  if (path.is_absolute()) return outside();
  for (const fs::path& component : path) {
    const std::string& name = component.native();
    if (name.empty() || name == "." || name == ".." || name == "/") return outside();
    if (omitted_workspace_component(path_text(component))) return outside();
  }
  return path;
}

Result<std::string> documentation_relative_path(const fs::path& root, const fs::path& canonical) {
  if (!path_within(canonical, root)) return fail("Documentation item escaped the allowed root.");
  auto c = canonical.begin();
  // Steps past as many components as the root has, which is sound because path_within has just
  // matched them. With root /w/p, /w/p/docs/a.md gives "docs/a.md"; the root itself gives nothing
  // and is refused below.
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (!r->empty()) ++c;
  }
  std::string out;
  for (; c != canonical.end(); ++c) {
    if (c->empty()) continue;
    if (!out.empty()) out += '/';
    out += path_text(*c);
  }
  if (out.empty()) return fail("Documentation item has no relative path.");
  return out;
}

std::string documentation_preview_kind(const fs::path& file) {
  const std::string name = file.filename().native();
  size_t dot = name.rfind('.');
  // ".md" has its only dot at 0, so it counts as a name without an extension.
  if (dot == std::string::npos || dot == 0) return "unavailable";
  std::string extension = name.substr(dot + 1);
  if (!is_valid_utf8(extension)) return "unavailable";
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (extension == "md" || extension == "markdown") return "markdown";
  if (extension == "txt") return "text";
  return "unavailable";
}

std::optional<uint64_t> documentation_modified_at(const struct stat& metadata) {
  if (metadata.st_mtim.tv_sec < 0) return std::nullopt;
  // 5 s and 250,000,000 ns give 5250.
  return static_cast<uint64_t>(metadata.st_mtim.tv_sec) * 1000 +
         static_cast<uint64_t>(metadata.st_mtim.tv_nsec) / 1000000;
}

// Comparing whole components keeps /a/bc out of /a/b, which a text prefix would let in. Links and
// ".." are not resolved, so both paths should be canonical.
bool path_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
    ++i;
  }
  return true;
}

}  // namespace quillmar
