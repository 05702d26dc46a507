/*
 * Decides whether a JSON value is an acceptable append item. validate_solvan_append_item works
 * from the outside in: total size, version, exact member set, single fields, then the two
 * messages, which valid_message ties back to the item's id and generation. Later steps index
 * members directly and rely on the earlier ones having proved presence and type, so the order of
 * the checks matters.
 */
#include "solvan_append_outbox/append_item.h"

#include <array>
#include <string>

#include "support/time.h"

namespace quillmar {
namespace {

constexpr std::array<std::string_view, 9> kCommonMembers = {"schemaVersion",   "itemId",     "journeyId",
                                                            "threadId",        "generation", "conversationId",
                                                            "sourceInterface", "createdAt",  "messages"};
constexpr std::array<std::string_view, 5> kPiBackedMembers = {"runId", "piSessionId", "piSessionFile", "piUserEntryId",
                                                              "piAssistantEntryId"};
constexpr std::array<std::string_view, 5> kMessageMembers = {"id", "role", "content", "createdAt", "metadata"};

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Proves presence, not the absence of extras; callers also compare the object's size with the
// list's, and the two together allow exactly the listed members.
template <size_t N>
bool has_all(const ordered_json& object, const std::array<std::string_view, N>& members) {
  for (std::string_view member : members) {
    if (json_member(object, member) == nullptr) return false;
  }
  return true;
}

bool id_member(const ordered_json& object, std::string_view key) {
  const std::string* text = json_text_member(object, key);
  return text != nullptr && valid_append_id(*text);
}

bool timestamp_member(const ordered_json& object, std::string_view key) {
  const std::string* text = json_text_member(object, key);
  return text != nullptr && text->size() <= kAppendTimestampMaxBytes && is_rfc3339_date_time(*text);
}

// A JSON integer of at least 1 (unsigned 64-bit).
std::optional<uint64_t> item_generation(const ordered_json* value) {
  std::optional<uint64_t> n = json_non_negative_integer(value);
  if (!n || *n == 0) return std::nullopt;
  return n;
}

// `item_id` and `generation` come from the enclosing item: the metadata must repeat both, so a
// message taken from another turn or generation is refused.
bool valid_message(const ordered_json& message, std::string_view role, const std::string& item_id,
                   uint64_t generation) {
  if (!message.is_object() || message.size() != kMessageMembers.size() || !has_all(message, kMessageMembers)) {
    return false;
  }
  if (!id_member(message, "id") || !json_text_equals(message, "role", role)) return false;
  const std::string* content = json_text_member(message, "content");
  if (content == nullptr || content->empty() || content->size() > kAppendContentMaxBytes) return false;
  if (!timestamp_member(message, "createdAt")) return false;
  // The const operator[] needs an existing key, which has_all has proved above.
  const ordered_json& metadata = message["metadata"];
  if (!metadata.is_object() || metadata.size() != 2) return false;
  // A missing or zero generation gives an empty optional, which equals no number and so fails.
  return json_text_equals(metadata, "sourceTurnId", item_id) &&
         item_generation(json_member(metadata, "generation")) == generation;
}

}  // namespace

bool valid_append_id(std::string_view id) {
  // The empty test must stay ahead of id[0]. By these rules "a:b" passes, while ":a" fails on its
  // first byte and "a/b" on its second.
  if (id.empty() || id.size() > kAppendIdMaxBytes || !ascii_alnum(id[0])) return false;
  for (char c : id.substr(1)) {
    if (!ascii_alnum(c) && c != '-' && c != '.' && c != ':' && c != '_') return false;
  }
  return true;
}

Status validate_solvan_append_item(const ordered_json& value) {
  // Measured before anything else, so an item that is both too long and malformed is reported as
  // oversized.
  if (write_compact(value).size() > kAppendItemMaxBytes) return fail(std::string(kAppendItemOversized));
  auto invalid = [] { return fail(std::string(kAppendItemInvalid)); };

  const ordered_json* version = json_member(value, "schemaVersion");
  const bool pi_backed = json_text_is(version, kPiBackedItemVersion);
  if (!pi_backed && !json_text_is(version, kAppendItemVersion)) return invalid();
  // 9 members for "1.0.0" and 9 + 5 = 14 for "1.1.0"; a "1.0.0" item carrying a runId has 10 and
  // is refused.
  const size_t members = kCommonMembers.size() + (pi_backed ? kPiBackedMembers.size() : 0);
  if (value.size() != members || !has_all(value, kCommonMembers)) return invalid();
  if (pi_backed && !has_all(value, kPiBackedMembers)) return invalid();

  if (!json_text_equals(value, "sourceInterface", kAppendSourceInterface)) return invalid();
  std::optional<uint64_t> generation = item_generation(json_member(value, "generation"));
  if (!generation) return invalid();
  for (std::string_view key : {"itemId", "journeyId", "threadId", "conversationId"}) {
    if (!id_member(value, key)) return invalid();
  }
  if (pi_backed) {
    for (std::string_view key : {"runId", "piSessionId", "piUserEntryId", "piAssistantEntryId"}) {
      if (!id_member(value, key)) return invalid();
    }
    // A file path does not fit the id rule, for instance because of its slashes, so just its
    // length is bounded.
    const std::string* file = json_text_member(value, "piSessionFile");
    if (file == nullptr || file->empty() || file->size() > kAppendSessionFileMaxBytes) return invalid();
  }
  if (!timestamp_member(value, "createdAt")) return invalid();

  const ordered_json& messages = value["messages"];
  if (!messages.is_array() || messages.size() != 2) return invalid();
  // get_ref throws on anything but a string; the id_member loop above has already proved this one.
  const std::string& item_id = value["itemId"].get_ref<const std::string&>();
  // The order is fixed: validate_outbox_acknowledgement takes element 0 as the user message and
  // element 1 as the assistant's.
  if (!valid_message(messages[0], "user", item_id, *generation) ||
      !valid_message(messages[1], "assistant", item_id, *generation)) {
    return invalid();
  }
  if (messages[0]["id"] == messages[1]["id"]) return invalid();
  return {};
}

// For example, a three-byte character starting at offset 65,534 would end at 65,537, past the
// limit of 65,536, so the prefix stops at 65,534 bytes.
BoundedText bounded_utf8(std::string_view text) { return bounded_utf8(text, kAppendContentMaxBytes); }

}  // namespace quillmar
