// One run of the installer script: its output lines, its standard error,
// its exit, and the sentence they give.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <memory>
#include <thread>

#include "pi_install/pi_install.h"
#include "platform/process.h"
#include "solvan_home/path_text.h"
#include "support/unique_fd.h"
#include "support/utf8.h"

namespace quillmar {

namespace {

constexpr size_t kOutputBuffer = 8192;
// A longer output line cannot be one of ours; it is skipped whole.
constexpr size_t kMaxOutputLine = 1 << 20;
constexpr size_t kErrorTail = 16384;

// Reads `fd` to its end, keeping only the last kErrorTail bytes; closes it.
// A character cut at the start of the tail is dropped; a tail that is still
// not valid UTF-8 gives "".
std::string read_error_tail(int fd) {
  UniqueFd owner(fd);
  std::string tail;
  bool cut = false;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    tail.append(buffer, static_cast<size_t>(n));
    if (tail.size() >= 2 * kErrorTail) {
      tail.erase(0, tail.size() - kErrorTail);
      cut = true;
    }
  }
  owner.reset();
  if (tail.size() > kErrorTail) {
    tail.erase(0, tail.size() - kErrorTail);
    cut = true;
  }
  if (cut) {
    size_t lead = 0;
    while (lead < 3 && lead < tail.size() && (static_cast<unsigned char>(tail[lead]) & 0xC0) == 0x80) ++lead;
    tail.erase(0, lead);
  }
  return is_valid_utf8(tail) ? tail : std::string();
}

// The last line of `text` without its "\n" or "\r\n"; nothing when `text` is
// empty.
std::optional<std::string> last_line(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.back() == '\n') {
    text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  }
  size_t newline = text.rfind('\n');
  return std::string(newline == std::string_view::npos ? text : text.substr(newline + 1));
}

// Replaces our reading end of a pipe by /dev/null, so the writer gets EPIPE
// instead of blocking on a full pipe; the descriptor number stays valid for
// its owner to close.
void abandon_pipe(int fd) {
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0) return;
  ::dup3(null, fd, O_CLOEXEC);
  ::close(null);
}

enum class Outcome { None, Installed, Failed };

struct OutputState {
  const InstallEventEmitter& emit;
  const InstallKind& kind;
  const std::filesystem::path& log_path;
  Outcome outcome = Outcome::None;
  std::string failure;

  // One output line; false ends the reading.
  bool take(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_valid_utf8(line)) return false;
    Result<ordered_json> parsed = parse_strict_json(line);
    if (!parsed || !parsed->is_object()) return true;
    auto event = parsed->find("event");
    if (event == parsed->end() || !event->is_string()) return true;
    const std::string& name = event->get_ref<const std::string&>();
    if (name == "progress") {
      if (std::optional<PiInstallProgress> progress = progress_from(*parsed)) {
        try {
          emit(std::string(kind.progress_event), progress->to_json());
        } catch (...) {
          // A page that cannot be told changes nothing about the install.
        }
      }
    } else if (name == "installed") {
      outcome = Outcome::Installed;
    } else if (name == "failed") {
      auto reason = parsed->find("reason");
      std::string code = reason != parsed->end() && reason->is_string() ? reason->get<std::string>() : "failed";
      outcome = Outcome::Failed;
      failure = kind.describe(code, log_path);
    }
    return true;
  }
};

// Reads standard output line by line until its end, a read error or a line
// that ends the reading; then makes sure the installer can never block on it.
void read_output(int fd, OutputState& state) {
  std::string pending;
  size_t scanned = 0;     // pending[0, scanned) holds no '\n'
  bool skipping = false;  // inside a line longer than kMaxOutputLine
  char buffer[kOutputBuffer];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon_pipe(fd);
    if (n == 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t newline; (newline = pending.find('\n', scanned)) != std::string::npos; scanned = start) {
      std::string_view line(pending.data() + start, newline - start);
      start = newline + 1;
      if (skipping) {
        skipping = false;
      } else if (!state.take(line)) {
        return abandon_pipe(fd);
      }
    }
    pending.erase(0, start);
    scanned = pending.size();
    if (pending.size() > kMaxOutputLine) {
      pending.clear();
      scanned = 0;
      skipping = true;
    }
  }
  if (!skipping && !pending.empty()) state.take(pending);
}

}  // namespace

ordered_json PiInstallProgress::to_json() const {
  ordered_json out = ordered_json::object();
  out["phase"] = phase;
  out["done"] = done;
  out["total"] = total;
  return out;
}

