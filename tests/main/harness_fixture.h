// Starts quillmar-harness from the build tree and talks HTTP to it over
// loopback, as the page would.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/build_dir.h"
#include "platform/process.h"

namespace quillmar::testing {

struct HttpResponse {
  int status = 0;
  std::string body;
};

// A raw HTTP/1.1 request with "Connection: close". Headers given here
// replace the defaults (Host, Content-Type, Content-Length).
HttpResponse http_request(int port, const std::string& method, const std::string& path, const std::string& body,
                          const std::map<std::string, std::string>& headers);

class HarnessProcess {
 public:
  // Starts the harness with a fresh HOME and XDG_DATA_HOME below a new
  // temporary folder. Its standard output and error are kept for the whole
  // run (see output()).
  HarnessProcess();
  ~HarnessProcess();

  int port() const { return port_; }
  const std::string& token() const { return token_; }
  const std::filesystem::path& home() const { return home_; }
  ChildProcess& process() { return *child_; }

  // POST /invoke/<command> with the token; the parsed answer.
  nlohmann::json invoke(const std::string& command, const nlohmann::json& args = nlohmann::json::object());
  HttpResponse post(const std::string& path, const std::string& body, std::map<std::string, std::string> headers = {});
  HttpResponse get(const std::string& path, std::map<std::string, std::string> headers = {});

  // Ends the harness and gives all it wrote (see output()).
  std::string stop_and_read_output();

  // Waits up to `seconds` for the harness to end.
  std::optional<ExitStatus> wait_exit(int seconds);

  // All the harness wrote: its standard output (the first line included),
  // then its standard error; so far, or once both have ended when that is
  // within `wait_for_end`.
  std::string output(std::chrono::milliseconds wait_for_end = {});

 private:
  // Reads the harness's output pipes `out` and `err` into stdout_ and
  // stderr_ until each ends or stopping_ is set.
  void keep_output(int out, int err);
  void stop_reading();

  std::filesystem::path root_, home_;
  std::optional<ChildProcess> child_;
  int port_ = 0;
  std::string token_;
  std::mutex output_lock_;
  std::condition_variable output_grew_;
  std::string stdout_, stderr_;
  bool stopping_ = false;      // guarded by output_lock_
  bool output_ended_ = false;  // guarded by output_lock_
  std::thread reader_;
};

// An open GET /events stream.
class EventStream {
 public:
  EventStream(int port, const std::string& token);
  ~EventStream();
  // The next "data:" payload, or nothing within `seconds`.
  std::optional<nlohmann::json> next(int seconds);

 private:
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace quillmar::testing
