// The readers of scanned text against the reader of written JSON, and the inspection
// read straight from a session's text against the inspection of its fully
// parsed branch.
#include <algorithm>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "pi_session/active_branch.h"
#include "pi_session/scanned_reading_checks.h"
#include "pi_session/session_line_scan.h"
#include "pi_session/transcript_inspection.h"
#include "support/json_text.h"

namespace quillmar {
namespace {

using testing::expect_same_json;

// The ending follows the last line too, so {"a","b"} gives "a\nb\n". With "\r\n" as the ending the
// same lines form a session with carriage returns.
std::string file(const std::vector<std::string>& lines, const char* end = "\n") {
  std::string out;
  for (const std::string& line : lines) out += line + end;
  return out;
}

// Values in every shape the builder handles: escapes in keys and texts,
// numbers of each stored type, nesting, white space between tokens.
const std::vector<std::string>& value_table() {
  static const std::vector<std::string> values = {
      "0",
      "-0",
      "7",
      "-7",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775808",
      "-9223372036854775809",
      "123456789012345678901234567890",
      "2.50",
      "-0.0",
      "1E-2",
      "1e308",
      "1e-400",
      "0." + std::string(400, '0') + "1",
      "true",
      "false",
      "null",
      "\"\"",
      R"("a\"b\\c\/d\b\f\n\r\t")",
      R"("\u00e9\u25C7\uD83D\uDE00\u0000")",
      R"("cut \ud83d")",
      R"("\ude00 alone")",
      R"("\uD83D\u0041")",
      R"("\uDBFF\uDBFF\uDC00")",
      R"("\\ud83d is text")",
      R"({"\ud83d":1,"k\udc00":"\ud800"})",
      "\"\xC3\xA9 \xF0\x9F\x93\x9A\"",
      R"("ends with \\")",
      "[]",
      "{}",
      "[1,[2,[3,{}]],\"x\"]",
      R"({"a":{"b":[{"c":null}]},"\u0061b":1,"":""})",
      " [ 1 , { \"k\" : \"v\" } ] ",
      "{\"a\":1}\r",
      R"({"text":"x\\","type":"text"})",
  };
  return values;
}

TEST(ScannedReading, BuildsWhatTheWrittenJsonReaderBuilds) {
  // One scanner serves all values, so state left over from one scan would disturb the next.
  SessionLineScanner scanner;
  SessionLineFields fields;
  for (const std::string& value : value_table()) {
    SCOPED_TRACE(value);
    // The scan has to accept the text first, because build_scanned_json is then called on the same
    // text with no error result to check.
    ASSERT_TRUE(scanner.scan(value, fields));
    Result<ordered_json> parsed = parse_written_json(value);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    expect_same_json(build_scanned_json(value), *parsed);
  }
}

TEST(ScannedReading, ScannedStringsAreWrittenAsTheirTexts) {
  for (const std::string& value : value_table()) {
    // The table also holds numbers, literals and containers; this test is about the string tokens
    // among them.
    if (!is_scanned_string(value)) continue;
    SCOPED_TRACE(value);
    // Two routes must give the same bytes: rewriting the raw token directly, and decoding it to a
    // text that is then written as JSON. An escape handled differently by one of them shows up as
    // a difference here.
    BulkText direct, through_text;
    append_scanned_string(direct, value);
    append_json_string(through_text, scanned_string(value));
    EXPECT_EQ(direct.text(), through_text.text());
    const std::string member = "{\"k\":" + value + "}";
    // The same token read as an object's member must decode as it does alone.
    EXPECT_EQ(ScannedObject(member).string("k"), scanned_string(value));
  }
}

TEST(ScannedReading, MembersElementsAndStrings) {
  // Blanks around the tokens and an escape inside a key test where each member begins and ends.
  // find gives the raw token, quotes and inner blanks included, while string gives the decoded
  // text.
  const ScannedObject object(R"( {"a" : "x\"y" ,"b\u0063":[1, "two",{"t":3}],"d":{"e":"f"},"n":-1.5e3,"z":null})");
  EXPECT_EQ(object.find("a"), R"("x\"y")");
  EXPECT_EQ(object.string("a"), "x\"y");
  EXPECT_EQ(object.find("bc"), R"([1, "two",{"t":3}])");
  EXPECT_EQ(object.find("b\\u0063"), std::nullopt);
  EXPECT_EQ(object.find("d"), R"({"e":"f"})");
  EXPECT_EQ(object.find("n"), "-1.5e3");
  // string answers for string values alone, so the number that find returns as "-1.5e3" gives
  // nullopt here.
  EXPECT_EQ(object.string("n"), std::nullopt);
  // A member holding null is present and gives the token "null", unlike a missing key, which gives
  // nullopt.
  EXPECT_EQ(object.find("z"), "null");
  EXPECT_EQ(object.find("missing"), std::nullopt);
  EXPECT_EQ(ScannedObject("[1]").find("a"), std::nullopt);
  EXPECT_TRUE(scanned_string_equals(R"("te\u0078t")", "text"));
  // The comparison is exact, so the blank at the end counts.
  EXPECT_FALSE(scanned_string_equals(R"("text ")", "text"));
  // A number token is not equal to a text with the same characters.
  EXPECT_FALSE(scanned_string_equals("7", "7"));
}

