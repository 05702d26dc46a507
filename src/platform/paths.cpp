/*
 * Finds folders from the environment, the password database and the kernel's /proc/self links, and
 * returns a path or an error. The home lookup feeds the data folder and the executable's own
 * location feeds the resources folder, with a failure below handed up unchanged. No result is
 * cached, so a changed variable shows at the next call.
 */
#include "platform/paths.h"
#include "support/unique_fd.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

namespace quillmar {

namespace {

// The value of an environment variable when it is an absolute path.
const char* absolute_env(const char* name) {
  // An empty value fails the '/' test as well, so it counts as unset.
  const char* value = std::getenv(name);
  return value != nullptr && value[0] == '/' ? value : nullptr;
}

Result<std::filesystem::path> password_home() {
  // sysconf gives -1 when it has no hint, and 4096 bytes is then the first try.
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 4096);
  struct passwd entry;
  struct passwd* found = nullptr;
  int error;
  // ERANGE means the buffer was too small. The strings of entry lie inside buffer, so pw_dir must
  // be copied out before buffer goes.
  while ((error = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  // A user without an entry gives error 0 and a null found, so both are tested.
  if (error != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return fail("The home folder could not be found.");
  }
  return std::filesystem::path(found->pw_dir);
}

}  // namespace

Result<std::filesystem::path> home_dir() {
  if (const char* home = absolute_env("HOME")) return std::filesystem::path(home);
  return password_home();
}

Result<std::filesystem::path> app_data_dir(std::string_view bundle_identifier) {
  // The explicit length 2 keeps the NUL in the searched set; a plain literal would end before it.
  if (bundle_identifier.empty() || bundle_identifier == "." || bundle_identifier == ".." ||
      bundle_identifier.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return fail("The bundle identifier is not a single folder name.");
  }
  std::filesystem::path data_home;
  if (const char* xdg = absolute_env("XDG_DATA_HOME")) {
    data_home = xdg;
  } else {
    Result<std::filesystem::path> home = home_dir();
    if (!home) return home;
    data_home = *home / ".local" / "share";
  }
  return data_home / std::string(bundle_identifier);
}

Result<std::filesystem::path> executable_path() {
  std::string exe(256, '\0');
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", exe.data(), exe.size());
    if (n < 0) return fail("The running executable could not be found.");
    // readlink cuts a long name silently, so a result that fills the buffer may be incomplete: 256
    // bytes read into 256 is tried again with 512.
    if (static_cast<size_t>(n) < exe.size()) {
      exe.resize(static_cast<size_t>(n));
      return std::filesystem::path(exe);
    }
    exe.resize(exe.size() * 2);
  }
}

Result<std::filesystem::path> resources_dir() {
  Result<std::filesystem::path> exe = executable_path();
  if (!exe) return exe;
  // /opt/q/bin/app gives /opt/q/share/quillmar.
  return exe->parent_path().parent_path() / "share" / "quillmar";
}

Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  auto failed = [](int error) { return Error{system_text(error), ErrorKind::Io, error}; };
  UniqueFd owner(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!owner.valid()) return failed(errno);
  const int fd = owner.get();
  struct stat opened;
  char name[PATH_MAX + 1];
  ssize_t length = -1;
  // opened is filled only when fstat succeeds; otherwise length stays -1 and the comparison below
  // is not reached.
  if (::fstat(fd, &opened) == 0) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    length = ::readlink(link.c_str(), name, PATH_MAX);
  }
  owner.reset();
  // An object without a path, such as a pipe, has a link text that does not begin with '/'.
  if (length > 0 && name[0] == '/') {
    std::filesystem::path resolved(std::string(name, static_cast<size_t>(length)));
    struct stat named;
    if (::stat(resolved.c_str(), &named) == 0 && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
      return resolved;
    }
  }
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(path, ec);
  if (ec) return failed(ec.value());
  return resolved;
}

}  // namespace quillmar
