// Result<T>: a value or one Error. An error's text is what users and the
// page see (a finished sentence or a stable snake_case code); beside it an
// Error may carry what a caller needs to tell failures apart without reading
// the text: its kind, the errno behind it and, for the file layer, the step
// that failed.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace quillmar {

enum class ErrorKind {
  Failed,          // nothing more is known than the text
  NotFound,        // no entry at the path (ENOENT)
  NotRegularFile,  // a symbolic link, folder, FIFO, socket or device where a regular file was needed
  TooLarge,        // more bytes than the bound
  Io,              // a system call failed; os_error tells how
};

// The step of the file layer (support/files.h) that failed.
enum class FileStep {
  None,
  Open,          // opening a file to read it
  Inspect,       // fstat() or stat() of what is read, or of a folder being created
  Read,          // read()
  Create,        // creating a new file or a replace's temporary
  RemoveStale,   // unlinking a stale entry at a temporary's name
  SetMode,       // fchmod() of a new file
  Write,         // write()
  Flush,         // fsync() of a file
  Close,         // close() of a written file
  Rename,        // rename() of a temporary over its target
  FlushFolder,   // opening a folder to flush it, or its fsync()
  CreateFolder,  // mkdir() of a folder
};

struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::Failed;
  int os_error = 0;  // the errno behind the failure, or 0
  FileStep step = FileStep::None;
};

inline Error fail(std::string text) { return Error{std::move(text)}; }

// `error` with `text` in place of its own; its kind, errno and step kept. For
// a caller that puts its own sentence on a failure it passes up.
inline Error reworded(Error error, std::string text) {
  error.text = std::move(text);
  return error;
}

// The operating system's text for an errno value ("No such file or
// directory"), without a closing period.
std::string system_text(int error);

// The operating system's text alone for the errno behind `error`; the
// error's own text when no errno is behind it.
std::string system_text(const Error& error);

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // The error's text.
  const std::string& error() const { return std::get<1>(v_).text; }
  // The whole error: text, kind, errno and step. `return r.failure();`
  // passes it on unchanged.
  const Error& failure() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : error_(std::move(e)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_->text; }
  const Error& failure() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace quillmar
