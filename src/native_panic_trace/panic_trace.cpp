#include "native_panic_trace/panic_trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "native_panic_trace/turn_context.h"
#include "support/files.h"
#include "support/json.h"
#include "support/panic.h"
#include "support/thread_name.h"
#include "support/unique_fd.h"
#include "support/utf8.h"

namespace quillmar::native_panic_trace {
namespace {

constexpr size_t kMaxPayloadCharacters = 2048;
constexpr std::string_view kNotText = "<panic payload was not a string>";

// Bytes in the character starting at `i`; a byte that starts no well-formed
// UTF-8 sequence is a character of its own.
size_t character_length(std::string_view text, size_t i) {
  unsigned char lead = static_cast<unsigned char>(text[i]);
  size_t n = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (n > 1 && (i + n > text.size() || !is_valid_utf8(text.substr(i, n)))) return 1;
  return n;
}

BoundedText first_characters(std::string_view text, size_t limit) {
  size_t end = 0;
  for (size_t count = 0; end < text.size() && count < limit; ++count) end += character_length(text, end);
  return {std::string(text.substr(0, end)), end < text.size()};
}

std::string thread_name() {
  std::string_view own = current_thread_name();
  if (!own.empty()) return std::string(own);
  if (::gettid() == ::getpid()) return "main";
  return {};
}

std::string panic_line(const PanicInfo& info, std::string at) {
  nlohmann::json line = nlohmann::json::object();  // std::map: keys in ascending byte order
  line["at"] = std::move(at);
  if (const PanicTurnContext* turn = TURN_CONTEXT.peek()) {
    line["journeyId"] = turn->journey_id;
    line["runId"] = turn->run_id;
    line["turnId"] = turn->turn_id;
  }
  line["location"] = std::string(info.location.file_name()) + ":" + std::to_string(info.location.line()) + ":" +
                     std::to_string(info.location.column());
  BoundedText payload =
      info.message ? first_characters(*info.message, kMaxPayloadCharacters) : BoundedText{std::string(kNotText), false};
  line["payload"] = std::move(payload.text);
  line["truncated"] = payload.truncated;
  line["schemaVersion"] = 1;
  if (std::string name = thread_name(); !name.empty()) line["thread"] = std::move(name);
  std::string text = write_compact(line);
  text.push_back('\n');
  return text;
}

void append_line(const std::filesystem::path& path, const std::string& line) {
  if (path.has_parent_path()) (void)create_folder(path.parent_path());
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!file.valid()) return;
  const int fd = file.get();
  // One write with O_APPEND: the whole line lands at the end of the file,
  // never interleaved with another panic's line.
  while (::write(fd, line.data(), line.size()) < 0 && errno == EINTR) {
  }
}

}  // namespace

void install_panic_trace_hook(std::filesystem::path path, PanicTraceClock clock) {
  // Read before the swap, so a panic on another thread during it still
  // reaches the reporter being replaced.
  PanicReporter previous = panic_reporter();
  set_panic_reporter(
      [path = std::move(path), clock = std::move(clock), previous = std::move(previous)](const PanicInfo& info) {
        try {
          append_line(path, panic_line(info, clock()));
        } catch (...) {
        }
        if (previous) previous(info);
      });
}

}  // namespace quillmar::native_panic_trace
