/*
 * Checks the rules for a single outbox item and the cutting of text to a byte limit. The main test
 * is a table: each case takes a fresh valid item, changes it in place and names the expected code,
 * so a failure points to one rule. Limits are tried at the last accepted value and one past it.
 * The total size has its own test, because it is judged before the other rules and needs an item
 * padded to an exact length.
 */
#include "solvan_append_outbox/append_item.h"

#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "solvan_append_outbox/outbox_fixture.h"

namespace quillmar {
namespace {

using testing::legacy_item;
using testing::pi_backed_item;

// One row of the table. pi_backed picks the item that `change` starts from, and stands last with a
// default so that rows for the plain item can leave it out.
struct ItemCase {
  std::string name;
  std::function<void(ordered_json&)> change;
  const char* code;  // nullptr: valid
  bool pi_backed = false;
};

// This and assistant() go by position and return references into the item, so an assignment
// through them changes the item itself.
ordered_json& user(ordered_json& item) { return item["messages"][0]; }
ordered_json& assistant(ordered_json& item) { return item["messages"][1]; }

// Sets every id-bearing member the item check reads to `id`, keeping the
// metadata in step with the item id.
void every_id(ordered_json& item, const std::string& id) {
  // All three must move together. With itemId alone changed, the sourceTurnId rule would refuse
  // the item, and the 128-byte id could not be shown to pass.
  item["itemId"] = id;
  user(item)["metadata"]["sourceTurnId"] = id;
  assistant(item)["metadata"]["sourceTurnId"] = id;
}

// An item whose compact text is exactly `bytes` long, by the length of its
// two contents.
ordered_json item_of_size(size_t bytes) {
  // Both contents are emptied to measure the rest of the compact text. `bytes` must be at least
  // that frame, since the subtraction is unsigned and would wrap.
  ordered_json item = legacy_item();
  user(item)["content"] = "";
  assistant(item)["content"] = "";
  const size_t frame = write_compact(item).size();
  // With a frame of, say, 600 bytes, 131073 leaves 130473: 65236 for the user and 65237 for the
  // assistant. Splitting keeps each content within its own limit of 65,536, and plain letters need
  // no escapes, so each adds exactly one byte.
  const size_t content = bytes - frame;
  user(item)["content"] = std::string(content / 2, 'u');
  assistant(item)["content"] = std::string(content - content / 2, 'a');
  return item;
}

// Lengths count bytes, not characters. Rows that expect a code break a rule while the size stays
// under the total limit, so the general code is returned and not the oversized one.
TEST(AppendItem, ChecksEveryRuleAtItsBound) {
  const std::string id128(128, 'a');
  // The date, time and point take 20 bytes; 19 digits and the Z bring it to 40. The rows for 41
  // bytes use 20 digits.
  const std::string stamp40 = "2026-01-02T03:04:05." + std::string(19, '1') + "Z";
  // Number rows turn on how the value is written as well as on its size: 1e0 equals 1 but is not
  // accepted as an integer, and 18446744073709551616 is one past the largest unsigned 64-bit
  // value. The session file rows count the leading slash, so "/" and 4095 letters make 4,096
  // bytes. The year 9999 passes although it lies beyond a 64-bit nanosecond clock, so a date needs
  // to be valid but not to fit such a clock.
  const std::vector<ItemCase> cases = {
      {"the page's item", [](ordered_json&) {}, nullptr},
      {"the Pi-backed item", [](ordered_json&) {}, nullptr, true},
      {"an id of 128 bytes", [&](ordered_json& i) { every_id(i, id128); }, nullptr},
      {"an id of 129 bytes", [&](ordered_json& i) { every_id(i, id128 + "a"); }, "solvan_append_item_invalid"},
      {"all punctuation after a digit", [](ordered_json& i) { every_id(i, "7a-b.c:d_e"); }, nullptr},
      {"a first -", [](ordered_json& i) { every_id(i, "-turn"); }, "solvan_append_item_invalid"},
      {"a first .", [](ordered_json& i) { every_id(i, ".turn"); }, "solvan_append_item_invalid"},
      {"a first :", [](ordered_json& i) { every_id(i, ":turn"); }, "solvan_append_item_invalid"},
      {"a first _", [](ordered_json& i) { every_id(i, "_turn"); }, "solvan_append_item_invalid"},
      {"a slash", [](ordered_json& i) { i["journeyId"] = "a/b"; }, "solvan_append_item_invalid"},
      {"a space", [](ordered_json& i) { i["threadId"] = "a b"; }, "solvan_append_item_invalid"},
      {"a non-ASCII letter", [](ordered_json& i) { i["conversationId"] = "caf\xc3\xa9"; },
       "solvan_append_item_invalid"},
      {"an empty message id", [](ordered_json& i) { user(i)["id"] = ""; }, "solvan_append_item_invalid"},
      {"content of 65,536 bytes", [](ordered_json& i) { user(i)["content"] = std::string(65536, 'x'); }, nullptr},
      {"content of 65,537 bytes", [](ordered_json& i) { user(i)["content"] = std::string(65537, 'x'); },
       "solvan_append_item_invalid"},
      {"empty content", [](ordered_json& i) { assistant(i)["content"] = ""; }, "solvan_append_item_invalid"},
      {"createdAt of 40 bytes", [&](ordered_json& i) { i["createdAt"] = stamp40; }, nullptr},
      {"createdAt of 41 bytes",
       [&](ordered_json& i) { i["createdAt"] = "2026-01-02T03:04:05." + std::string(20, '1') + "Z"; },
       "solvan_append_item_invalid"},
      {"a message createdAt of 41 bytes",
       [&](ordered_json& i) { user(i)["createdAt"] = "2026-01-02T03:04:05." + std::string(20, '1') + "Z"; },
       "solvan_append_item_invalid"},
      {"createdAt with an offset", [](ordered_json& i) { i["createdAt"] = "2026-01-02T05:04:05+02:00"; }, nullptr},
      {"createdAt past the clock's years", [](ordered_json& i) { i["createdAt"] = "9999-12-31T23:59:59.999Z"; },
       nullptr},
      {"createdAt that is no date", [](ordered_json& i) { i["createdAt"] = "2026-02-30T00:00:00Z"; },
       "solvan_append_item_invalid"},
      {"piSessionFile of 4,096 bytes", [](ordered_json& i) { i["piSessionFile"] = "/" + std::string(4095, 'f'); },
       nullptr, true},
      {"piSessionFile of 4,097 bytes", [](ordered_json& i) { i["piSessionFile"] = "/" + std::string(4096, 'f'); },
       "solvan_append_item_invalid", true},
      {"an empty piSessionFile", [](ordered_json& i) { i["piSessionFile"] = ""; }, "solvan_append_item_invalid", true},
      {"generation 0", [](ordered_json& i) { i["generation"] = 0; }, "solvan_append_item_invalid"},
      {"generation -1", [](ordered_json& i) { i["generation"] = -1; }, "solvan_append_item_invalid"},
      {"generation 1.5", [](ordered_json& i) { i["generation"] = 1.5; }, "solvan_append_item_invalid"},
      {"generation 1e0", [](ordered_json& i) { i["generation"] = *parse_strict_json("1e0"); },
       "solvan_append_item_invalid"},
      {"generation \"1\"", [](ordered_json& i) { i["generation"] = "1"; }, "solvan_append_item_invalid"},
      {"generation 2^64", [](ordered_json& i) { i["generation"] = *parse_strict_json("18446744073709551616"); },
       "solvan_append_item_invalid"},
      {"a tenth member", [](ordered_json& i) { i["runId"] = "run-1"; }, "solvan_append_item_invalid"},
      {"a missing Pi member", [](ordered_json& i) { i.erase("piAssistantEntryId"); }, "solvan_append_item_invalid",
       true},
      {"a Pi member under 1.0.0", [](ordered_json& i) { i["schemaVersion"] = "1.0.0"; }, "solvan_append_item_invalid",
       true},
      {"another version", [](ordered_json& i) { i["schemaVersion"] = "1.2.0"; }, "solvan_append_item_invalid"},
      {"another source", [](ordered_json& i) { i["sourceInterface"] = "page"; }, "solvan_append_item_invalid"},
      {"the assistant first", [](ordered_json& i) { std::swap(i["messages"][0], i["messages"][1]); },
       "solvan_append_item_invalid"},
      {"equal message ids", [](ordered_json& i) { assistant(i)["id"] = user(i)["id"]; }, "solvan_append_item_invalid"},
      {"three messages", [](ordered_json& i) { i["messages"].push_back(i["messages"][1]); },
       "solvan_append_item_invalid"},
      {"another sourceTurnId", [](ordered_json& i) { assistant(i)["metadata"]["sourceTurnId"] = "turn-2"; },
       "solvan_append_item_invalid"},
      {"another metadata generation", [](ordered_json& i) { user(i)["metadata"]["generation"] = 2; },
       "solvan_append_item_invalid"},
      {"a third metadata member", [](ordered_json& i) { user(i)["metadata"]["extra"] = true; },
       "solvan_append_item_invalid"},
      {"a sixth message member", [](ordered_json& i) { user(i)["extra"] = true; }, "solvan_append_item_invalid"},
      {"not an object", [](ordered_json& i) { i = ordered_json::array(); }, "solvan_append_item_invalid"},
  };
  for (const ItemCase& c : cases) {
    // Built anew for each row, so no change carries over into the next.
    ordered_json item = c.pi_backed ? pi_backed_item() : legacy_item();
    c.change(item);
    Status checked = validate_solvan_append_item(item);
    if (c.code == nullptr) {
      // The message after << is evaluated only on failure, so error() is not asked of a passing
      // status.
      EXPECT_TRUE(checked.ok()) << c.name << ": " << checked.error();
    } else {
      EXPECT_FALSE(checked.ok()) << c.name;
      // EXPECT_FALSE lets the test go on after a failure, so the code is read only if there is
      // one.
      if (!checked.ok()) {
        EXPECT_EQ(checked.error(), c.code) << c.name;
      }
    }
  }
}

// The limit is 131072 bytes of compact text, itself included. The ASSERTs confirm the padding
// first, since a wrong length would make the verdicts below meaningless.
TEST(AppendItem, TheCompactSizeIsCheckedFirst) {
  ordered_json at_bound = item_of_size(131072);
  ASSERT_EQ(write_compact(at_bound).size(), 131072u);
  EXPECT_TRUE(validate_solvan_append_item(at_bound).ok());

  ordered_json past = item_of_size(131073);
  ASSERT_EQ(write_compact(past).size(), 131073u);
  EXPECT_EQ(validate_solvan_append_item(past).error(), "solvan_append_item_oversized");
  past["sourceInterface"] = "other-interface-xx";  // same length, also invalid
  // The content gives up the two bytes that the new sourceInterface adds, which keeps the whole at
  // 131073.
  past["messages"][0]["content"] = std::string(past["messages"][0]["content"].get<std::string>().size() - 2, 'u');
  ASSERT_EQ(write_compact(past).size(), 131073u);
  // The item now breaks two rules and still gets the size code, which fixes the order: size first,
  // members after.
  EXPECT_EQ(validate_solvan_append_item(past).error(), "solvan_append_item_oversized");
}

// The limit of 65,536 bytes falls after the first byte of the three-byte character. The cut moves
// back to 65,535 and drops the character whole, since part of it would be invalid UTF-8. Text of
// exactly 65,536 bytes comes back unchanged and is not marked as truncated.
TEST(AppendItem, BoundedTextEndsOnACharacterBoundary) {
  const std::string letters(65535, 'a');
  BoundedText cut = bounded_utf8(letters + "\xe2\x82\xac");  // 65,538 bytes
  EXPECT_EQ(cut.text, letters);
  EXPECT_TRUE(cut.truncated);
  const std::string whole(65536, 'b');
  EXPECT_EQ(bounded_utf8(whole).text, whole);
  EXPECT_FALSE(bounded_utf8(whole).truncated);
}

}  // namespace
}  // namespace quillmar
