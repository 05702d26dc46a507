/*
 * Lists one level of a journey's documentation folder as JSON. An optional relative path is
 * checked and resolved to a folder inside the root, then the entries are read, filtered, checked
 * against the root and finally sorted. Folders come back with no children and `childrenLoaded`
 * false, so a deeper level takes another call with that folder's `relativePath`. A failure on one
 * entry fails the whole listing, so a partial tree is not returned.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "journey_workspace/journey_preferences.h"
#include "journey_workspace/workspace_io.h"
#include "journey_workspace/workspace_readers.h"
#include "journey_workspace/workspace_rules.h"
#include "solvan_home/path_text.h"
#include "support/unicode.h"

namespace quillmar {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr size_t kMaxFolderEntries = 10000;
constexpr size_t kMaxFolderDepth = 16;

// One listed entry, with its sort keys kept beside the JSON so that comparisons need not derive
// them again.
struct Node {
  bool folder = false;
  std::string name;
  std::u32string sort_key;  // the name, fully lower-cased
  std::u32string exact;     // the name as scalars
  ordered_json json;
};

std::u32string lowercase(const std::u32string& name) {
  std::u32string out;
  for (char32_t c : name) out += full_lowercase(c);
  return out;
}

// Folders first; then by lower-cased name, then by exact name, scalar by
// scalar with a shorter prefix first.
bool node_before(const Node& a, const Node& b) {
  if (a.folder != b.folder) return a.folder;
  if (a.sort_key != b.sort_key) return a.sort_key < b.sort_key;
  // Breaks ties between names that differ only in case: `README` and `readme` share a sort key,
  // and `R` (0x52) comes before `r` (0x72).
  return a.exact < b.exact;
}

// The requested folder below the root, each component examined without
// following a symbolic link.
Result<fs::path> requested_folder(const fs::path& root, const std::string& relative) {
  Result<fs::path> validated = validate_document_relative_path(relative);
  if (!validated) return validated.failure();
  // Counts path components, so `a/b/c` has depth 3; sixteen pass and a seventeenth fails before
  // the disk is touched.
  size_t depth = static_cast<size_t>(std::distance(validated->begin(), validated->end()));
  if (depth > kMaxFolderDepth) return fail("Journey workspace hierarchy exceeds the bounded depth limit.");
  fs::path partial = root;
  for (const fs::path& component : *validated) {
    partial /= component;
    struct stat st;
    // lstat does not follow a link in the last component only, so every prefix of the path is
    // tested in turn.
    if (::lstat(partial.c_str(), &st) != 0) return fail("Could not resolve the selected Journey folder.");
    if (S_ISLNK(st.st_mode)) return fail("Symbolic-link folders are outside the Artifacts boundary.");
  }
  std::error_code ec;
  fs::path canonical = fs::canonical(partial, ec);
  if (ec) return fail("Could not resolve the selected Journey folder.");
  // The resolved path must lie within the root too, so the result does not rest on the component
  // checks alone. is_directory returns false on an error, which ends in the same failure.
  if (!path_within(canonical, root) || !fs::is_directory(canonical, ec)) {
    return fail("Artifact folder is outside the allowed Journey root.");
  }
  return canonical;
}

}  // namespace

Result<ordered_json> list_journey_documentation_at(const fs::path& project_folder,
                                                   const std::optional<std::string>& relative_path) {
  Result<fs::path> root = bounded_documentation_root(project_folder);
  if (!root) return root.failure();

  fs::path folder = *root;
  std::string label = path_text(root->filename());
  // A blank path means the same as none: the root itself is listed.
  if (relative_path && !is_blank(*relative_path)) {
    Result<fs::path> requested = requested_folder(*root, *relative_path);
    if (!requested) return requested.failure();
    folder = *requested;
    label = path_text(fs::path(*relative_path).filename());
  }
  if (label.empty()) label = "Journey";

  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return fail("Could not read the Journey documentation hierarchy.");
  // Closes the directory on each of the many returns below.
  struct Closer {
    DIR* dir;
    ~Closer() { ::closedir(dir); }
  } closer{dir};

  std::vector<Node> nodes;
  size_t delivered = 0;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before each call because calls in the loop body may have set it.
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return fail("Could not read a Journey documentation entry.");
      break;
    }
    const std::string raw_name = entry->d_name;
    if (raw_name == "." || raw_name == "..") continue;
    // Entries skipped further down count as well, which bounds the work and not just the result:
    // the 10001st entry fails the listing.
    if (++delivered > kMaxFolderEntries) {
      return fail("Journey workspace directory exceeds the bounded entry limit.");
    }
    // `name` is the text for display, sorting and the omission test; `raw_name` keeps the exact
    // bytes needed to reach the entry on disk.
    std::string name = path_text(fs::path(raw_name));
    if (omitted_workspace_component(name)) continue;

    const fs::path path = folder / raw_name;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) return fail("Could not inspect a Journey documentation entry.");
      // Some file systems do not report a type. DT_REG here means only "not a link"; the lstat
      // below tells folders from files.
      type = S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    if (type == DT_LNK) continue;

    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (ec) return fail("Could not resolve a Journey documentation entry.");
    if (!path_within(canonical, *root)) return fail("Documentation item escaped the allowed root.");

    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return fail("Could not inspect Journey documentation metadata.");
    const bool is_folder = S_ISDIR(st.st_mode);
    if (!is_folder && !S_ISREG(st.st_mode)) continue;  // pipes, sockets, devices

    Result<std::string> relative = documentation_relative_path(*root, canonical);
    if (!relative) return relative.failure();

    ordered_json node;
    node["relativePath"] = *relative;
    node["name"] = name;
    node["kind"] = is_folder ? "folder" : "file";
    node["previewKind"] = is_folder ? std::string("unavailable") : documentation_preview_kind(canonical);
    if (!is_folder) node["sizeBytes"] = static_cast<uint64_t>(st.st_size);
    if (std::optional<uint64_t> modified = documentation_modified_at(st)) node["modifiedAt"] = *modified;
    node["children"] = ordered_json::array();
    // A file has no children to fetch, so it counts as loaded.
    node["childrenLoaded"] = !is_folder;

    std::u32string exact = workspace_io::scalars(name);
    // Braced initializers are evaluated left to right, so `lowercase(exact)` reads the string
    // before the next initializer moves it away.
    nodes.push_back(Node{is_folder, std::move(name), lowercase(exact), std::move(exact), std::move(node)});
  }
  std::stable_sort(nodes.begin(), nodes.end(), node_before);

  ordered_json items = ordered_json::array();
  for (Node& node : nodes) items.push_back(std::move(node.json));
  ordered_json tree;
  // Also "empty" when the folder has entries but all of them were skipped.
  tree["status"] = items.empty() ? "empty" : "ready";
  tree["rootLabel"] = label;
  tree["items"] = std::move(items);
  return tree;
}

}  // namespace quillmar
