// Starts quillmar-harness from the build tree and talks HTTP to it over
// loopback, as the page would.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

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
  // temporary folder. With `keep_output` its standard error is kept for
  // stop_and_read_output (else it goes to the null device).
  explicit HarnessProcess(bool keep_output = false);
  ~HarnessProcess();

  int port() const { return port_; }
  const std::string& token() const { return token_; }
  const std::filesystem::path& home() const { return home_; }
  ChildProcess& process() { return *child_; }

  // POST /invoke/<command> with the token; the parsed answer.
  nlohmann::json invoke(const std::string& command, const nlohmann::json& args = nlohmann::json::object());
  HttpResponse post(const std::string& path, const std::string& body,
                    std::map<std::string, std::string> headers = {});
  HttpResponse get(const std::string& path, std::map<std::string, std::string> headers = {});

  // Ends the harness and gives all it wrote after its first line, standard
  // output and then standard error. REQUIRES: keep_output.
  std::string stop_and_read_output();

  // Waits up to `seconds` for the harness to end.
  std::optional<ExitStatus> wait_exit(int seconds);

 private:
  std::filesystem::path root_, home_;
  std::optional<ChildProcess> child_;
  int port_ = 0;
  std::string token_;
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
