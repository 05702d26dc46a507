// One input is one line the host writes: read as its handshake and as the
// answer to a request. A refusal says why; an answer is a result, a
// rejection or a protocol fault, never more than one.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "solvan_host/host_lines.h"

using quillmar::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> refusal = quillmar::host_handshake_refusal(line);
  require(!refusal || !refusal->empty());
  for (uint64_t id : {uint64_t{1}, uint64_t{7}}) {
    quillmar::HostResult answer = quillmar::read_host_response(line, id);
    if (answer) continue;
    using E = quillmar::SolvanHostError;
    require(answer.error().as<E::Protocol>() || answer.error().as<E::Rejected>());
    require(!quillmar::describe(answer.error()).empty());
    require(!quillmar::diagnostic(answer.error()).empty());
  }
  return 0;
}
