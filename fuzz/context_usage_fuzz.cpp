// One input is one session file. The context reading from the short branch
// must answer as the one from the whole branch does, and the file reads,
// whole and in parts, must agree with both.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "pi_session/active_branch.h"
#include "pi_session/context_usage.h"
#include "pi_session/session_tail.h"
#include "support/json.h"
#include "support/utf8.h"

using quillmar::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const quillmar::ordered_json whole = quillmar::inspect_pi_context_branch(quillmar::active_pi_session_entries(text));
  const quillmar::ordered_json brief = quillmar::inspect_pi_context_branch(quillmar::pi_context_branch_entries(text));
  require(quillmar::json_values_equal(whole, brief));

  const std::filesystem::path& path = quillmar::fuzz::scratch_file(text);
  quillmar::Result<quillmar::ordered_json> read = quillmar::read_exact_pi_session_context_stats(path);
  // Only the session is read: a torn last line is not part of it.
  require(read.ok() == quillmar::is_valid_utf8(text.substr(0, quillmar::pi_session_length(text))));
  if (read) require(quillmar::json_values_equal(*read, whole));
  for (size_t parts : {size_t{1}, size_t{3}}) {
    quillmar::Result<quillmar::ordered_json> in_parts = quillmar::read_pi_session_context_stats_in_parts(path, parts);
    require(in_parts.ok() == read.ok());
    if (in_parts) require(quillmar::json_values_equal(*in_parts, *read));
  }
  return 0;
}
