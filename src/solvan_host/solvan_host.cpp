#include "solvan_host/solvan_host.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "solvan_host/host_lines.h"
#include "support/unique_fd.h"
#include "support/utf8.h"

namespace quillmar {

namespace host_detail {

using Clock = std::chrono::steady_clock;

struct LineEvent {
  enum class Type { Line, TooLong, Closed };
  Type type = Type::Closed;
  std::string bytes;  // Line only: the line without its '\n'
};

// Unbounded single-producer channel from a standard-output reader to its
// RunningHost. Either side may go away first.
struct LineChannel {
  enum class Outcome { Event, TimedOut, SenderGone };

  std::mutex mu;
  std::condition_variable cv;
  std::deque<LineEvent> events;  // guarded by mu
  bool sender_alive = true;      // guarded by mu
  bool receiver_alive = true;    // guarded by mu

  // False when the receiver is gone: the reader stops.
  bool send(LineEvent event) {
    std::lock_guard<std::mutex> lock(mu);
    if (!receiver_alive) return false;
    events.push_back(std::move(event));
    cv.notify_all();
    return true;
  }
  void sender_gone() {
    std::lock_guard<std::mutex> lock(mu);
    sender_alive = false;
    cv.notify_all();
  }
  void receiver_gone() {
    std::lock_guard<std::mutex> lock(mu);
    receiver_alive = false;
    events.clear();
  }
  // The next event, waiting until `deadline` (a past deadline waits not at all).
  Outcome receive(Clock::time_point deadline, LineEvent& out) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_until(lock, deadline, [&] { return !events.empty() || !sender_alive; });
    if (events.empty()) return sender_alive ? Outcome::TimedOut : Outcome::SenderGone;
    out = std::move(events.front());
    events.pop_front();
    return Outcome::Event;
  }
};

// The last kHostStderrTail bytes a child wrote on standard error.
struct StderrTail {
  std::mutex mu;
  std::condition_variable cv;
  std::string bytes;   // guarded by mu; at most kHostStderrTail
  bool ended = false;  // guarded by mu: the reader saw end of file or an error

  void append(const char* data, size_t size) {
    std::lock_guard<std::mutex> lock(mu);
    bytes.append(data, size);
    if (bytes.size() > kHostStderrTail) bytes.erase(0, bytes.size() - kHostStderrTail);
  }
  void end() {
    std::lock_guard<std::mutex> lock(mu);
    ended = true;
    cv.notify_all();
  }
  // The tail once the reader ended or at `deadline`, whichever comes first.
  std::string read(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_until(lock, deadline, [&] { return ended; });
    return bytes;
  }
};

}  // namespace host_detail

namespace {

using host_detail::Clock;
using host_detail::LineChannel;
using host_detail::LineEvent;
using host_detail::StderrTail;
using namespace std::chrono_literals;

constexpr auto kPollInterval = 20ms;
constexpr auto kExitWait = 500ms;

std::string replace_invalid_utf8(std::string bytes) {
  if (is_valid_utf8(bytes)) return bytes;
  std::string quoted = nlohmann::json(std::move(bytes)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return nlohmann::json::parse(quoted).get<std::string>();  // lenient: our own writer's text
}

// Reads lines of at most kMaxHostLine bytes; owns `fd`.
void read_lines(int fd, std::shared_ptr<LineChannel> channel) {
  // Closes the descriptor, then tells the channel, on every path.
  struct Ending {
    UniqueFd fd;
    LineChannel& channel;
    ~Ending() {
      fd.reset();
      channel.sender_gone();
    }
  } ending{UniqueFd(fd), *channel};
  std::string line;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A last line without its newline is dropped.
      channel->send({LineEvent::Type::Closed, {}});
      return;
    }
    size_t size = static_cast<size_t>(n);
    size_t at = 0;
    while (at < size) {
      const void* found = std::memchr(buffer + at, '\n', size - at);
      size_t take = found ? static_cast<const char*>(found) - (buffer + at) : size - at;
      if (line.size() + take > kMaxHostLine) {
        channel->send({LineEvent::Type::TooLong, {}});
        return;
      }
      line.append(buffer + at, take);
      if (!found) break;
      if (!channel->send({LineEvent::Type::Line, std::move(line)})) return;
      line.clear();
      at += take + 1;
    }
  }
}

