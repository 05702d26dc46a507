// One input is a stretch of Pi's standard output, and (when UTF-8) the text
// of a prompt or a steering message. Each line is classified; a response names its
// request; the command lines built from any text are one strict JSON line
// that carries the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "pi_rpc/rpc_lines.h"
#include "support/json.h"
#include "support/utf8.h"

using quillmar::fuzz::require;

namespace {

// The line's JSON, after checking it is one object and one line feed.
quillmar::ordered_json command_of(const std::string& line) {
  require(!line.empty() && line.back() == '\n');
  require(line.find('\n') == line.size() - 1);
  quillmar::Result<quillmar::ordered_json> parsed =
      quillmar::parse_strict_json(std::string_view(line).substr(0, line.size() - 1));
  require(parsed.ok() && parsed->is_object());
  return std::move(*parsed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t lines = 0;
  for (size_t start = 0; start <= text.size();) {
    ++lines;
    size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    quillmar::RpcObservation seen = quillmar::observe_line(line);
    require(seen.response.has_value() == (seen.kind == quillmar::RpcObservation::Kind::Response));
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  require(quillmar::json_lines_last_first(text).size() <= lines);

  // The builders take texts that came in JSON strings: UTF-8 only.
  if (!quillmar::is_valid_utf8(text)) return 0;
  quillmar::Result<std::string> prompt = quillmar::prompt_line("fuzz-1", text);
  if (prompt) {
    quillmar::ordered_json command = command_of(*prompt);
    require(command["type"] == "prompt" && command["id"] == "fuzz-1");
    require(command["message"].get<std::string>() == text);
  }
  quillmar::Result<std::string> steer = quillmar::steer_line("fuzz-2", text);
  if (steer) {
    quillmar::ordered_json command = command_of(*steer);
    require(command["type"] == "steer");
    const std::string message = command["message"].get<std::string>();
    require(!message.empty() && message.front() != '/' && text.find(message) != std::string_view::npos);
  }
  (void)quillmar::validate_request_id(text);
  return 0;
}
