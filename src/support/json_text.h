// JSON written as text directly, byte for byte as write_compact writes the
// same value, for results too large to build as a tree first; and the
// answer of a command that is already JSON text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/bulk_memory.h"
#include "support/json.h"

namespace quillmar {

// Appends `text` as a JSON string, as write_compact writes it (invalid
// UTF-8 included).
void append_json_string(BulkText& out, std::string_view text);
// The same for a text known to be UTF-8, without checking it again.
void append_valid_json_string(BulkText& out, std::string_view text);
// A JSON string, or null when there is none.
void append_json_text_or_null(BulkText& out, const std::optional<std::string>& text);
void append_json_number(BulkText& out, uint64_t number);
void append_json_bool(BulkText& out, bool value);

// A command's answer that is already the JSON text of its value (it must be
// one JSON value as write_compact would write it): carried through the
// dispatcher as an ordered_json and written out unchanged by
// the answer's writer. Taking the text does not copy it.
ordered_json json_text_answer(std::string text);

// The text of an answer made by json_text_answer, else nullptr.
const std::string* json_text_of_answer(const ordered_json& value);

// The answer's value as a tree: a json_text_answer's text parsed, any other
// answer as it is. For callers inside the process that read the value.
ordered_json answer_value(ordered_json answer);

}  // namespace quillmar
