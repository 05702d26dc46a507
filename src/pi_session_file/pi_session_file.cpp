/*
 * Decides whether a path given as text names the session file of an expected session. The tests go
 * from cheap to costly: the text of the path, its resolved form, its place below one of two roots,
 * and last the first line of the file, parsed as the header. Each step works on what the one
 * before it established, so the header is read from the resolved path and only once that path is
 * known to lie inside a root. The variant that takes a home only finds the two roots and hands
 * over.
 */
#include "pi_session_file/pi_session_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "home_state/home_state.h"
#include "support/fault_injection.h"
#include "support/json.h"
#include "support/unicode.h"
#include "support/unique_fd.h"
#include "support/utf8.h"

namespace quillmar {
namespace {

// "Could not <what> <path>: <strerror>.", as the file layer words it.
Error io_error(int error, std::string_view what, const std::filesystem::path& path) {
  return fail("Could not " + std::string(what) + " " + path.string() + ": " + system_text(error) + ".");
}

// The text up to and including the first line feed, or all of it when there
// is none. `too_long` (with `text` empty) when it would exceed
// kSessionHeaderMaxBytes.
struct FirstLine {
  std::string text;
  bool too_long = false;
};

// Reads through an 8 KiB buffer and never past the first line's chunk.

Result<FirstLine> read_first_line(const std::filesystem::path& path) {
  int fd;
  do {
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer, so that the type check
    // below gets its turn. O_NOFOLLOW makes a link in the last component fail here.
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return io_error(errno, "open", path);
  UniqueFd owner(fd);
  struct stat st;
  // The type is asked of the open descriptor, not of the path, so it belongs to the very file that
  // is read.
  if (::fstat(fd, &st) != 0) return io_error(errno, "inspect", path);
  if (!S_ISREG(st.st_mode)) return fail(path.string() + " is not a regular file.");

  FirstLine line;
  char buffer[8 * 1024];
  for (;;) {
    ssize_t n;
    // An injected fault sets errno and a negative count, so it takes the same way as a real read
    // failure; an injected EINTR is retried too.
    if (int injected = injected_fault(FaultPoint::Read); injected != 0) {
      errno = injected;
      n = -1;
    } else {
      n = ::read(fd, buffer, sizeof buffer);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error(errno, "read", path);
    }
    // A file that ends without a line feed gives what was read so far. An empty file gives an
    // empty line, which the caller then refuses as an invalid header.
    if (n == 0) break;
    std::string_view chunk(buffer, static_cast<size_t>(n));
    size_t end = chunk.find('\n');
    if (end != std::string_view::npos) chunk = chunk.substr(0, end + 1);
    // The line feed counts towards the limit, and the test comes before the append, so the text
    // never outgrows it. With full 8,192-byte chunks, 128 of them make exactly 1,048,576 bytes and
    // pass; one more byte is too long.
    if (line.text.size() + chunk.size() > kSessionHeaderMaxBytes) {
      line.text.clear();
      line.too_long = true;
      return line;
    }
    line.text.append(chunk);
    if (end != std::string_view::npos) break;
  }
  return line;
}

// True when `path` equals `root` or lies below it, compared by component.
bool is_inside(const std::filesystem::path& path, const std::filesystem::path& root) {
  // The root must be used up completely. With root /a/b, the path /a/b/c is inside, while /a/bc
  // differs at the second name and is not, though its text begins alike. Both paths must be
  // canonical, or a ".." could step out again.
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end();
}

}  // namespace

Result<std::filesystem::path> pi_own_sessions_folder() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || !is_valid_utf8(home)) return fail(std::string(kHomeUnavailable));
  return std::filesystem::path(home) / ".pi" / "agent" / "sessions";
}

Status validate_pi_session_file(BoundHome& home, std::string_view session_file, std::string_view expected_session_id) {
  // Both folders are found before the session file is looked at, so trouble with HOME or the state
  // folder is reported even for a path that would be refused.
  Result<std::filesystem::path> sessions = pi_own_sessions_folder();
  if (!sessions) return sessions.failure();
  const Result<std::filesystem::path>& state = home.state_dir();
  if (!state) return reworded(state.failure(), "Could not resolve app data directory: " + state.error());
  return validate_pi_session_file_at(session_file, expected_session_id, *sessions, *state);
}

Status validate_pi_session_file_at(std::string_view session_file, std::string_view expected_session_id,
                                   const std::filesystem::path& pi_sessions_root,
                                   const std::filesystem::path& home_state) {
  const std::filesystem::path file(session_file);
  // The match is exact: "s.JSONL" and "s.jsonl.bak" are refused, and so is a file named just
  // ".jsonl", which has no extension.
  if (!file.is_absolute() || file.extension() != ".jsonl") return fail(std::string(kSessionFileNotJsonl));

  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::canonical(file, ec);
  if (ec) return fail(std::string(kSessionFileUnavailable));

  bool inside = false;
  for (const std::filesystem::path& root : {pi_sessions_root, home_state / kDedicatedSessionsFolder}) {
    std::filesystem::path resolved = std::filesystem::canonical(root, ec);
    // `ec` is set anew for each root, so a first root that does not exist leaves the second one
    // its chance.
    if (!ec && is_inside(canonical, resolved)) inside = true;
  }
  if (!inside) return fail(std::string(kSessionFileOutsideRoots));
  return validate_pi_session_header(canonical, expected_session_id);
}

Status validate_pi_session_header(const std::filesystem::path& path, std::string_view expected_session_id) {
  Result<FirstLine> line = read_first_line(path);
  if (!line) return line.failure();
  if (line->too_long) return fail(std::string(kSessionHeaderInvalid));
  // Tested before parsing, so that bad encoding is reported as a read failure rather than as an
  // invalid header.
  if (!is_valid_utf8(line->text))
    return fail("Could not read " + path.string() + ": the first line is not valid UTF-8.");

  Result<ordered_json> header = parse_written_json(trim_white_space_end(line->text));
  if (!header) return fail(std::string(kSessionHeaderInvalid));
  if (header->is_object()) {
    auto type = header->find("type");
    auto id = header->find("id");
    // is_string must come before get_ref, which throws on a value of another type. A numeric id
    // therefore ends as a mismatch.
    if (type != header->end() && type->is_string() && type->get_ref<const std::string&>() == "session" &&
        id != header->end() && id->is_string() && id->get_ref<const std::string&>() == expected_session_id) {
      return {};
    }
  }
  return fail(std::string(kSessionHeaderMismatch));
}

}  // namespace quillmar
