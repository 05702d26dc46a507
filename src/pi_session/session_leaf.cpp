/*
 * Describes the last entry of a session file by reading backwards from its end instead of loading
 * it all. The file is checked and opened, then a window at its end doubles until it holds the
 * whole last line, which is parsed and reduced to a few fields. An empty or blank file, or one
 * whose last line is the "session" entry, gives an empty optional rather than an error.
 */
#include "pi_session/session_leaf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "pi_session/session_tail.h"
#include "support/fault_injection.h"
#include "support/unique_fd.h"

namespace quillmar {

namespace {

Error read_error(int error, const std::filesystem::path& path) {
  return fail("Could not read " + path.string() + ": " + system_text(error) + ".");
}

// Everything from `offset` to where reading stops; bytes appended after the
// size was taken are included.
Result<std::string> read_from(int fd, uint64_t offset, uint64_t expected, const std::filesystem::path& path) {
  std::string buffer;
  buffer.resize(expected);
  size_t filled = 0;
  for (;;) {
    // A full buffer must grow before the next read: asking for 0 bytes would return 0 and pass for
    // the end of the file.
    if (filled == buffer.size()) buffer.resize(buffer.size() + 64 * 1024);
    int injected = injected_fault(FaultPoint::Read);
    ssize_t got = injected != 0 ? -1
                                : ::pread(fd, buffer.data() + filled, buffer.size() - filled,
                                          static_cast<off_t>(offset + filled));
    if (got < 0) {
      int error = injected != 0 ? injected : errno;
      // Nothing was added to the filled count, so the retry asks for the same offset again.
      if (error == EINTR) continue;
      return read_error(error, path);
    }
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  // Drops the unused room, which also covers a file that became shorter than expected.
  buffer.resize(filled);
  return buffer;
}

// ASCII white space without the vertical tab.
bool is_trimmed_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// A missing key, a value of another type and a non-object all give null, so callers need no checks
// of their own.
ordered_json string_or_null(const ordered_json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return *it;
}

}  // namespace

Result<std::optional<ordered_json>> read_pi_session_leaf(const std::filesystem::path& path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link is refused below as not being a regular file.
  if (injected_fault(FaultPoint::Examine) != 0 || ::lstat(path.c_str(), &st) != 0) {
    return fail(std::string(kLeafJsonlUnavailable));
  }
  if (!S_ISREG(st.st_mode)) return fail(std::string(kLeafJsonlBound));

  // The path may change after the check above: O_NOFOLLOW refuses a link put there since, and
  // O_NONBLOCK keeps the open from waiting on a FIFO.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return fail(std::string(kLeafJsonlUnavailable));
  // Examines the file actually opened, and its size replaces the one from lstat.
  if (::fstat(fd.get(), &st) != 0) return fail(std::string(kLeafJsonlUnavailable));
  if (!S_ISREG(st.st_mode)) return fail(std::string(kLeafJsonlBound));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size == 0) return std::optional<ordered_json>();

  std::string line;
  // With a first window of w and a file of 3w bytes, the reads start at 2w, then w, then 0. Each
  // pass reads its whole window afresh.
  for (uint64_t window = kLeafFirstWindow;; window *= 2) {
    const uint64_t offset = window < size ? size - window : 0;
    Result<std::string> tail = read_from(fd.get(), offset, size - offset, path);
    if (!tail) return tail.failure();
    std::string_view bytes = *tail;
    // Only the session counts, not a torn tail after it; a window that
    // holds no end of the session yet grows.
    const size_t session = pi_session_length(bytes);
    if (session == 0 && offset > 0) {
      if (window >= kLeafLargestWindow) return fail(std::string(kLeafBound));
      continue;
    }
    bytes = bytes.substr(0, session);
    while (!bytes.empty() && is_trimmed_space(bytes.back())) bytes.remove_suffix(1);
    if (bytes.empty()) return std::optional<ordered_json>();
    // A line feed before the last line proves that the line starts inside the window. Without one
    // its beginning may be cut off, so the line is taken only if the window covers the whole file.
    size_t feed = bytes.rfind('\n');
    if (feed != std::string_view::npos) {
      line.assign(bytes.substr(feed + 1));
      break;
    }
    if (size <= window) {
      line.assign(bytes);
      break;
    }
    if (window >= kLeafLargestWindow) return fail(std::string(kLeafBound));
  }

  Result<ordered_json> value = parse_written_json(line);
  if (!value) return fail(std::string(kLeafJsonlInvalid));
  ordered_json type = string_or_null(*value, "type");
  // Valid JSON that is not an object, such as a bare number, still gives a leaf, with type
  // "unknown" and null in the other fields.
  std::string entry_type = type.is_string() ? type.get<std::string>() : "unknown";
  if (entry_type == "session") return std::optional<ordered_json>();

  ordered_json message = value->is_object() && value->contains("message") ? (*value)["message"] : ordered_json();
  // Keys keep the order in which they are inserted here.
  ordered_json leaf = ordered_json::object();
  leaf["entryId"] = string_or_null(*value, "id");
  leaf["entryType"] = entry_type;
  leaf["role"] = string_or_null(message, "role");
  leaf["stopReason"] = string_or_null(message, "stopReason");
  leaf["timestamp"] = string_or_null(*value, "timestamp");
  return std::optional<ordered_json>(std::move(leaf));
}

}  // namespace quillmar
