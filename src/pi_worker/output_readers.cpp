/*
 * Reads the child's stdout and stderr on a thread each, cuts the bytes into lines and sends every
 * valid line as an event. start duplicates both descriptors under the child's lock and gives each
 * thread its own copy, which a PiLineSource reads to the end; join waits for both threads. In RPC
 * mode the stdout thread also updates the child's settled flag and response table, before it sends
 * the event for that line.
 */
#include "pi_worker/output_readers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "pi_rpc/rpc_lines.h"
#include "support/utf8.h"

namespace quillmar {
namespace {

// Consumed bytes stay at the front of the buffer until 64 KiB have gathered, so short lines do not
// each shift the rest.
constexpr size_t kCompactAfterBytes = 64 * 1024;

int duplicate(int fd) {
  // The lower bound 3 keeps the copy off the standard descriptors, and close-on-exec keeps it out
  // of programs started later.
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) throw std::system_error(errno, std::generic_category(), "dup");
  return copy;
}

void read_stdout(EventSink events, TurnJournalAuthority turn, PiChildHandle child, int fd, bool rpc_mode) {
  PiLineSource source(fd);
  pump_lines(
      source,
      [&](const std::string& line) {
        if (rpc_mode) {
          RpcObservation seen = observe_line(line);
          if (seen.kind == RpcObservation::Kind::AgentSettled) {
            // Set before the bell rings, so that a woken waiter finds it true.
            child->settled.store(true);
            child->bell.ring();
          } else if (seen.kind == RpcObservation::Kind::Response) {
            PiRpcResponseTable& table = *child->responses;
            {
              std::lock_guard<std::mutex> lock(table.mutex);
              // Copied first, because the next line moves the response away. A later response with
              // the same id replaces the earlier one.
              std::string id = seen.response->id;
              table.responses.insert_or_assign(std::move(id), std::move(*seen.response));
            }
            table.changed.notify_all();
          }
        }
        std::string content;
        content.reserve(line.size() + 1);
        content += line;
        // Puts back the line feed that the splitter took off; stderr lines are sent without one.
        content += '\n';
        emit(events, turn, PiProcessEventKind::Stdout, content);
      },
      [&](const std::string& reason) {
        emit(events, turn, PiProcessEventKind::Error, "Could not read Pi stdout: " + reason);
      });
}

void read_stderr(EventSink events, TurnJournalAuthority turn, PiChildHandle child, int fd,
                 std::shared_ptr<StderrCaptureBox> capture) {
  PiLineSource source(fd);
  pump_lines(
      source,
      [&](const std::string& line) {
        {
          PoisonMutex::Guard guard = capture->mutex.lock();
          // A poisoned capture loses the line, but the page still gets it.
          if (!guard.poisoned()) capture->capture.observe(line);
        }
        emit(events, turn, PiProcessEventKind::Stderr, line);
      },
      [&](const std::string& reason) {
        emit(events, turn, PiProcessEventKind::Error, "Could not read Pi stderr: " + reason);
      });
  (void)child;  // kept alive until the reading ends
}

}  // namespace

PiLineSource::Item PiLineSource::next() {
  for (;;) {
    // start_ is the first byte not yet returned and scanned_ the first not yet searched. With
    // "ab\r\ncd" the line feed is at 3, "ab" is returned, both move to 4 and "cd" waits for more
    // input.
    size_t newline = buffer_.find('\n', scanned_);
    if (newline != std::string::npos) {
      size_t begin = start_;
      start_ = scanned_ = newline + 1;
      if (skipping_) {
        // This line feed ends an overlong line that was already reported, so its tail is dropped
        // silently.
        skipping_ = false;
        continue;
      }
      size_t end = newline;
      if (end > begin && buffer_[end - 1] == '\r') --end;
      Item item{Item::Kind::Line, {}};
      if (end - begin > max_line_) {
        item = Item{Item::Kind::Invalid, "line is longer than " + std::to_string(max_line_) + " bytes"};
      } else {
        item.text = buffer_.substr(begin, end - begin);
      }
      if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = scanned_ = 0;
      } else if (start_ >= kCompactAfterBytes) {
        buffer_.erase(0, start_);
        scanned_ -= start_;
        start_ = 0;
      }
      // Checked after the positions have moved on, so an invalid line is reported once and reading
      // continues behind it.
      if (item.kind == Item::Kind::Line && !is_valid_utf8(item.text)) {
        return Item{Item::Kind::Invalid, "line is not valid UTF-8"};
      }
      return item;
    }
    // The next search starts at the new bytes, so a long line is not searched again with each
    // chunk.
    scanned_ = buffer_.size();
    // Bounds the buffer when no line feed comes: the overlong line is reported now and the rest of
    // it discarded as it arrives.
    if (!skipping_ && scanned_ - start_ > max_line_) {
      skipping_ = true;
      buffer_.clear();
      start_ = scanned_ = 0;
      return Item{Item::Kind::Invalid, "line is longer than " + std::to_string(max_line_) + " bytes"};
    }
    if (skipping_) {
      buffer_.clear();
      start_ = scanned_ = 0;
    }
    if (eof_) {
      // A last line without a line feed is still returned below, and the call after it gives End.
      if (skipping_ || start_ == buffer_.size()) return Item{Item::Kind::End, {}};
      Item item{Item::Kind::Line, buffer_.substr(start_)};
      if (!item.text.empty() && item.text.back() == '\r') item.text.pop_back();
      buffer_.clear();
      start_ = scanned_ = 0;
      if (!is_valid_utf8(item.text)) return Item{Item::Kind::Invalid, "line is not valid UTF-8"};
      return item;
    }
    char chunk[kPiReadBufferBytes];
    ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Item{Item::Kind::Failed, system_text(errno)};
    }
    if (n == 0) {
      // Goes round once more to deliver what is left in the buffer.
      eof_ = true;
      continue;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

PiOutputReaders::~PiOutputReaders() {
  // Destroying a joinable std::thread would terminate the process. The detached readers hold their
  // own copies of what they use and do not need this object.
  if (stdout_reader_.joinable()) stdout_reader_.detach();
  if (stderr_reader_.joinable()) stderr_reader_.detach();
}

void PiOutputReaders::start(const EventSink& events, const TurnJournalAuthority& turn, const PiChildHandle& child,
                            bool rpc_mode, std::shared_ptr<StderrCaptureBox> capture) {
  int out = -1;
  int err = -1;
  {
    ChildLock::Guard guard = child->lock.lock();
    out = duplicate(child->child.stdout_fd());
    err = ::fcntl(child->child.stderr_fd(), F_DUPFD_CLOEXEC, 3);
    if (err < 0) {
      // Saved because close may overwrite errno.
      int error = errno;
      ::close(out);
      throw std::system_error(error, std::generic_category(), "dup");
    }
  }
  try {
    stdout_reader_ = std::thread(read_stdout, events, turn, child, out, rpc_mode);
  } catch (...) {
    ::close(out);
    ::close(err);
    throw;
  }
  try {
    stderr_reader_ = std::thread(read_stderr, events, turn, child, err, std::move(capture));
  } catch (...) {
    ::close(err);
    throw;
  }
}

void PiOutputReaders::join() {
  if (stdout_reader_.joinable()) stdout_reader_.join();
  if (stderr_reader_.joinable()) stderr_reader_.join();
}

}  // namespace quillmar
