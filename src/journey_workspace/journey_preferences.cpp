/*
 * Looks up a journey's project folder in the registry, and loads and saves the preferences
 * document in the state folder. The folder lookup reads the registry file, searches its tree of
 * nodes for the id and expands a leading `~`. Preferences are treated as opaque text: nothing here
 * parses them, and a save that would change nothing is skipped. A missing preferences file and an
 * empty folder choice both give JSON null, not a failure.
 */
#include "journey_workspace/journey_preferences.h"

#include <sys/stat.h>

#include <cerrno>

#include "home_state/home_state.h"
#include "journey_registry/registry_path.h"
#include "journey_workspace/workspace_io.h"
#include "platform/paths.h"
#include "solvan_home/path_text.h"
#include "support/files.h"
#include "support/unicode.h"
#include "support/utf8.h"

namespace quillmar {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

Result<fs::path> journey_preferences_path(BoundHome& home) {
  const Result<fs::path>& dir = home.state_dir();
  if (!dir) return reworded(dir.failure(), "Could not resolve app data directory: " + dir.error());
  return *dir / kJourneyPreferencesFile;
}

// Searches depth first, a node before its children, and skips anything of the wrong type. A
// matching node without a string `projectPath` ends the search of its list with nothing.
std::optional<std::string> find_registered_journey_path(const nlohmann::json& nodes, std::string_view journey_id) {
  if (!nodes.is_array()) return std::nullopt;
  for (const nlohmann::json& node : nodes) {
    if (!node.is_object()) continue;
    auto id = node.find("id");
    if (id != node.end() && id->is_string() && id->get_ref<const std::string&>() == journey_id) {
      auto path = node.find("projectPath");
      if (path != node.end() && path->is_string()) return path->get<std::string>();
      return std::nullopt;
    }
    auto children = node.find("children");
    if (children != node.end() && children->is_array()) {
      if (std::optional<std::string> found = find_registered_journey_path(*children, journey_id)) return found;
    }
  }
  return std::nullopt;
}

// Only `~` alone or a leading `~/` is expanded: `~/work` becomes `work` under the user's home,
// while `~other/work` is kept as written. Blank text gives no path.
std::optional<fs::path> registered_project_path(std::string_view project_path, const fs::path& user_home) {
  std::string_view text = trim_white_space(project_path);
  if (text.empty()) return std::nullopt;
  if (text == "~") return user_home;
  if (text.starts_with("~/")) return user_home / fs::path(std::string(text.substr(2)));
  return fs::path(std::string(text));
}

Result<fs::path> registered_journey_root(BoundHome& home, std::string_view journey_id) {
  // An embedded NUL is refused along with a blank id, before the registry is read.
  if (is_blank(journey_id) || journey_id.find('\0') != std::string_view::npos) {
    return fail("Journey id is required.");
  }
  Result<fs::path> registry = journey_registry_path(home);
  if (!registry) return registry.failure();
  Result<std::string> text = workspace_io::read_whole_file(*registry);
  if (!text || !is_valid_utf8(*text)) return fail("Could not read the local Journey registry.");
  // Lenient: only `roots` is looked at here; the registry's own reader judges the document.
  nlohmann::json parsed = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a parse error yields a discarded value, so that is tested first.
  // `contains` comes before the index because operator[] on a non-const object would insert a
  // missing key.
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("roots") || !parsed["roots"].is_array()) {
    return fail("The local Journey registry is invalid.");
  }
  std::optional<std::string> found = find_registered_journey_path(parsed["roots"], journey_id);
  Result<fs::path> user_home = home_dir();
  if (!user_home) return reworded(user_home.failure(), "Could not resolve your home folder: " + user_home.error());
  // An unknown id becomes an empty string here, so it ends in the same failure as a journey whose
  // path is missing or blank.
  std::optional<fs::path> folder = registered_project_path(found.value_or(std::string()), *user_home);
  if (!folder) return fail("The selected Journey has no configured workspace path.");
  return *folder;
}

Result<ordered_json> load_journey_preferences(BoundHome& home) {
  Result<fs::path> path = journey_preferences_path(home);
  if (!path) return path.failure();
  struct stat st;
  // JSON null tells the caller that no preferences could be found, as before the first save; a
  // failed stat of any kind counts as that.
  if (::stat(path->c_str(), &st) != 0) return ordered_json(nullptr);
  Result<std::string> text = workspace_io::read_whole_file(*path);
  if (!text) return reworded(text.failure(), "Could not load Journey preferences: " + text.error());
  if (!is_valid_utf8(*text)) return fail("Could not load Journey preferences: the file is not UTF-8 text");
  // The whole file becomes one JSON string; its content is not parsed, so even malformed
  // preferences reach the caller unchanged.
  return ordered_json(std::move(*text));
}

Status save_journey_preferences(BoundHome& home, std::string_view payload) {
  Result<fs::path> path = journey_preferences_path(home);
  if (!path) return path.failure();
  // The folder must exist before the replacement, whose temporary is created inside it.
  Status folder = create_folder(path->parent_path(), 0755);
  if (!folder) return reworded(folder.failure(), "Could not create preferences storage directory: " + folder.error());
  // The page saves the document it loaded right after each load: a stored
  // file already holding these bytes is left as it is (no write, no sync).
  struct stat st;
  // Comparing sizes first spares a read when the lengths already differ. lstat keeps a symbolic
  // link from taking this shortcut, even if its target holds the same bytes.
  if (::lstat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) == payload.size()) {
    Result<std::string> stored = read_whole_file(*path);
    // A failed read is not reported: the save simply goes on to replace the file.
    if (stored && *stored == payload) return {};
  }
  // A crash mid-save leaves the old or the new text whole, never a mix.
  ReplaceOptions options;
  // A sibling of the target, so the rename stays within one folder. The name is fixed, so each
  // save uses the same temporary path.
  options.temporary = path->string() + ".tmp";
  options.mode = 0666;
  Status saved = replace_file(*path, payload, options);
  if (!saved) return reworded(saved.failure(), "Could not save Journey preferences: " + saved.error());
  return {};
}

// Takes the folder chooser's result. An empty choice is a normal answer, and of several paths only
// the first is used.
Result<ordered_json> picked_project_directory(const std::vector<fs::path>& chosen) {
  if (chosen.empty()) return ordered_json(nullptr);
  const fs::path& path = chosen.front();
  struct stat st;
  // lstat looks at the chosen path itself, so a symbolic link to a directory fails the S_ISDIR
  // test below.
  if (::lstat(path.c_str(), &st) != 0) {
    return fail(std::string("Could not inspect selected directory: ") + system_text(errno));
  }
  if (!S_ISDIR(st.st_mode)) return fail("Selected project path is not a safe directory.");
  return ordered_json(path_text(path));
}

}  // namespace quillmar