// Keeps the standard-error tail; owns `fd`.
void read_stderr(int fd, std::shared_ptr<StderrTail> tail) {
  UniqueFd owner(fd);
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    tail->append(buffer, static_cast<size_t>(n));
  }
  owner.reset();
  tail->end();
}

// A copy of `fd` for a reader thread, so the thread's reads never race with
// ChildProcess closing its own descriptor.
int reader_copy(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 3); }

// Starts `body(fd)` on a detached thread; closes `fd` and runs `orphaned`
// when no thread could be started.
template <typename Body, typename Orphaned>
void start_reader(int fd, Body body, Orphaned orphaned) {
  try {
    std::thread(std::move(body)).detach();
  } catch (...) {
    ::close(fd);
    orphaned();
  }
}

// Why `event` does not admit a child; nothing when it does.
std::optional<std::string> handshake_refusal(LineChannel::Outcome outcome, const LineEvent& event) {
  if (outcome == LineChannel::Outcome::TimedOut) return "no handshake within the deadline";
  if (outcome == LineChannel::Outcome::SenderGone || event.type != LineEvent::Type::Line) {
    return "the host exited before its handshake";
  }
  return host_handshake_refusal(event.bytes);
}

}  // namespace

// ---- RunningHost ----

RunningHost::RunningHost(ChildProcess child, std::shared_ptr<host_detail::LineChannel> lines,
                         std::shared_ptr<host_detail::StderrTail> tail)
    : child_(std::move(child)), lines_(std::move(lines)), tail_(std::move(tail)) {}

RunningHost::RunningHost(RunningHost&&) noexcept = default;

RunningHost::~RunningHost() {
  if (lines_) lines_->receiver_gone();
}

std::string RunningHost::kill() && {
  (void)child_.kill_group(SIGKILL);
  (void)child_.kill(SIGKILL);
  Clock::time_point limit = Clock::now() + kExitWait;
  while (!child_.try_wait() && Clock::now() < limit) std::this_thread::sleep_for(kPollInterval);
  // The child is gone, so its standard error ends unless a process outside
  // its group holds it; wait for the reader within the same bound so the
  // tail holds everything the child wrote.
  std::string tail = replace_invalid_utf8(tail_->read(limit));
  lines_->receiver_gone();
  { ChildProcess released = std::move(child_); }
  lines_.reset();
  tail_.reset();
  return tail;
}

// ---- SolvanHost ----

SolvanHost::SolvanHost(SolvanHostConfig config) : config_(std::move(config)) {}

SolvanHost::~SolvanHost() {
  if (running_) (void)std::move(*running_).kill();
}

SolvanHostError SolvanHost::failed(SolvanHostError error) {
  ++failures_;
  return error;
}

std::string SolvanHost::kill_running() {
  std::string tail = std::move(*running_).kill();
  running_.reset();
  return tail;
}

HostResult SolvanHost::request(std::string_view method, const ordered_json& params) {
  if (failures_ >= config_.failure_limit) return SolvanHostError{SolvanHostError::Unavailable{failures_}};
  if (!running_) {
    if (std::optional<SolvanHostError> error = start()) return std::move(*error);
  }
  return exchange(method, params);
}

