// Strict JSON reading and canonical JSON writing on nlohmann::json.
//
// Declared records use nlohmann::ordered_json (keys keep their declared
// order); free-form maps use nlohmann::json (objects are std::map, so keys
// come out sorted) or go through sorted_keys().
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace quillmar {

using ordered_json = nlohmann::ordered_json;

// Parses `text` as exactly one JSON value; only whitespace may surround it.
// Refuses a leading byte order mark, duplicate object keys at any depth,
// invalid UTF-8, numbers outside double range, and nesting deeper than 512
// levels (the writers recurse). Integers stay integers (`1`); anything with a
// fraction or exponent stays a float (`1.0`, `1e3`). Integer literals beyond
// 64 bits become floats, as nlohmann does.
Result<ordered_json> parse_strict_json(std::string_view text);

// parse_strict_json for text another program wrote (Pi's session lines and
// its RPC output): a lone UTF-16 surrogate escape (a high one not followed by
// a low one, or a low one alone), which JSON's grammar allows and
// JavaScript writes, reads as U+FFFD instead of failing the text. Everything
// else is refused as parse_strict_json refuses it.
Result<ordered_json> parse_written_json(std::string_view text);

// `text` with each lone surrogate escape replaced by "\uFFFD" (same length,
// so error offsets stay), or nullopt when it holds none. Escaped backslashes
// are told apart from escapes.
std::optional<std::string> replace_lone_surrogate_escapes(std::string_view text);

// True for JSON integers (signed or unsigned storage); false for floats,
// even integral ones such as 1.0.
bool is_whole_number(const nlohmann::json& value);
bool is_whole_number(const ordered_json& value);

// The member `key` of `value`, or nullptr when `value` is not an object or
// has no such member.
const ordered_json* json_member(const ordered_json& value, std::string_view key);
// The member `key` when it is a JSON string, else nullptr.
const std::string* json_text_member(const ordered_json& value, std::string_view key);

// True when `value` is a JSON string equal to `want` (false for nullptr),
// and when the member `key` of `value` is.
bool json_text_is(const ordered_json* value, std::string_view want);
bool json_text_equals(const ordered_json& value, std::string_view key, std::string_view want);
// `value` when it is a JSON integer of at least 0 (never a float such as
// 2.0); nullopt for a null pointer or anything else.
std::optional<uint64_t> json_non_negative_integer(const ordered_json* value);
// JSON value equality: the same type and content. An integer never equals a
// float (1 and 1.0 differ, 1.0 and 1.0 do not), signed and unsigned integers
// compare by value, objects member by member whatever their order
// (ordered_json's own == compares the order too), arrays element by
// element, strings by bytes.
bool json_values_equal(const ordered_json& a, const ordered_json& b);
// Both absent (nullptr), or both present and json_values_equal.
bool json_members_equal(const ordered_json* a, const ordered_json* b);
// `text` as a JSON string, or JSON null when there is none.
ordered_json text_or_null(const std::optional<std::string>& text);

// Reads one JSON object with a declared key set. Every error names the key by
// its path from the document root (`items[2].id`).
//
// REQUIRES: the object outlives the reader (the reader keeps a pointer).
class ObjectReader {
 public:
  using Keys = std::initializer_list<std::string_view>;

  // Accepts `value` only if it is an object, every `required` key is present
  // and not null, and every key is in `required` or `optional`. `where` is
  // the path of `value` itself, empty for the document root.
  static Result<ObjectReader> exact(const ordered_json& value, Keys required, Keys optional = {},
                                    std::string where = {});

  // Present and not null.
  bool has(std::string_view key) const;

  // Required getters: absent or null is an error, and so is the wrong type.
  Result<std::string> string(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  // Only JSON integers: 1.0, 1e3 and out-of-range values are refused.
  Result<uint64_t> uint64(std::string_view key) const;
  Result<int64_t> int64(std::string_view key) const;
  // A nested declared record, read with its own exact key set.
  Result<ObjectReader> record(std::string_view key, Keys required, Keys optional = {}) const;
  // A nested object or array, returned as is (free-form maps, lists).
  Result<const ordered_json*> object(std::string_view key) const;
  Result<const ordered_json*> array(std::string_view key) const;

  // Optional getters, only for keys declared optional: absent or null gives
  // nullopt (nullptr for object/array); the wrong type is still an error.
  Result<std::optional<std::string>> optional_string(std::string_view key) const;
  Result<std::optional<bool>> optional_boolean(std::string_view key) const;
  Result<std::optional<uint64_t>> optional_uint64(std::string_view key) const;
  Result<std::optional<int64_t>> optional_int64(std::string_view key) const;
  Result<std::optional<ObjectReader>> optional_record(std::string_view key, Keys required, Keys optional = {}) const;
  Result<const ordered_json*> optional_object(std::string_view key) const;
  Result<const ordered_json*> optional_array(std::string_view key) const;

  // The path of `key` inside this object, for messages and for readers of
  // array elements: ObjectReader::exact(item, {...}, {}, r.path("items") + "[0]").
  std::string path(std::string_view key) const;
  const ordered_json& value() const { return *value_; }

 private:
  ObjectReader(const ordered_json* value, std::string where, std::vector<std::string> optional)
      : value_(value), where_(std::move(where)), optional_(std::move(optional)) {}

  // The value of a required key, or an error if it is absent or null.
  Result<const ordered_json*> find_required(std::string_view key) const;
  // The value of an optional key (nullptr if absent or null), or an error if
  // the key was not declared optional.
  Result<const ordered_json*> find_optional(std::string_view key) const;

  const ordered_json* value_;
  std::string where_;
  std::vector<std::string> optional_;
};

// The text of a JSON value whose type is not the one expected:
// "invalid type: <what v is>, expected <expected>".
std::string type_mismatch(const nlohmann::json& v, std::string_view expected);

// Canonical text: write_pretty indents by two spaces with ": " after keys,
// write_compact has no whitespace; neither adds a trailing newline. Non-ASCII
// text is written as UTF-8, not escaped. Invalid UTF-8 in strings or keys is
// written as U+FFFD (one per invalid sequence); the writers never throw.
std::string write_pretty(const ordered_json& value);
std::string write_pretty(const nlohmann::json& value);
std::string write_compact(const ordered_json& value);
std::string write_compact(const nlohmann::json& value);
// The text write_pretty gives `value` where it stands `level` containers
// deep in a document (its members indented by 2 × (level + 1) spaces); none
// for a value holding binary data.
std::optional<std::string> write_pretty_nested(const ordered_json& value, size_t level);
// Whether parse_strict_json of the writers' text of `value` gives `value`
// itself: every string and key valid UTF-8, and no float (nor binary data).
bool json_text_reads_back(const ordered_json& value);

// A copy with every object's keys, at every depth, in ascending byte order.
ordered_json sorted_keys(const ordered_json& value);
// write_compact(sorted_keys(value)), without the copy.
std::string write_compact_sorted(const ordered_json& value);

}  // namespace quillmar