TEST(ScannedReading, ObjectElementsLengthsAndStringLengths) {
  // Only the elements that are objects are visited, in order, each whole.
  const struct {
    const char* array;
    std::vector<std::string> visited;  // each element's "k", or "-" without one
  } arrays[] = {
      {R"([1, "two",{"k":"a"} , {} ,[{"k":"nested"}], {"x":{"k":"inner"},"k":"b\"}"}])", {"a", "-", "b\"}"}},
      {"[ ]", {}},
      {R"({"k":"an object, not an array"})", {}},
      {R"("text")", {}},
  };
  for (const auto& c : arrays) {
    SCOPED_TRACE(c.array);
    std::vector<std::string> visited;
    // In the first array 1 and "two" are passed over, {} is visited and gives "-", and the object
    // inside the nested array is not visited. The last element gives its own "k", not the inner
    // one, and the brace inside that text does not end the element early.
    visit_scanned_objects(c.array,
                          [&](const ScannedObject& element) { visited.push_back(element.string("k").value_or("-")); });
    EXPECT_EQ(visited, c.visited);
  }

  // The length of a member's text unescaped, from the one read of the object.
  const ScannedObject object(
      R"({"plain":"hello","quote":"a\"b","unicode":"\u00e9\uD83D\uDE00","slash":"ends with \\","utf8":"hé","n":7,"empty":""} tail)");
  const std::vector<std::pair<const char*, size_t>> lengths = {
      {"plain", 5}, {"quote", 3}, {"unicode", 6}, {"slash", 11}, {"utf8", 3}, {"n", 0}, {"empty", 0}, {"missing", 0},
  };
  for (const auto& [key, length] : lengths) {
    SCOPED_TRACE(key);
    EXPECT_EQ(object.string_length(key), length);
    // For string members the length from the object must agree with the one computed from the raw
    // token.
    if (std::optional<std::string_view> value = object.find(key); value && is_scanned_string(*value)) {
      EXPECT_EQ(object.string_length(key), scanned_string_length(*value));
    }
  }
  // The length runs from the leading blank through the closing brace and leaves out " ,{}" after
  // it. The "}" inside the string must not be taken for the end of the object.
  const std::string_view followed = R"( {"a":[1,{"b":"}"}]} ,{})";
  EXPECT_EQ(followed.substr(0, ScannedObject(followed).length()), R"( {"a":[1,{"b":"}"}]})");
  EXPECT_EQ(ScannedObject("{}").length(), 2u);
  // Text that is not an object has length 0.
  EXPECT_EQ(ScannedObject("[1]").length(), 0u);
}

