/*
 * Tests the ten-field journal authority from three sides: whether its values are valid, whether
 * two are equal, and how it is written to and read from JSON. One valid authority and its exact
 * text are the starting point; the tests change a single thing in a copy and check the outcome.
 * Reading and validity are separate steps: reading is strict about keys and kinds, while bounds on
 * the values are tested only by the validity check.
 */
#include "turn_identity/turn_journal_authority.h"

#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace quillmar {
namespace {

// The message ids contain ':' and '@', so the plain valid case already goes beyond letters, digits
// and hyphens.
TurnJournalAuthority valid() {
  return TurnJournalAuthority{.schema_version = "0.1.0",
                              .journey_id = "journey-1",
                              .run_id = "run-1",
                              .turn_id = "turn-1",
                              .thread_id = "quillmar-thread-journey-1",
                              .generation = 1,
                              .pi_session_id = "pi-session-1",
                              .solvan_conversation_id = "solvan-1",
                              .harness_user_message_id = "user:1",
                              .harness_assistant_message_id = "assistant@1"};
}

// The three pieces join into one line without blanks, because the written form is compared byte
// for byte. It must change together with valid().
constexpr const char* kValidText =
    R"({"schemaVersion":"0.1.0","journeyId":"journey-1","runId":"run-1","turnId":"turn-1",)"
    R"("threadId":"quillmar-thread-journey-1","generation":1,"piSessionId":"pi-session-1",)"
    R"("solvanConversationId":"solvan-1","harnessUserMessageId":"user:1","harnessAssistantMessageId":"assistant@1"})";

TEST(TurnJournalAuthority, ValidityBoundsGenerationVersionAndIdentifiers) {
  struct Case {
    std::string name;
    std::function<void(TurnJournalAuthority&)> change;
    bool valid;
  };
  // Limits are tested from both sides: generation 1000000000 passes and 1000000001 fails, 512
  // bytes pass and 513 fail. Underscore and hyphen are refused as the first character yet accepted
  // later, as the last case shows. The faults are spread over different id fields, so a field left
  // out of the check is likely to show.
  const std::vector<Case> cases = {
      {"as built", [](TurnJournalAuthority&) {}, true},
      {"generation 0", [](TurnJournalAuthority& a) { a.generation = 0; }, false},
      {"generation 1000000000", [](TurnJournalAuthority& a) { a.generation = 1000000000; }, true},
      {"generation 1000000001", [](TurnJournalAuthority& a) { a.generation = 1000000001; }, false},
      {"other version", [](TurnJournalAuthority& a) { a.schema_version = "0.2.0"; }, false},
      {"identifier of 512 bytes", [](TurnJournalAuthority& a) { a.run_id = std::string(512, 'r'); }, true},
      {"identifier of 513 bytes", [](TurnJournalAuthority& a) { a.turn_id = std::string(513, 't'); }, false},
      {"empty identifier", [](TurnJournalAuthority& a) { a.thread_id = ""; }, false},
      {"leading underscore", [](TurnJournalAuthority& a) { a.journey_id = "_journey"; }, false},
      {"leading hyphen", [](TurnJournalAuthority& a) { a.pi_session_id = "-session"; }, false},
      {"inner blank", [](TurnJournalAuthority& a) { a.solvan_conversation_id = "solvan 1"; }, false},
      {"non-ASCII letter", [](TurnJournalAuthority& a) { a.harness_user_message_id = "\xC3\xA9t\xC3\xA9"; }, false},
      {"every allowed character", [](TurnJournalAuthority& a) { a.harness_assistant_message_id = "A9+-./:@_z"; }, true},
  };
  for (const Case& c : cases) {
    TurnJournalAuthority a = valid();
    c.change(a);
    EXPECT_EQ(is_valid_turn_journal_authority(a), c.valid) << c.name;
  }
}

// Case and a trailing blank both count as differences, and the schema version takes part in the
// comparison, unlike in the steering match.
TEST(TurnJournalAuthority, EqualityIsExact) {
  TurnJournalAuthority other = valid();
  EXPECT_EQ(other, valid());
  other.run_id = "Run-1";
  EXPECT_NE(other, valid());
  other = valid();
  other.schema_version = "0.1.0 ";
  EXPECT_NE(other, valid());
}

TEST(TurnJournalAuthority, WritesTheTenKeysInDeclaredOrder) {
  EXPECT_EQ(write_compact(turn_journal_authority_json(valid())), kValidText);
  // Reads the same text back, so that writer and reader are held to one form and no field is lost
  // on the way.
  Result<TurnJournalAuthority> read = parse_turn_journal_authority(kValidText);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, valid());
}

TEST(TurnJournalAuthority, StrictReadingRefusesAnythingOutsideTheTenKeys) {
  const ordered_json good = turn_journal_authority_json(valid());
  // Unlike the run authority's reader, this one refuses an extra key. 1e3 is a whole number in
  // value but is stored as a double, so it fails just as 1.0 does.
  const std::vector<std::pair<std::string, std::function<void(ordered_json&)>>> cases = {
      {"extra key", [](ordered_json& v) { v["extra"] = 1; }},
      {"missing key", [](ordered_json& v) { v.erase("turnId"); }},
      {"null key", [](ordered_json& v) { v["threadId"] = nullptr; }},
      {"generation 1.0", [](ordered_json& v) { v["generation"] = 1.0; }},
      {"generation 1e3", [](ordered_json& v) { v["generation"] = 1e3; }},
      {"generation -1", [](ordered_json& v) { v["generation"] = -1; }},
      {"generation as text", [](ordered_json& v) { v["generation"] = "1"; }},
      {"number for a string", [](ordered_json& v) { v["runId"] = 7; }},
      {"not an object", [](ordered_json& v) { v = ordered_json::array(); }},
  };
  for (const auto& [name, change] : cases) {
    // Copies the good value for each case; the last change replaces it altogether with an array.
    ordered_json value = good;
    change(value);
    EXPECT_FALSE(read_turn_journal_authority(value).ok()) << name;
  }
  // The text must end with the object: anything after the closing brace other than blanks fails
  // the parse.
  EXPECT_FALSE(parse_turn_journal_authority(std::string(kValidText) + " x").ok());
  EXPECT_FALSE(parse_turn_journal_authority(R"({"runId":"a","runId":"b"})").ok());
  // Validity is a separate test: an invalid authority still reads.
  ordered_json zero = good;
  // Generation 0 is refused by the validity test above but has the right kind, so the read
  // succeeds. The explicit uint64_t stores it as an unsigned JSON number.
  zero["generation"] = uint64_t{0};
  EXPECT_TRUE(read_turn_journal_authority(zero).ok());
}

}  // namespace
}  // namespace quillmar
