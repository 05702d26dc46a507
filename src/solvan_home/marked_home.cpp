#include "solvan_home/marked_home.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "solvan_home/path_text.h"
#include "support/files.h"
#include "support/unique_fd.h"

namespace quillmar {

namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool valid_home_id(std::string_view id) {
  if (id.size() < 8 || id.size() > 64 || !is_ascii_alnum(id.front())) return false;
  for (char c : id) {
    if (!is_ascii_alnum(c) && c != '-') return false;
  }
  return true;
}

// The components of an absolute path below "/": repeated and trailing
// separators and "." components dropped, ".." kept.
std::vector<std::string_view> components(const std::string& path) {
  std::vector<std::string_view> parts;
  std::string_view rest = path;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return parts;
}

enum class Entry { Folder, Link, Other };

// Opens `name` inside `folder` without following a symbolic link (O_PATH:
// only search permission is needed) and tells what it is. `*fd` is the
// folder's descriptor when the entry is a Folder; Other covers a missing or
// unreachable entry and anything that is neither a folder nor a link.
Entry open_entry(int folder, const char* name, UniqueFd* fd) {
  *fd = UniqueFd(::openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!fd->valid() || ::fstat(fd->get(), &st) != 0) return Entry::Other;
  if (S_ISDIR(st.st_mode)) return Entry::Folder;
  *fd = UniqueFd(-1);
  return S_ISLNK(st.st_mode) ? Entry::Link : Entry::Other;
}

}  // namespace

std::optional<HomeMarker> parse_marker(const ordered_json& value) {
  Result<ObjectReader> reader = ObjectReader::exact(value, {"createdAt", "homeId", "line"});
  if (!reader) return std::nullopt;
  Result<std::string> line = reader->string("line");
  Result<std::string> home_id = reader->string("homeId");
  Result<std::string> created_at = reader->string("createdAt");
  if (!line || *line != "0.3") return std::nullopt;
  if (!home_id || !valid_home_id(*home_id)) return std::nullopt;
  if (!created_at || created_at->empty()) return std::nullopt;
  return HomeMarker{std::move(home_id).value(), std::move(created_at).value()};
}

Result<MarkedHome> MarkedHome::open(const std::filesystem::path& path, FileIdentities* inputs) {
  const std::string shown = path_text(path);
  if (!path.is_absolute()) return fail("The home path " + shown + " must be absolute.");

  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return fail(shown + " is not a marked 0.3 home: it does not exist.");
  if (!S_ISDIR(st.st_mode)) {
    return fail(shown + " is not a marked 0.3 home: it is a symlink or not a directory.");
  }

  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return fail("Could not resolve " + shown + ": " + system_text(errno));
  std::string canonical(resolved);
  std::free(resolved);

  const std::vector<std::string_view> parts = components(canonical);
  const std::string linked = shown + " passes through a symlink; name the home by its real path.";
  if (components(path.native()) != parts) return fail(linked);

  // From here the folders are reached one level at a time without following
  // any link, so a link swapped in after the checks above is refused too.
  const std::string unmarked = shown + " is not a marked 0.3 home.";
  if (inputs != nullptr) {
    std::filesystem::path along = "/";
    for (std::string_view part : parts) inputs->note_place(along /= part);
    inputs->note_place(along / kHomeMarkerFolder);
    inputs->note(along / kHomeMarkerFolder / kHomeMarkerFile);
  }
  UniqueFd folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return fail(unmarked);
  for (std::string_view part : parts) {
    UniqueFd next(-1);
    Entry entry = open_entry(folder.get(), std::string(part).c_str(), &next);
    if (entry == Entry::Link) return fail(linked);
    if (entry == Entry::Other) return fail(unmarked);
    folder = std::move(next);
  }
  UniqueFd marker_folder(-1);
  if (open_entry(folder.get(), kHomeMarkerFolder, &marker_folder) != Entry::Folder) return fail(unmarked);

  // The final component is opened without following a link; the folders
  // before it are the descriptor's own.
  const std::filesystem::path marker_path =
      std::filesystem::path("/proc/self/fd") / std::to_string(marker_folder.get()) / kHomeMarkerFile;
  Result<std::string> bytes = read_bounded_file(marker_path, kHomeMarkerMaxBytes);
  if (!bytes) return fail(unmarked);
  Result<ordered_json> parsed = parse_strict_json(*bytes);
  if (!parsed) return fail(unmarked);
  std::optional<HomeMarker> marker = parse_marker(*parsed);
  if (!marker) return fail(unmarked);

  return MarkedHome{std::filesystem::path(std::move(canonical)), path / kHomeDatabaseFile, std::move(marker->home_id),
                    std::move(marker->created_at)};
}

}  // namespace quillmar
