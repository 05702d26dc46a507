// SolvanHost: the owner of one Solvan host child ("node host.mjs") that
// speaks one JSON object per line on its standard input and output.
//
// Not synchronised: the owner keeps an instance behind a mutex and holds it
// for the whole of one call (back-off wait, launch, handshake and exchange).
// REQUIRES: init_process() ran (SIGPIPE ignored, so a write to a dead host
// fails with EPIPE).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"
#include "solvan_host/solvan_host_config.h"
#include "solvan_host/solvan_host_error.h"
#include "support/json.h"
#include "support/result.h"

namespace quillmar {

// The longest response line, without its newline.
inline constexpr size_t kMaxHostLine = 8 * 1024 * 1024;
// The standard-error bytes kept of a child.
inline constexpr size_t kHostStderrTail = 4096;

// A marked Solvan home as host calls see it: its canonical root folder, the
// path of its database "memory.db" and the homeId of its marker.
struct HostHome {
  std::filesystem::path root;
  std::filesystem::path database;
  std::string home_id;
};

// Opens `root` again as a marked home, reading its marker afresh: the home,
// or the marker's user sentence.
using OpenHome = std::function<Result<HostHome>(const std::filesystem::path& root)>;

namespace host_detail {
struct LineChannel;
struct StderrTail;
}  // namespace host_detail

// A child past its handshake: the process (its own process group), its
// standard input, the line channel fed by its standard-output reader and the
// standard-error tail shared with its standard-error reader.
class RunningHost {
 public:
  RunningHost(ChildProcess child, std::shared_ptr<host_detail::LineChannel> lines,
              std::shared_ptr<host_detail::StderrTail> tail);
  RunningHost(RunningHost&&) noexcept;
  RunningHost& operator=(RunningHost&&) = delete;
  ~RunningHost();

  // SIGKILL to the child's group and the child, up to 500 ms for it to end,
  // then its standard-error tail (invalid UTF-8 replaced). Consumes the host:
  // only destruction may follow.
  std::string kill() &&;

 private:
  friend class SolvanHost;
  ChildProcess child_;
  std::shared_ptr<host_detail::LineChannel> lines_;
  std::shared_ptr<host_detail::StderrTail> tail_;
};

class SolvanHost {
 public:
  explicit SolvanHost(SolvanHostConfig config);
  // Kills the running child first.
  ~SolvanHost();
  SolvanHost(const SolvanHost&) = delete;
  SolvanHost& operator=(const SolvanHost&) = delete;

  // One call: fails at once with Unavailable once the consecutive failures
  // reached the limit; otherwise launches a child when none runs (after the
  // back-off wait) and exchanges one request line for one response line.
  // `params` are sent unchanged.
  HostResult request(std::string_view method, const ordered_json& params);

  // A call about `home`: refuses "createMarkedHome" and params that are not
  // an object, reopens the home's marker with `open` and checks its homeId,
  // then sends the params with "dbPath" set to the fresh database path.
  // Refusals here neither start a child nor count as failures.
  HostResult request_for_home(const HostHome& home, std::string_view method, ordered_json params, const OpenHome& open);

  // Closes the child's standard input, waits up to 500 ms for it to end, then
  // kills it regardless. Keeps the failure count and the next request id.
  void shutdown();

  bool running() const { return running_.has_value(); }
  uint32_t consecutive_failures() const { return failures_; }
  uint64_t next_request_id() const { return next_id_; }
  const SolvanHostConfig& config() const { return config_; }

 private:
  // The launch: back-off, spawn, handshake. Nothing on success (running_ is
  // set); the failure otherwise, already counted.
  std::optional<SolvanHostError> start();
  HostResult exchange(std::string_view method, const ordered_json& params);
  // Kills the running child and counts one failure; gives the tail.
  std::string kill_running();
  SolvanHostError failed(SolvanHostError error);

  std::optional<RunningHost> running_;
  SolvanHostConfig config_;
  uint64_t next_id_ = 1;
  uint32_t failures_ = 0;
};

}  // namespace quillmar
