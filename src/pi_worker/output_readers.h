// The two reader threads of a turn: each reads one output stream of the Pi
// child as text lines and sends every line to the page. The standard-output
// reader also files Pi's RPC answers and its settling; the standard-error
// reader lets the turn's provider-failure capture see every line.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include "pi_events/pi_process_events.h"
#include "pi_process_registry/pi_child_process.h"
#include "support/events.h"
#include "support/poison_mutex.h"
#include "support/unique_fd.h"
#include "turn_journal/turn_evidence.h"

namespace quillmar {

inline constexpr size_t kPiReadBufferBytes = 8 * 1024;
// A longer line is reported as unreadable and skipped up to its line feed.
inline constexpr size_t kPiLineMaxBytes = 64 * 1024 * 1024;

// Reads '\n'-ended lines from a blocking descriptor it owns and closes.
class PiLineSource {
 public:
  struct Item {
    enum class Kind { Line, Invalid, Failed, End };
    Kind kind = Kind::End;
    std::string text;  // the line (its "\r\n" or "\n" removed), or the reason
  };

  explicit PiLineSource(int fd, size_t max_line = kPiLineMaxBytes) : fd_(fd), max_line_(max_line) {}

  // The next line; a last line without a line feed is a line too. Invalid:
  // a line that is not UTF-8 or is too long, skipped whole. Failed: the read
  // itself failed (errno's text). End: end of input.
  Item next();

 private:
  UniqueFd fd_;
  size_t max_line_;
  std::string buffer_;
  size_t start_ = 0;       // first byte not yet returned
  size_t scanned_ = 0;     // buffer_[start_, scanned_) holds no '\n'
  bool skipping_ = false;  // discarding an over-long line up to its '\n'
  bool eof_ = false;
};

// Feeds `source`'s lines to on_line(text). An invalid line is reported by
// on_error(reason) and reading goes on past it; a failed read is reported
// once and ends the reading.
template <typename Source, typename OnLine, typename OnError>
void pump_lines(Source& source, OnLine&& on_line, OnError&& on_error) {
  for (;;) {
    auto item = source.next();
    using Kind = decltype(item.kind);
    if (item.kind == Kind::End) return;
    if (item.kind == Kind::Line) {
      on_line(item.text);
    } else {
      on_error(item.text);
      if (item.kind == Kind::Failed) return;
    }
  }
}

// The turn's provider-failure capture, shared by the standard-error reader
// and the worker.
struct StderrCaptureBox {
  PoisonMutex mutex;
  ProviderStderrCapture capture;  // guarded by mutex
};

// The two threads. Joined by the worker; detached instead when it leaves
// without joining (they end with the child's output).
class PiOutputReaders {
 public:
  PiOutputReaders() = default;
  ~PiOutputReaders();
  PiOutputReaders(const PiOutputReaders&) = delete;
  PiOutputReaders& operator=(const PiOutputReaders&) = delete;

  // Starts both readers on copies of the child's output descriptors. The
  // readers keep the child alive for its settled flag and response table.
  // Throws std::system_error when a descriptor or thread cannot be made.
  void start(const EventSink& events, const TurnJournalAuthority& turn, const PiChildHandle& child, bool rpc_mode,
             std::shared_ptr<StderrCaptureBox> capture);

  // Standard output first, then standard error.
  void join();

 private:
  std::thread stdout_reader_;
  std::thread stderr_reader_;
};

}  // namespace quillmar