// Session lines whose fields sit in unusual places: escaped keys and values,
// messages that are not objects, content that is a string, parts that are
// not text, mistyped fields, white space around every token.
const std::vector<std::string>& tricky_lines() {
  // The lines form one chain: each parentId names the id of the line before, so the whole table
  // lies on the branch that ends at the last line. A line added in the middle must be linked on
  // both sides, or the lines before it drop off that branch.
  static const std::vector<std::string> lines = {
      R"({"type":"message","id":"a","parentId":null,"message":{"ro\u006ce":"user","content":"plain \u00e9"}})",
      R"({"type":"message","id":"b","parentId":"a","message":"not an object"})",
      R"({"type":"message","id":"c","parentId":"b","message":{"role":"assistant","content":[7,"s",{"type":"te\u0078t","text":"one"},{"type":"text","text":2},{"text":"no type"},{"type":"text","text":"two\nlines"}],"stopReason":"stop","isError":1}})",
      R"( { "type" : "message" , "id" : "d" , "parentId" : "c" , "timestamp" : "t\"d" , "message" : { "role" : "toolResult" , "toolCallId" : "x" , "toolName" : "bash" , "isError" : false , "content" : [ { "type" : "text" , "text" : " padded " } ] } } )",
      R"({"type":"message","id":"e","parentId":"d","message":{"role":"assistant","content":{"type":"text","text":"object"},"stopReason":"length","provider":"p","model":"m","errorMessage":"oops","usage":{"input":1,"cost":{"total":0.0015}}}})",
      R"({"type":"custom_message","customType":"solvan-context","id":"f","parentId":"e","content":[{"type":"text","text":"ctx sign \u25c7 sage-2 more"}]})",
      R"({"type":"message","id":"g","parentId":"f","message":{"role":"user","content":[{"type":"text","text":"[Quillmar Journey authority]\nJourney: j\n\nUser request:\nhi"},{"type":"image","data":"AAAA"}]}})",
      R"({"type":"compaction","id":"h","parentId":"g","summary":"s\u00fcmmary","firstKeptEntryId":"g","timestamp":"t-h"})",
      R"({"type":"message","id":"i","parentId":"h","message":{"role":"user","content":[]}})",
      R"({"type":"message","id":"j","parentId":"i","message":{"role":"assistant","content":null,"stopReason":"stop"}})",
      R"({"type":"message","id":"k","parentId":"j","message":{"role":"assistant"}})",
      R"({"type":"label","id":"l","parentId":"k","content":"not a message"})",
      R"({"type":"message","id":"m\u00e9","parentId":"l","message":{"role":"user","content":"last \\ word"}})",
  };
  return lines;
}

std::vector<std::string> tricky_sessions() {
  const std::string header = R"({"type":"session","version":3,"id":"s","timestamp":"t","cwd":"/tmp"})";
  std::vector<std::string> lines = tricky_lines();
  // Covers an empty text, a header with and without a line feed, and the chain without a header in
  // both line endings. The chain with its header is added after these.
  std::vector<std::string> sessions = {"", header, file({header}), file(lines), file(lines, "\r\n")};
  lines.insert(lines.begin(), header);
  sessions.push_back(file(lines));
  // A side branch, and a later compaction that keeps an entry off the branch.
  sessions.push_back(
      file({header, R"({"type":"message","id":"u","parentId":null,"message":{"role":"user","content":"q"}})",
            R"({"type":"message","id":"x","parentId":"u","message":{"role":"assistant","content":"x"}})",
            R"({"type":"compaction","id":"k","parentId":"u","firstKeptEntryId":"x"})",
            R"({"type":"message","id":"v","parentId":"k","message":{"role":"user","content":"w"}})"}));
  return sessions;
}

TEST(ScannedReading, BranchEntriesMatchTheParsedLines) {
  for (const std::string& text : tricky_sessions()) {
    SCOPED_TRACE(text);
    testing::expect_branch_matches_parsed_lines(text);
  }
}

TEST(ScannedReading, TextInspectionMatchesTheBranchInspection) {
  // A line cut off in the middle of its JSON. It and the three texts after it, a parent cycle, an
  // unknown parent and a repeated id, have no expected error written here: the check requires the
  // same outcome from both ways of reading.
  const std::string bad_line = file({R"({"id":"a","parentId":null})", "{\"id\":"});
  const std::string cycle = file({R"({"id":"a","parentId":"b"})", R"({"id":"b","parentId":"a"})"});
  const std::string missing = file({R"({"id":"a","parentId":"zz"})"});
  const std::string twice = file({R"({"id":"a","parentId":null})", R"({"id":"a","parentId":null})"});
  // tricky_sessions returns a fresh list, so the additions below do not reach the other test.
  std::vector<std::string> sessions = tricky_sessions();
  sessions.insert(sessions.end(), {bad_line, cycle, missing, twice});
  for (const std::string& text : sessions) {
    SCOPED_TRACE(text);
    testing::expect_text_inspection_matches(text);
  }
}

}  // namespace
}  // namespace quillmar
