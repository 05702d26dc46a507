/*
 * Wraps a command's result in the JSON envelope for the page; an answer that already is JSON text
 * is spliced in without being parsed or written again.
 */
#include "main/answer_text.h"

#include "support/bulk_memory.h"
#include "support/json.h"
#include "support/json_text.h"

namespace quillmar {

std::string answer_envelope(const Result<nlohmann::ordered_json>& result) {
  if (!result.ok()) return write_compact(nlohmann::ordered_json{{"ok", false}, {"error", result.error()}});
  const std::string* text = json_text_of_answer(result.value());
  if (text == nullptr) return write_compact(nlohmann::ordered_json{{"ok", true}, {"result", result.value()}});
  constexpr std::string_view kOpen = "{\"ok\":true,\"result\":";
  std::string envelope;
  // The extra 1 is for the closing brace.
  reserve_bulk(envelope, kOpen.size() + text->size() + 1);
  envelope.append(kOpen);
  envelope.append(*text);
  envelope.push_back('}');
  return envelope;
}

}  // namespace quillmar
