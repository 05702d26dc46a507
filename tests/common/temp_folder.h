// A fresh folder under the system's temporary folder, removed afterwards,
// and whole-file helpers for arranging and checking what the code under test
// reads and writes.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

namespace quillmar::testing {

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillmar-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Replaces the file at `path` with `bytes`; its folder must exist.
inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Writes `bytes` at `path` (parents created) with `mode`.
inline void put_file(const std::filesystem::path& path, const std::string& bytes, mode_t mode = 0644) {
  std::filesystem::create_directories(path.parent_path());
  write_file(path, bytes);
  ::chmod(path.c_str(), mode);
}

// Writes `bytes` over the file at `path` in place (same inode, and the same
// size when the old text was as long) and puts its modification time back:
// only the change time tells. False when the file could not be rewritten.
inline bool rewrite_keeping_mtime(const std::filesystem::path& path, const std::string& bytes) {
  struct stat before;
  if (::stat(path.c_str(), &before) != 0) return false;
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  timespec times[2] = {before.st_atim, before.st_mtim};
  return written && ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

// The bytes of the file at `path`, or nothing when it cannot be opened.
inline std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The bytes of the file at `path`, empty when it cannot be opened.
inline std::string read_text(const std::filesystem::path& path) { return read_file(path).value_or(""); }

// The permission bits (with set-id and sticky) of `path` itself, not
// following a link; 0 when it does not exist.
inline mode_t mode_of(const std::filesystem::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The names in `folder`; none when it cannot be listed.
inline std::set<std::string> entries(const std::filesystem::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

}  // namespace quillmar::testing
