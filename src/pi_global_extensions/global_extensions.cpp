/*
 * Collects the extension files Pi is to load from an agent folder: first those of the packages
 * listed in settings.json, then those in its extensions folder. Both sources pass their candidates
 * to admit_entry, which resolves links, refuses conversation writers and drops duplicates, so the
 * paths stay in the order of first admission. Nothing here fails as a whole: an entry that cannot
 * be used is skipped, usually with a warning in the same result.
 */
#include "pi_global_extensions/global_extensions.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <system_error>

#include "solvan_home/path_text.h"
#include "support/files.h"
#include "support/json.h"

namespace quillmar {

namespace {

// Searched for as a substring, so a longer name that contains it is refused as well.
constexpr std::string_view kConversationWriter = "solvan-logger";
constexpr std::string_view kWriterRefusal = "conversation writers stay excluded from Desktop invocations.";

// A regular file, symbolic links followed.
bool is_file(const std::filesystem::path& path) {
  struct stat st;
  // A missing path, a dangling link and a folder all give false.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The whole file at `path` (links followed, no size bound), parsed.
std::optional<ordered_json> read_json(const std::filesystem::path& path) {
  // Each failure, from a missing file to malformed JSON, gives the same empty result; a caller
  // that must tell a missing file from a broken one tests is_file first.
  std::error_code ec;
  std::filesystem::path target = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  Result<std::string> text = read_bounded_file(target, UINT64_MAX);
  if (!text) return std::nullopt;
  Result<ordered_json> parsed = parse_strict_json(*text);
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

// manifest["pi"]["extensions"] when it is a list.
const ordered_json* declared_extensions(const ordered_json& manifest) {
  // The returned pointer refers into `manifest`, which must outlive it. An empty list is still a
  // list and gives a non-null pointer, so it counts as declared.
  if (!manifest.is_object()) return nullptr;
  auto pi = manifest.find("pi");
  if (pi == manifest.end() || !pi->is_object()) return nullptr;
  auto extensions = pi->find("extensions");
  if (extensions == pi->end() || !extensions->is_array()) return nullptr;
  return &*extensions;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Letter case matters: "a.ts" counts, "a.TS" does not.
bool is_extension_file_name(std::string_view name) {
  return ends_with(name, ".ts") || ends_with(name, ".js") || ends_with(name, ".mjs") || ends_with(name, ".cjs");
}

void add_packages(const std::filesystem::path& agent_dir, const std::vector<std::string>& excepted,
                  GlobalExtensionResolution& out) {
  const std::filesystem::path settings = agent_dir / "settings.json";
  // Having no settings file is normal and gives no warning; one that exists but cannot be read or
  // parsed does.
  if (!is_file(settings)) return;
  std::optional<ordered_json> document = read_json(settings);
  if (!document) {
    out.warnings.push_back("Global Pi settings could not be read; installed extension packages were not loaded.");
    return;
  }
  if (!document->is_object()) return;
  auto packages = document->find("packages");
  if (packages == document->end() || !packages->is_array()) return;

  for (const ordered_json& member : *packages) {
    if (!member.is_string()) {
      out.warnings.push_back("A global Pi package entry is not a string and was not loaded.");
      continue;
    }
    const std::string& source = member.get_ref<const std::string&>();
    const std::string quoted = "Global Pi package '" + source + "' ";
    // rfind with start position 0 can match only at the beginning, which makes this a prefix test.
    if (source.rfind("npm:", 0) != 0) {
      out.warnings.push_back(quoted + "uses an unsupported source and was not loaded.");
      continue;
    }
    // Cutting the four characters of the prefix turns "npm:foo" into "foo", the form that
    // `excepted` is compared with and that names the folder under node_modules.
    const std::string name = source.substr(4);
    if (source == "npm:solvan-loom") {
      out.warnings.push_back(quoted + "was refused: Quillmar reaches Solvan only through its own host.");
      continue;
    }
    if (std::find(excepted.begin(), excepted.end(), name) != excepted.end()) {
      out.warnings.push_back(quoted + "was not loaded: Quillmar runs its own copy.");
      continue;
    }
    // This judges the package by its name alone; admit_entry repeats the search on each entry's
    // resolved path.
    if (name.find(kConversationWriter) != std::string::npos) {
      out.warnings.push_back(quoted + "was refused: " + std::string(kWriterRefusal));
      continue;
    }
    // A scoped name (scope/name) is a nested folder.
    const std::filesystem::path folder =
        agent_dir / "npm" / "node_modules" / std::filesystem::path(name).relative_path();
    // relative_path above drops a leading slash from the name; joined as an absolute path, it
    // would replace the agent folder instead of extending it.
    std::optional<ordered_json> manifest = read_json(folder / "package.json");
    if (!manifest) {
      out.warnings.push_back(quoted + "has no readable package.json and was not loaded.");
      continue;
    }
    const ordered_json* entries = declared_extensions(*manifest);
    if (entries == nullptr) {
      out.warnings.push_back(quoted + "declares no pi.extensions entries and was not loaded.");
      continue;
    }
    const std::string label = "package '" + source + "'";
    // Entries are judged one by one, so a bad one costs a warning and the package's others are
    // still admitted.
    for (const ordered_json& entry : *entries) {
      if (entry.is_string()) {
        admit_entry(folder / entry.get<std::string>(), label, out);
      } else {
        out.warnings.push_back(quoted + "declares a non-string extension entry that was not loaded.");
      }
    }
  }
}

void add_user_extensions(const std::filesystem::path& agent_dir, GlobalExtensionResolution& out) {
  std::error_code ec;
  std::filesystem::directory_iterator it(agent_dir / "extensions", ec);
  // A missing or unreadable extensions folder simply means there are no user extensions.
  if (ec) return;
  std::vector<std::filesystem::path> entries;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // An error in the middle of the listing ends it quietly; the entries gathered so far are still
    // used.
    if (ec) break;
    entries.push_back(it->path());
  }
  // A directory is listed in no particular order, so sorting makes the result repeatable. The
  // comparison is by bytes: "B.ts" comes before "a.ts".
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.filename().native() < b.filename().native(); });

  for (const std::filesystem::path& entry : entries) {
    const std::string raw_name = entry.filename().native();  // a copy: filename() is a temporary
    const std::string name = path_text(entry.filename());
    const std::string label = "user extension '" + name + "'";
    if (is_file(entry)) {
      if (is_extension_file_name(raw_name)) {
        admit_entry(entry, label, out);
      } else {
        out.warnings.push_back("Global Pi user extension '" + name + "' is not an extension file and was not loaded.");
      }
      continue;
    }
    const std::filesystem::path manifest_path = entry / "package.json";
    std::optional<ordered_json> manifest;
    if (is_file(manifest_path)) manifest = read_json(manifest_path);
    // A declared list settles the matter, even an empty one: the index files are then not tried. A
    // manifest that cannot be read is treated like an absent one and falls through to them.
    if (const ordered_json* listed = manifest ? declared_extensions(*manifest) : nullptr) {
      for (const ordered_json& member : *listed) {
        if (member.is_string()) admit_entry(entry / member.get<std::string>(), label, out);
      }
      continue;
    }
    // At most one index file is taken, and index.ts wins when both exist.
    if (is_file(entry / "index.ts")) {
      admit_entry(entry / "index.ts", label, out);
    } else if (is_file(entry / "index.js")) {
      admit_entry(entry / "index.js", label, out);
    } else {
      out.warnings.push_back("Global Pi user extension '" + name +
                             "' has no resolvable extension entry and was not loaded.");
    }
  }
}

}  // namespace

// Adds one candidate to the result or records why not; `label` only names its source in the
// warnings. The result is changed in place, which lets duplicates be found across packages and
// user extensions.
void admit_entry(const std::filesystem::path& entry, std::string_view label, GlobalExtensionResolution& resolution) {
  std::error_code ec;
  // A NUL would cut the path short at the system call: such an entry names nothing.
  std::filesystem::path canonical;
  if (entry.native().find('\0') == std::string::npos) canonical = std::filesystem::canonical(entry, ec);
  // Both tests are needed: a failed lookup sets `ec`, while a path with a NUL skips the lookup and
  // leaves `ec` clear and `canonical` empty.
  if (ec || canonical.empty()) {
    resolution.warnings.push_back("Extension entry '" + path_text(entry) + "' from " + std::string(label) +
                                  " does not exist and was not loaded.");
    return;
  }
  // The resolved path is searched, so a link with another name does not hide its target, and a
  // match in a parent folder's name counts too.
  if (path_text(canonical).find(kConversationWriter) != std::string::npos) {
    resolution.warnings.push_back("Extension entry from " + std::string(label) +
                                  " was refused: " + std::string(kWriterRefusal));
    return;
  }
  // Comparing resolved paths means two links to one file give a single entry, at the place of the
  // first.
  if (std::find(resolution.paths.begin(), resolution.paths.end(), canonical) == resolution.paths.end()) {
    resolution.paths.push_back(std::move(canonical));
  }
}

GlobalExtensionResolution resolve_global_pi_extensions_except(const std::filesystem::path& agent_dir,
                                                              const std::vector<std::string>& excepted) {
  GlobalExtensionResolution out;
  // Packages go first, so a file reachable from both sources keeps its place among the packages.
  add_packages(agent_dir, excepted, out);
  add_user_extensions(agent_dir, out);
  return out;
}

}  // namespace quillmar