std::optional<SolvanHostError> SolvanHost::start() {
  using E = SolvanHostError;
  if (failures_ > 0 && !config_.backoff.empty()) {
    size_t index = std::min<size_t>(failures_ - 1, config_.backoff.size() - 1);
    if (config_.sleep) config_.sleep(config_.backoff[index]);
  }

  SpawnOptions options;
  options.argv = {config_.program.string(), config_.script.string()};
  options.working_folder = config_.working_folder;
  options.stdin_mode = Stdio::Pipe;
  options.stdout_mode = Stdio::Pipe;
  options.stderr_mode = Stdio::Pipe;
  Result<ChildProcess> spawned = spawn(options);
  if (!spawned) return failed(E{E::SpawnFailed{config_.program.string() + ": " + system_text(spawned.failure())}});
  ChildProcess child = std::move(spawned).value();

  int out = reader_copy(child.stdout_fd());
  int err = out < 0 ? -1 : reader_copy(child.stderr_fd());
  if (err < 0) {
    std::string reason = system_text(errno);
    if (out >= 0) ::close(out);
    return failed(E{E::SpawnFailed{config_.program.string() + ": " + reason}});
  }
  auto lines = std::make_shared<LineChannel>();
  auto tail = std::make_shared<StderrTail>();
  start_reader(
      out, [out, lines] { read_lines(out, lines); }, [&] { lines->sender_gone(); });
  start_reader(
      err, [err, tail] { read_stderr(err, tail); }, [&] { tail->end(); });
  RunningHost host(std::move(child), lines, std::move(tail));

  LineEvent event;
  LineChannel::Outcome outcome = lines->receive(Clock::now() + config_.handshake_deadline, event);
  if (std::optional<std::string> reason = handshake_refusal(outcome, event)) {
    std::string stderr_tail = std::move(host).kill();
    if (!stderr_tail.empty()) *reason += "; stderr: " + stderr_tail;
    return failed(E{E::HandshakeRefused{std::move(*reason)}});
  }
  running_.emplace(std::move(host));
  return std::nullopt;
}

HostResult SolvanHost::exchange(std::string_view method, const ordered_json& params) {
  using E = SolvanHostError;
  uint64_t id = next_id_++;
  Clock::time_point deadline = Clock::now() + config_.deadline_for(method);

  std::string line;
  line.reserve(128);
  try {
    line += "{\"id\":";
    line += std::to_string(id);
    line += ",\"method\":";
    line += ordered_json(std::string(method)).dump();
    line += ",\"params\":";
    line += params.dump();
    line += "}\n";
  } catch (const nlohmann::json::exception& e) {
    return failed(E{E::Protocol{std::string("could not encode the request: ") + e.what()}});
  }

  if (!running_->child_.write_stdin(line)) return failed(E{E::HostExited{kill_running()}});

  LineEvent event;
  switch (running_->lines_->receive(deadline, event)) {
    case LineChannel::Outcome::TimedOut:
      return failed(E{E::TimedOut{std::string(method), kill_running()}});
    case LineChannel::Outcome::SenderGone:
      return failed(E{E::HostExited{kill_running()}});
    case LineChannel::Outcome::Event:
      break;
  }
  if (event.type == LineEvent::Type::Closed) return failed(E{E::HostExited{kill_running()}});
  auto protocol = [&](std::string text) {
    kill_running();
    return failed(E{E::Protocol{std::move(text)}});
  };
  if (event.type == LineEvent::Type::TooLong) {
    return protocol("a response exceeded " + std::to_string(kMaxHostLine) + " bytes");
  }
  HostResult answer = read_host_response(event.bytes, id);
  event.bytes = std::string();
  if (!answer && answer.error().as<E::Protocol>()) return protocol(answer.error().as<E::Protocol>()->text);
  failures_ = 0;
  return answer;
}

HostResult SolvanHost::request_for_home(const HostHome& home, std::string_view method, ordered_json params,
                                        const OpenHome& open) {
  using E = SolvanHostError;
  if (method == "createMarkedHome") return E{E::Protocol{"createMarkedHome names no existing home"}};
  if (!params.is_object()) return E{E::Protocol{"params must be an object"}};
  Result<HostHome> fresh = open(home.root);
  if (!fresh) return E{E::HomeNotMarked{fresh.error()}};
  if (fresh->home_id != home.home_id) {
    return E{E::HomeNotMarked{home.root.string() + " now carries another home's marker"}};
  }
  params["dbPath"] = replace_invalid_utf8(fresh->database.string());
  return request(method, params);
}

void SolvanHost::shutdown() {
  if (!running_) return;
  RunningHost host = std::move(*running_);
  running_.reset();
  host.child_.close_stdin();
  Clock::time_point limit = Clock::now() + kExitWait;
  while (!host.child_.try_wait() && Clock::now() < limit) std::this_thread::sleep_for(kPollInterval);
  (void)std::move(host).kill();
}

}  // namespace quillmar
