/*
 * Writes values as JSON text into a BulkText, and wraps finished JSON text in an ordered_json so
 * that it can travel where a tree is expected. The wrapper is an object whose single reserved key
 * holds the text; json_text_of_answer recognises it by that shape, and answer_value relies on this
 * to choose between parsing and passing through.
 */
#include "support/json_text.h"

#include <charconv>

#include "support/json_string.h"

namespace quillmar {
namespace {

// The one key of the object that carries a json_text_answer. A NUL byte
// opens it, which no key of a command's own answers holds.
constexpr std::string_view kTextAnswerKey{"\0quillmar-json-text", 19};

}  // namespace

void append_json_string(BulkText& out, std::string_view text) { append_json_string_to(out, text); }
void append_valid_json_string(BulkText& out, std::string_view text) { append_valid_json_string_to(out, text); }

void append_json_text_or_null(BulkText& out, const std::optional<std::string>& text) {
  if (text) {
    append_json_string(out, *text);
  } else {
    out.append("null");
  }
}

void append_json_number(BulkText& out, uint64_t number) {
  // The largest uint64_t, 18446744073709551615, has 20 digits, so to_chars cannot run out of room;
  // it writes no NUL, hence the length from r.ptr.
  char digits[24];
  const std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, number);
  out.append(std::string_view(digits, static_cast<size_t>(r.ptr - digits)));
}

void append_json_bool(BulkText& out, bool value) { out.append(value ? "true" : "false"); }

ordered_json json_text_answer(std::string text) {
  ordered_json answer = ordered_json::object();
  answer[std::string(kTextAnswerKey)] = std::move(text);
  return answer;
}

const std::string* json_text_of_answer(const ordered_json& value) {
  if (!value.is_object() || value.size() != 1) return nullptr;
  const auto it = value.begin();
  if (it.key() != kTextAnswerKey || !it->is_string()) return nullptr;
  // Points into value, so it holds only while that answer lives unchanged.
  return &it->get_ref<const std::string&>();
}

ordered_json answer_value(ordered_json answer) {
  if (const std::string* text = json_text_of_answer(answer)) return ordered_json::parse(*text);
  return answer;
}

}  // namespace quillmar
