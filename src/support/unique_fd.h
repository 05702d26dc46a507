// UniqueFd: the one owner of a file descriptor, closed when the owner goes.
// For descriptors whose close() tells nothing worth a caller's attention
// (read ends, paths, folders, pipes); a written file whose close() must be
// checked goes through support/files.
#pragma once

#include <unistd.h>

#include <utility>

namespace quillmar {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Owns `fd`; a negative value owns nothing.
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes what is owned, then owns `fd`.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace quillmar
