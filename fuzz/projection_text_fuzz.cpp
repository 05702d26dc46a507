// One input is a kept projection text and a text read against it, split at
// the first line holding only "---" (no such line: the input is read against
// nothing kept). Reading in pieces must give what the strict parser gives:
// the same refusal, or the same document, members in the same order; and
// the outline, the strict document with its two lists emptied, their
// lengths and the last turn.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "conversation_projection/projection_documents.h"
#include "fuzz_support.h"
#include "support/json.h"

using quillmar::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  quillmar::forget_projection_documents();
  if (const size_t split = text.find("\n---\n"); split != std::string_view::npos) {
    (void)quillmar::parsed_projection(text.substr(0, split));
    text.remove_prefix(split + 5);
  }
  quillmar::Result<quillmar::ProjectionOutline> outline = quillmar::outline_projection_text(text);
  quillmar::Result<quillmar::ordered_json> pieces = quillmar::parse_projection_text(text);
  quillmar::Result<quillmar::ordered_json> whole = quillmar::parse_strict_json(text);
  require(pieces.ok() == whole.ok() && outline.ok() == whole.ok());
  if (!whole) {
    require(pieces.error() == whole.error() && outline.error() == whole.error());
    return 0;
  }
  require(*pieces == *whole);
  require(quillmar::write_compact(*pieces) == quillmar::write_compact(*whole));

  quillmar::ordered_json emptied = *whole;
  size_t lengths[2] = {0, 0};
  quillmar::ordered_json last_turn;
  quillmar::ordered_json* conversation =
      emptied.is_object() && emptied.contains("conversation") ? &emptied["conversation"] : nullptr;
  if (conversation != nullptr && conversation->is_object()) {
    if (conversation->contains("messages") && (*conversation)["messages"].is_array()) {
      lengths[0] = (*conversation)["messages"].size();
      (*conversation)["messages"] = quillmar::ordered_json::array();
    }
    quillmar::ordered_json* reconciliation =
        conversation->contains("reconciliation") ? &(*conversation)["reconciliation"] : nullptr;
    if (reconciliation != nullptr && reconciliation->is_object() && reconciliation->contains("turns") &&
        (*reconciliation)["turns"].is_array()) {
      quillmar::ordered_json& turns = (*reconciliation)["turns"];
      lengths[1] = turns.size();
      if (!turns.empty()) last_turn = turns.back();
      turns = quillmar::ordered_json::array();
    }
  }
  require(outline->document == emptied);
  require(outline->messages == lengths[0] && outline->turns == lengths[1]);
  require(outline->last_turn == last_turn);
  return 0;
}