std::optional<PiInstallProgress> progress_from(const ordered_json& line) {
  if (!line.is_object()) return std::nullopt;
  auto phase = line.find("phase"), done = line.find("done"), total = line.find("total");
  if (phase == line.end() || done == line.end() || total == line.end()) return std::nullopt;
  if (!phase->is_string()) return std::nullopt;
  const std::string& name = phase->get_ref<const std::string&>();
  if (name != "download" && name != "unpack" && name != "check") return std::nullopt;
  // Integers only; a negative one is stored signed.
  auto count = [](const ordered_json& value) -> std::optional<uint64_t> {
    if (value.is_number_unsigned()) return value.get<uint64_t>();
    if (value.is_number_integer() && value.get<int64_t>() >= 0) return static_cast<uint64_t>(value.get<int64_t>());
    return std::nullopt;
  };
  std::optional<uint64_t> d = count(*done), t = count(*total);
  if (!d || !t || *t < 1 || *d > *t) return std::nullopt;
  return PiInstallProgress{name, *d, *t};
}

std::string generic_install_failure(const std::filesystem::path& log_path) {
  return "Pi could not be installed. Try again; details are in " + path_text(log_path) + ".";
}

std::string describe_install_failure(std::string_view reason, const std::filesystem::path& log_path) {
  if (reason == "usage" || reason == "invalid_target" || reason == "source_mismatch" || reason == "lockfile_invalid" ||
      reason == "lockfile_mismatch" || reason == "platform_unsupported") {
    return "This copy of Quillmar cannot install Pi. Reinstall the app.";
  }
  if (reason == "check_failed") {
    return "Pi was downloaded but did not start, so it was not installed. Try again; if it fails again, reinstall "
           "Quillmar.";
  }
  if (reason == "unsafe_package" || reason == "integrity_mismatch") {
    return "A downloaded Pi package was not the one this app expects, so nothing was installed. Try again later.";
  }
  if (reason == "download_failed") {
    return "Pi could not be downloaded. Check your internet connection and try again; what was already downloaded "
           "is kept.";
  }
  if (reason == "already_installing") return std::string(kPiAlreadyInstalling);
  return generic_install_failure(log_path);
}

std::string generic_anthropic_install_failure(const std::filesystem::path& log_path) {
  return "Claude Code could not be installed. Try again; details are in " + path_text(log_path) + ".";
}

std::string describe_anthropic_install_failure(std::string_view reason, const std::filesystem::path& log_path) {
  if (reason == "usage" || reason == "invalid_target" || reason == "source_mismatch" || reason == "lockfile_invalid" ||
      reason == "lockfile_mismatch") {
    return "This copy of Quillmar cannot install Claude Code. Reinstall the app.";
  }
  if (reason == "platform_unsupported") {
    return "Claude models are not available for this computer in this version of Quillmar.";
  }
  if (reason == "check_failed") {
    return "Claude Code was downloaded but did not start, so it was not installed. Try again; if it fails again, "
           "reinstall Quillmar.";
  }
  if (reason == "unsafe_package" || reason == "integrity_mismatch") {
    return "A downloaded package for Claude Code was not the one this app expects, so nothing was installed. Try "
           "again later.";
  }
  if (reason == "download_failed") {
    return "Claude Code could not be downloaded. Check your internet connection and try again; what was already "
           "downloaded is kept.";
  }
  if (reason == "already_installing") return std::string(kAnthropicAlreadyInstalling);
  return generic_anthropic_install_failure(log_path);
}

Status run_installer(const std::filesystem::path& host_runtime, const std::filesystem::path& installer,
                     const std::vector<std::string>& args, const std::filesystem::path& root,
                     const InstallEventEmitter& emit, const InstallKind& kind) {
  const std::filesystem::path log_path = root / kInstallLog;
  SpawnOptions options;
  options.argv = {(host_runtime / "node" / "bin" / "node").string(), installer.string()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.working_folder = root;
  options.stdin_mode = Stdio::Null;
  Result<ChildProcess> child = spawn(options);
  if (!child) return fail("Could not start the installer: " + system_text(child.failure()));

  // The reader owns a duplicate of the pipe, so it may outlive the child's
  // handle when the wait fails.
  int error_fd = ::fcntl(child->stderr_fd(), F_DUPFD_CLOEXEC, 0);
  auto error_text = std::make_shared<std::promise<std::string>>();
  std::future<std::string> error_future = error_text->get_future();
  std::optional<std::thread> reader;
  if (error_fd >= 0) {
    reader.emplace([error_fd, error_text] {
      try {
        error_text->set_value(read_error_tail(error_fd));
      } catch (...) {
        error_text->set_exception(std::current_exception());
      }
    });
  } else {
    abandon_pipe(child->stderr_fd());
    error_text->set_value({});
  }

  OutputState state{emit, kind, log_path, Outcome::None, {}};
  read_output(child->stdout_fd(), state);
  ExitStatus status = child->wait();
  if (status.code == -1 && status.signal == 0) {
    if (reader) reader->detach();
    return fail(std::string("The installer could not be awaited: ") + system_text(ECHILD));
  }
  if (reader) reader->join();
  std::string errors;
  try {
    errors = error_future.get();
  } catch (...) {
  }

  if (state.outcome == Outcome::Failed) return fail(state.failure);
  if (state.outcome == Outcome::Installed && status.success()) return {};
  return fail(kind.generic(log_path) + " (" + last_line(errors).value_or("it stopped without an outcome") + ")");
}

}  // namespace quillmar
