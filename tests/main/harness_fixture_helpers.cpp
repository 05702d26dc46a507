/*
 * Runs the harness as a child process and speaks plain HTTP/1.1 to it over loopback sockets. The
 * constructor spawns the child and starts a reader thread that drains both output pipes into
 * strings guarded by output_lock_; it then waits on output_grew_ for the first line, which carries
 * the port and the token. Requests use these two values and open one connection each, while an
 * event stream keeps its socket and a buffer of unread bytes. Teardown asks the child to end,
 * joins the reader, then drops the child and removes the temporary folder.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "main/harness_fixture.h"
#include "support/random.h"

namespace quillmar::testing {
namespace {

// The caller owns the descriptor returned. A failed socket() needs no check of its own, as connect
// on -1 fails too and ends in the same throw.
int connect_loopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    throw std::runtime_error("cannot connect to the harness");
  }
  return fd;
}

void send_all(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    // send may take only part of the data, so the loop goes on from `sent`. MSG_NOSIGNAL turns a
    // connection closed by the harness into an error here; without it SIGPIPE would end the test
    // process.
    ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send to the harness failed");
    sent += static_cast<size_t>(n);
  }
}

std::string request_text(int port, const std::string& method, const std::string& path, const std::string& body,
                         const std::map<std::string, std::string>& headers) {
  std::map<std::string, std::string> all = {{"Host", "127.0.0.1:" + std::to_string(port)},
                                            {"Content-Type", "application/json"},
                                            {"Content-Length", std::to_string(body.size())}};
  // The map compares names by exact case, so a header replaces a default only when spelled the
  // same.
  for (const auto& [k, v] : headers) all[k] = v;
  std::string text = method + " " + path + " HTTP/1.1\r\nConnection: close\r\n";
  for (const auto& [k, v] : all) {
    // An empty value leaves the header out altogether. The event stream drops Content-Length this
    // way, and a test can send a request without a token.
    if (!v.empty()) text += k + ": " + v + "\r\n";
  }
  return text + "\r\n" + body;
}

// Joins the chunks of a chunked body. For "5\r\nhello\r\n0\r\n\r\n" the first line end is at 1 and
// the size is 5, so the data starts at 3 and the next size line at 1 + 2 + 5 + 2 = 10, where the 0
// ends the loop.
std::string dechunk(const std::string& body) {
  std::string out;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t eol = body.find("\r\n", pos);
    if (eol == std::string::npos) break;
    size_t size = std::stoul(body.substr(pos, eol - pos), nullptr, 16);
    if (size == 0) break;
    out += body.substr(eol + 2, size);
    pos = eol + 2 + size + 2;
  }
  return out;
}

}  // namespace

HttpResponse http_request(int port, const std::string& method, const std::string& path, const std::string& body,
                          const std::map<std::string, std::string>& headers) {
  int fd = connect_loopback(port);
  send_all(fd, request_text(port, method, path, body, headers));
  std::string raw;
  char buf[8192];
  // Reads to the end of the stream, which works because the request asked for "Connection: close";
  // on a connection kept open this would block.
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) raw.append(buf, static_cast<size_t>(n));
  close(fd);
  HttpResponse r;
  size_t head_end = raw.find("\r\n\r\n");
  // Twelve characters are the length of "HTTP/1.1 200", so the status digits at offset 9 are there
  // once this check has passed.
  if (raw.size() < 12 || head_end == std::string::npos) throw std::runtime_error("bad HTTP response: " + raw);
  r.status = std::stoi(raw.substr(9, 3));
  std::string head = raw.substr(0, head_end);
  r.body = raw.substr(head_end + 4);
  if (head.find("Transfer-Encoding: chunked") != std::string::npos) r.body = dechunk(r.body);
  return r;
}

HarnessProcess::HarnessProcess() {
  root_ = std::filesystem::temp_directory_path() / ("quillmar-harness-" + random_hex(6));
  home_ = root_ / "home";
  std::filesystem::create_directories(home_);
  SpawnOptions options;
  // Port 0 lets the system choose a free port, so several harnesses can run at once; the real
  // number is read back from the first line.
  options.argv = {(build_dir() / "bin" / "quillmar-harness").string(), "--port", "0"};
  options.environment = {{"HOME", home_.string()},
                         {"XDG_DATA_HOME", (home_ / ".local" / "share").string()},
                         {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
  auto child = spawn(options);
  if (!child) throw std::runtime_error(child.error());
  child_.emplace(std::move(*child));
  // The descriptors are captured by value, so the thread does not touch child_. It must run before
  // the wait below, and it keeps draining afterwards so that a talkative child does not block on a
  // full pipe.
  reader_ = std::thread([this, out = child_->stdout_fd(), err = child_->stderr_fd()] { keep_output(out, err); });
  // A constructor that throws does not get its destructor run, and destroying a joinable
  // std::thread ends the program. The catch block therefore joins the reader before it lets the
  // exception go on.
  try {
    std::string line;
    {
      std::unique_lock<std::mutex> lock(output_lock_);
      // The end of the output also wakes this wait, so a child that dies at once fails the start
      // without using up the 60 seconds.
      output_grew_.wait_for(lock, std::chrono::seconds(60),
                            [&] { return output_ended_ || stdout_.find('\n') != std::string::npos; });
      const size_t end = stdout_.find('\n');
      if (end == std::string::npos) throw std::runtime_error("the harness printed no first line");
      line = stdout_.substr(0, end);
    }
    // "QUILLMAR_HARNESS http://127.0.0.1:<port> <token>"
    const std::string prefix = "QUILLMAR_HARNESS http://127.0.0.1:";
    if (line.rfind(prefix, 0) != 0) throw std::runtime_error("unexpected first line: " + line);
    // The search starts behind the prefix because the prefix has a space of its own. The prefix is
    // 34 characters long, so with port 41234 the space is at 39 and the token starts at 40.
    size_t space = line.find(' ', prefix.size());
    port_ = std::stoi(line.substr(prefix.size(), space - prefix.size()));
    token_ = line.substr(space + 1);
  } catch (...) {
    stop_reading();
    child_.reset();
    throw;
  }
}

// Asks a child that is still running to end and gives it ten seconds. The reader is joined before
// child_ goes, as it polls descriptors taken from it. The error_code form of remove_all keeps a
// failed removal from throwing out of the destructor.
HarnessProcess::~HarnessProcess() {
  if (child_ && !child_->try_wait()) {
    (void)child_->kill(SIGTERM);
    wait_exit(10);
  }
  // Something the harness started may still hold its output open.
  stop_reading();
  child_.reset();
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::string HarnessProcess::output(std::chrono::milliseconds wait_for_end) {
  std::unique_lock<std::mutex> lock(output_lock_);
  // With the default of zero this returns at once with what has come so far. A timeout is no
  // error.
  output_grew_.wait_for(lock, wait_for_end, [&] { return output_ended_; });
  return stdout_ + stderr_;
}

// Runs on reader_, and is the sole writer of the two strings.
void HarnessProcess::keep_output(int out, int err) {
  pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  std::string* into[2] = {&stdout_, &stderr_};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    {
      std::lock_guard<std::mutex> lock(output_lock_);
      if (stopping_) break;
    }
    // The 50 ms limit bounds how long a set stopping_ goes unnoticed while the pipes are quiet.
    if (poll(fds, 2, 50) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[8192];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // Taken after the read, so a reader waiting for data does not hold up output().
      std::lock_guard<std::mutex> lock(output_lock_);
      if (n <= 0) {
        fds[i].fd = -1;  // poll passes over a negative fd
      } else {
        into[i]->append(buf, static_cast<size_t>(n));
      }
      output_grew_.notify_all();
    }
  }
  std::lock_guard<std::mutex> lock(output_lock_);
  // Set after a stop as well as at the end of both pipes, so that waiters wake in either case.
  output_ended_ = true;
  output_grew_.notify_all();
}

void HarnessProcess::stop_reading() {
  if (!reader_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(output_lock_);
    // The lock is released before the join, because the reader takes it on each pass and once more
    // at its end; holding it here would deadlock.
    stopping_ = true;
  }
  reader_.join();
}

nlohmann::json HarnessProcess::invoke(const std::string& command, const nlohmann::json& args) {
  HttpResponse r = post("/invoke/" + command, args.dump());
  // A command that fails still answers 200 with "ok" false, so this throws for refusals at the
  // HTTP level and leaves command errors to the caller.
  if (r.status != 200) throw std::runtime_error("invoke answered " + std::to_string(r.status) + ": " + r.body);
  return nlohmann::json::parse(r.body);
}

HttpResponse HarnessProcess::post(const std::string& path, const std::string& body,
                                  std::map<std::string, std::string> headers) {
  // try_emplace keeps a token the caller gave, even a wrong or empty one.
  headers.try_emplace("X-Quillmar-Token", token_);
  return http_request(port_, "POST", path, body, headers);
}

HttpResponse HarnessProcess::get(const std::string& path, std::map<std::string, std::string> headers) {
  headers.try_emplace("X-Quillmar-Token", token_);
  return http_request(port_, "GET", path, "", headers);
}

std::string HarnessProcess::stop_and_read_output() {
  if (!child_->try_wait()) {
    (void)child_->kill(SIGTERM);
    wait_exit(10);
  }
  // The child's exit can be seen before the reader has taken the last bytes from the pipes, hence
  // the further wait for their end.
  return output(std::chrono::seconds(10));
}

// Polls about every 10 ms. With zero seconds the loop body is not entered, and the result is empty
// even for a child that has ended.
std::optional<ExitStatus> HarnessProcess::wait_exit(int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto status = child_->try_wait()) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

EventStream::EventStream(int port, const std::string& token) {
  fd_ = connect_loopback(port);
  send_all(fd_, request_text(port, "GET", "/events?token=" + token, "", {{"Content-Length", ""}}));
  // Wait for the response head so no event is emitted before we listen.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (buffer_.find(": connected") == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the event stream did not open");
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      char buf[4096];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("the event stream closed");
      // Bytes that follow the opening line stay in the buffer, so next() still finds an event that
      // came in the same read.
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }
}

EventStream::~EventStream() {
  if (fd_ >= 0) close(fd_);
}

// Looks at the buffer before the clock, so an event already received is returned even when no time
// is left. A closed stream gives the same empty result as a timeout.
std::optional<nlohmann::json> EventStream::next(int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    size_t start = buffer_.find("data: ");
    if (start != std::string::npos) {
      size_t end = buffer_.find("\n\n", start);
      // An event may arrive in pieces and counts once its blank line is there. For `data: {"a":1}`
      // the payload is the 7 characters from 6 to the blank line at 13, and 15 characters are
      // erased; anything ahead of the event goes with them.
      if (end != std::string::npos) {
        auto payload = nlohmann::json::parse(buffer_.substr(start + 6, end - start - 6));
        buffer_.erase(0, end + 2);
        return payload;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace quillmar::testing
