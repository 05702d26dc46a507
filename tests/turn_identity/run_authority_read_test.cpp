/*
 * Tests how a JSON value becomes a RunAuthority, and what is then derived from it. Two builders
 * give a complete authority with its nested correlation; each test changes a copy, reads it, and
 * checks either the values or the refusal. The array form is made from the same objects by
 * dropping the keys, so the order of keys in the builders is part of the test data. The last two
 * tests start from a successful read and check the journal authority made from it and its match
 * against a steering request.
 */
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "turn_identity/run_authority.h"

namespace quillmar {
namespace {

// The twelve keys stand in the order the array form is read in, so moving one changes what
// as_array() produces. The values repeat those of authority_json(), except for the schema version,
// which differs so that a mix-up of the two would show.
ordered_json correlation_json() {
  return ordered_json{{"schemaVersion", "0.2.0"},
                      {"journeyId", "journey-1"},
                      {"threadId", "thread-1"},
                      {"harnessConversationId", "thread-1"},
                      {"piSessionId", "session-1"},
                      {"generation", 3},
                      {"activationReceiptActivatedAt", "2026-01-02T03:04:05.678Z"},
                      {"turnId", "turn-1"},
                      {"runId", "run-1"},
                      {"harnessUserMessageId", "user-1"},
                      {"harnessAssistantMessageId", "assistant-1"},
                      {"solvanConversationId", "solvan-1"}};
}

// The correlation is the second key, which puts it at index 1 of the array form. Keep it there:
// the array test replaces that element by index.
ordered_json authority_json() {
  return ordered_json{{"schemaVersion", "0.1.0"},
                      {"correlation", correlation_json()},
                      {"journeyId", "journey-1"},
                      {"runId", "run-1"},
                      {"turnId", "turn-1"},
                      {"threadId", "thread-1"},
                      {"harnessConversationId", "thread-1"},
                      {"generation", 3},
                      {"piSessionId", "session-1"},
                      {"piSessionFile", "/s/session-1.jsonl"},
                      {"solvanConversationId", "solvan-1"},
                      {"activationReceiptActivatedAt", "2026-01-02T03:04:05.678Z"},
                      {"harnessUserMessageId", "user-1"},
                      {"harnessAssistantMessageId", "assistant-1"}};
}

// The values of `object` in its key order, as the page may send them.
ordered_json as_array(const ordered_json& object) {
  // ordered_json iterates in insertion order; plain nlohmann::json would give the values sorted by
  // key and so in the wrong positions.
  ordered_json values = ordered_json::array();
  for (const auto& [key, value] : object.items()) values.push_back(value);
  return values;
}

// Compares field by field with EXPECT rather than ASSERT, so one run reports each field that
// landed in the wrong place. A new field in either struct needs a line here, or a misplaced value
// would pass unnoticed.
void expect_same(const RunAuthority& a, const RunAuthority& b) {
  EXPECT_EQ(a.schema_version, b.schema_version);
  EXPECT_EQ(a.journey_id, b.journey_id);
  EXPECT_EQ(a.run_id, b.run_id);
  EXPECT_EQ(a.turn_id, b.turn_id);
  EXPECT_EQ(a.thread_id, b.thread_id);
  EXPECT_EQ(a.harness_conversation_id, b.harness_conversation_id);
  EXPECT_EQ(a.generation, b.generation);
  EXPECT_EQ(a.pi_session_id, b.pi_session_id);
  EXPECT_EQ(a.pi_session_file, b.pi_session_file);
  EXPECT_EQ(a.solvan_conversation_id, b.solvan_conversation_id);
  EXPECT_EQ(a.activation_receipt_activated_at, b.activation_receipt_activated_at);
  EXPECT_EQ(a.harness_user_message_id, b.harness_user_message_id);
  EXPECT_EQ(a.harness_assistant_message_id, b.harness_assistant_message_id);
  const TurnCorrelation& c = a.correlation;
  const TurnCorrelation& d = b.correlation;
  EXPECT_EQ(c.schema_version, d.schema_version);
  EXPECT_EQ(c.journey_id, d.journey_id);
  EXPECT_EQ(c.thread_id, d.thread_id);
  EXPECT_EQ(c.harness_conversation_id, d.harness_conversation_id);
  EXPECT_EQ(c.pi_session_id, d.pi_session_id);
  EXPECT_EQ(c.generation, d.generation);
  EXPECT_EQ(c.activation_receipt_activated_at, d.activation_receipt_activated_at);
  EXPECT_EQ(c.turn_id, d.turn_id);
  EXPECT_EQ(c.run_id, d.run_id);
  EXPECT_EQ(c.harness_user_message_id, d.harness_user_message_id);
  EXPECT_EQ(c.harness_assistant_message_id, d.harness_assistant_message_id);
  EXPECT_EQ(c.solvan_conversation_id, d.solvan_conversation_id);
}

TEST(RunAuthorityRead, ObjectGivesEveryValueAndIgnoresUndeclaredKeys) {
  ordered_json value = authority_json();
  // One unknown key is put at each level, since the outer record and the nested correlation both
  // have to ignore them.
  value["extra"] = {{"nested", true}};
  value["correlation"]["extra"] = 1;
  Result<RunAuthority> read = read_run_authority(value);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->schema_version, "0.1.0");
  EXPECT_EQ(read->pi_session_file, "/s/session-1.jsonl");
  // The builder's 3 is a signed JSON integer; it still reads into the unsigned field.
  EXPECT_EQ(read->generation, 3u);
  EXPECT_EQ(read->harness_assistant_message_id, "assistant-1");
  EXPECT_EQ(read->correlation.schema_version, "0.2.0");
  EXPECT_EQ(read->correlation.thread_id, "thread-1");
  EXPECT_EQ(read->correlation.solvan_conversation_id, "solvan-1");
  EXPECT_EQ(read->correlation.activation_receipt_activated_at, "2026-01-02T03:04:05.678Z");
  EXPECT_EQ(read->correlation.run_id, "run-1");
}

TEST(RunAuthorityRead, ArrayOfTheValuesInDeclaredOrderReadsLikeTheObject) {
  // The object form serves as the reference that the three array readings below are compared with.
  Result<RunAuthority> object = read_run_authority(authority_json());
  ASSERT_TRUE(object.ok()) << object.error();

  ordered_json array = as_array(authority_json());
  // Guards the index used below: 14 values means one per top-level key, with the correlation still
  // nested as a single element.
  ASSERT_EQ(array.size(), 14u);
  Result<RunAuthority> from_array = read_run_authority(array);
  ASSERT_TRUE(from_array.ok()) << from_array.error();
  expect_same(*from_array, *object);

  // The outer array now holds an inner array of twelve values, so both levels are read by
  // position. Before this line the outer array held the correlation as an object, which shows that
  // the two forms can be mixed.
  array[1] = as_array(correlation_json());  // the nested correlation as an array too
  Result<RunAuthority> nested = read_run_authority(array);
  ASSERT_TRUE(nested.ok()) << nested.error();
  expect_same(*nested, *object);

  // The command bridge hands over nlohmann::json.
  Result<RunAuthority> bridged = read_run_authority(nlohmann::json::parse(array.dump()));
  // Arrays keep their order in either JSON type, so the trip through text and the sorted-key type
  // must not alter the result.
  ASSERT_TRUE(bridged.ok()) << bridged.error();
  expect_same(*bridged, *object);
}

// Reading by position leaves no way to tell which value is absent or surplus, so the length must
// be exact: 13 and 15 fail where 14 reads, and 11 fails for the correlation's 12.
TEST(RunAuthorityRead, ArrayOfAnotherLengthFails) {
  ordered_json thirteen = as_array(authority_json());
  thirteen.erase(thirteen.size() - 1);
  EXPECT_FALSE(read_run_authority(thirteen).ok());

  ordered_json fifteen = as_array(authority_json());
  fifteen.push_back("extra");
  EXPECT_FALSE(read_run_authority(fifteen).ok());

  ordered_json eleven = as_array(correlation_json());
  eleven.erase(eleven.size() - 1);
  ordered_json value = authority_json();
  // The short correlation is tried inside an otherwise good object and then by itself, so the
  // length rule is shown to hold for the nested read as well as the direct one.
  value["correlation"] = eleven;
  EXPECT_FALSE(read_run_authority(value).ok());
  EXPECT_FALSE(read_turn_correlation(eleven).ok());
}

// Absent and null both end as an empty optional. Only the correlation has such keys; the same null
// at the top level fails, as the "null required key" case further down shows.
TEST(RunAuthorityRead, OptionalCorrelationKeysMayBeAbsentOrNull) {
  ordered_json value = authority_json();
  value["correlation"].erase("threadId");
  value["correlation"]["solvanConversationId"] = nullptr;
  value["correlation"]["activationReceiptActivatedAt"] = nullptr;
  Result<RunAuthority> read = read_run_authority(value);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_FALSE(read->correlation.thread_id);
  EXPECT_FALSE(read->correlation.solvan_conversation_id);
  EXPECT_FALSE(read->correlation.activation_receipt_activated_at);

  ordered_json array = as_array(correlation_json());
  // Index 2 is threadId. In an array the null has to hold the place, because leaving the value out
  // would shift the later ones and change the length.
  array[2] = nullptr;
  Result<TurnCorrelation> correlation = read_turn_correlation(array);
  ASSERT_TRUE(correlation.ok()) << correlation.error();
  EXPECT_FALSE(correlation->thread_id);
}

TEST(RunAuthorityRead, ValuesOfTheWrongKindFailTheRead) {
  struct Case {
    std::string name;
    std::function<void(ordered_json&)> change;
    std::string names;  // the key the message must name
  };
  // Each case breaks one thing and gives the path that the message must contain. A generation of
  // 1.0 fails although its value is whole, because JSON holds it as a floating-point number.
  // 18446744073709551616.0 is 2^64, one more than the largest uint64_t, and can only be written
  // here as a double.
  const std::vector<Case> cases = {
      {"missing run id", [](ordered_json& v) { v.erase("runId"); }, "runId"},
      {"null required key", [](ordered_json& v) { v["piSessionFile"] = nullptr; }, "piSessionFile"},
      {"missing correlation", [](ordered_json& v) { v.erase("correlation"); }, "correlation"},
      {"correlation not a record", [](ordered_json& v) { v["correlation"] = "c"; }, "correlation"},
      {"missing correlation turn", [](ordered_json& v) { v["correlation"].erase("turnId"); }, "correlation.turnId"},
      {"number for a string", [](ordered_json& v) { v["turnId"] = 1; }, "turnId"},
      {"number for an optional string", [](ordered_json& v) { v["correlation"]["threadId"] = 1; },
       "correlation.threadId"},
      {"negative generation", [](ordered_json& v) { v["generation"] = -1; }, "generation"},
      {"fractional generation", [](ordered_json& v) { v["generation"] = 1.0; }, "generation"},
      {"generation as text", [](ordered_json& v) { v["correlation"]["generation"] = "1"; }, "correlation.generation"},
      {"generation beyond 64 bits", [](ordered_json& v) { v["generation"] = 18446744073709551616.0; }, "generation"},
  };
  for (const Case& c : cases) {
    ordered_json value = authority_json();
    c.change(value);
    // The second argument is the name that starts the path in the message, so a missing turn in
    // the correlation is reported under "authority.correlation.turnId".
    Result<RunAuthority> read = read_run_authority(value, "authority");
    ASSERT_FALSE(read.ok()) << c.name;
    // Looks for the path anywhere in the message and leaves the rest of the wording free to
    // change.
    EXPECT_NE(read.error().find("authority." + c.names), std::string::npos) << c.name << ": " << read.error();
  }
  // A bare string at the top level is neither an object nor an array, so it fails before a key
  // could be looked up.
  EXPECT_FALSE(read_run_authority(ordered_json("authority")).ok());
}

// Both ends of the range are read in one go: 2^64 - 1 at the top level and 0 in the correlation.
// They also differ from each other, which reading does not object to.
TEST(RunAuthorityRead, GenerationSpansTheUnsigned64BitRange) {
  ordered_json value = authority_json();
  value["generation"] = std::numeric_limits<uint64_t>::max();
  value["correlation"]["generation"] = 0;
  Result<RunAuthority> read = read_run_authority(value);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->generation, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(read->correlation.generation, 0u);
}

// Reading checks kinds, not contents. An unknown version, an empty id and a blank run id that
// disagrees with the top level all pass, so a caller must still validate what it has read.
TEST(RunAuthorityRead, ValuesAreNotTested) {
  ordered_json value = authority_json();
  value["schemaVersion"] = "9";
  value["journeyId"] = "";
  value["correlation"]["runId"] = " ";
  EXPECT_TRUE(read_run_authority(value).ok());
}

// Takes the value straight out of the Result, so authority_json() must remain readable for the
// tests below to have something to work on.
RunAuthority sample() {
  Result<RunAuthority> read = read_run_authority(authority_json());
  return *read;
}

TEST(RunAuthorityDerived, JournalAuthorityCopiesTheTopLevelValues) {
  RunAuthority a = sample();
  // These three changes must leave no trace. The journal authority carries its own version, so
  // 0.9.9 does not come through, and the run id and generation are taken from the top level, not
  // from the correlation.
  a.schema_version = "0.9.9";
  a.correlation.run_id = "run-of-the-correlation";
  a.correlation.generation = 99;
  const TurnJournalAuthority j = journal_authority(a);
  EXPECT_EQ(j, (TurnJournalAuthority{.schema_version = "0.1.0",
                                     .journey_id = "journey-1",
                                     .run_id = "run-1",
                                     .turn_id = "turn-1",
                                     .thread_id = "thread-1",
                                     .generation = 3,
                                     .pi_session_id = "session-1",
                                     .solvan_conversation_id = "solvan-1",
                                     .harness_user_message_id = "user-1",
                                     .harness_assistant_message_id = "assistant-1"}));
}

TEST(RunAuthorityDerived, SteeringMatchesOnTheNineIdentityValuesOnly) {
  // The registry entry starts out as the journal authority of the same sample, so it matches an
  // unchanged request.
  const RegistryAuthorityInspection entry = journal_authority(sample());

  // Changes what lies outside the nine identity values, including the whole correlation, and gives
  // the entry a different version too. The match must still hold.
  RunAuthority loose = sample();
  loose.schema_version = "0.0.1";
  loose.harness_conversation_id = "other";
  loose.pi_session_file = "/other.jsonl";
  loose.activation_receipt_activated_at = "later";
  loose.correlation = TurnCorrelation{};
  RegistryAuthorityInspection other_version = entry;
  other_version.schema_version = "9.9.9";
  EXPECT_TRUE(exact_steering_authority_matches(other_version, loose));

  // One entry for each of the nine values. The changed run id differs only in case and the
  // assistant message only by a trailing blank, so a comparison that folds case or trims would be
  // caught.
  const std::vector<std::pair<std::string, std::function<void(RunAuthority&)>>> differences = {
      {"journey", [](RunAuthority& a) { a.journey_id += "x"; }},
      {"run", [](RunAuthority& a) { a.run_id = "RUN-1"; }},
      {"turn", [](RunAuthority& a) { a.turn_id += "x"; }},
      {"thread", [](RunAuthority& a) { a.thread_id += "x"; }},
      {"generation", [](RunAuthority& a) { a.generation += 1; }},
      {"session", [](RunAuthority& a) { a.pi_session_id += "x"; }},
      {"solvan", [](RunAuthority& a) { a.solvan_conversation_id += "x"; }},
      {"user message", [](RunAuthority& a) { a.harness_user_message_id += "x"; }},
      {"assistant message", [](RunAuthority& a) { a.harness_assistant_message_id += " "; }},
  };
  for (const auto& [name, change] : differences) {
    // Starts from a fresh sample each time, so that a mismatch can come only from the single
    // change just made.
    RunAuthority request = sample();
    change(request);
    EXPECT_FALSE(exact_steering_authority_matches(entry, request)) << name;
  }
}

}  // namespace
}  // namespace quillmar
