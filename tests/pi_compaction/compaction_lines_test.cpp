// The compaction request line, Pi's arguments and the reading of Pi's
// compaction response.
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "pi_compaction/manual_compaction.h"

namespace quillmar {
namespace {

// A request is one JSON object on one line, its members in alphabetical order. Trimming goes by
// Unicode whitespace, so U+3000 and U+00A0 are cut as well as spaces, tabs and line ends. Absent,
// empty and blank instructions all give the same line, without a customInstructions member.
TEST(CompactionRequestLine, CarriesOnlyTrimmedNonEmptyInstructionsBeforeTheType) {
  struct Case {
    std::optional<std::string> instructions;
    std::string line;
  };
  // In the fourth row the leading spaces and the trailing space, CR and LF go, while the spaces
  // between the words stay.
  const std::vector<Case> cases = {
      {std::nullopt, "{\"type\":\"compact\"}\n"},
      {"", "{\"type\":\"compact\"}\n"},
      {" \t\n\u3000", "{\"type\":\"compact\"}\n"},
      {"  keep the API notes \r\n", "{\"customInstructions\":\"keep the API notes\",\"type\":\"compact\"}\n"},
      {"say \"why\"\u00a0", "{\"customInstructions\":\"say \\\"why\\\"\",\"type\":\"compact\"}\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compaction_request_line(c.instructions), c.line) << c.instructions.value_or("<none>");
  }
}

// The result is the caller's own arguments, less those that clash with a compaction, then a fixed
// list. The values after --session and --mode are dropped with them, while --session-id=x carries
// its value itself. --model m passes through and stays in front.
TEST(CompactionArgs, RpcOnTheSessionWithoutToolsOrApprovalInEveryMode) {
  // The byte 0xff is not valid UTF-8; the solvan row expects U+FFFD, bytes EF BF BD, in its place.
  // The raw rows get the same extensions and expect none of them among the arguments.
  const std::vector<std::filesystem::path> extensions = {"/ext/one.mjs", "/ext/bad\xff.mjs"};
  struct Case {
    const char* name;
    ProviderConfig config;
    std::vector<std::string> args;
  };
  // An empty invocation mode acts as raw. The second row gives --no-approve once and expects it
  // once, in the fixed part.
  const std::vector<Case> cases = {
      {"raw, caller's own session, print and approval dropped",
       ProviderConfig{"pi",
                      {"--session", "/other.jsonl", "--session-id=x", "-p", "--approve", "--model", "m"},
                      false,
                      false,
                      "raw"},
       {"--model", "m", "--mode", "rpc", "--session", "/s.jsonl", "--no-tools", "--no-skills", "--no-prompt-templates",
        "--no-context-files", "--no-approve"}},
      {"raw, a given mode becomes rpc",
       ProviderConfig{"pi", {"--mode", "json", "--no-approve"}, true, false, ""},
       {"--mode", "rpc", "--session", "/s.jsonl", "--no-tools", "--no-skills", "--no-prompt-templates",
        "--no-context-files", "--no-approve"}},
      {"solvan, only the given extensions",
       ProviderConfig{"pi", {"--print"}, false, false, "solvan"},
       {"--mode", "rpc", "--session", "/s.jsonl", "--no-tools", "--no-skills", "--no-prompt-templates",
        "--no-context-files", "--no-approve", "--no-extensions", "--extension", "/ext/one.mjs", "--extension",
        "/ext/bad\xEF\xBF\xBD.mjs"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compaction_args(c.config, "/s.jsonl", extensions), c.args) << c.name;
  }
}

// Lines that are not JSON, are events or answer another command do not count. The checks run in
// the order success, data, summary, first kept entry, and the first that fails gives the error.
TEST(ParsePiCompactionResponse, TheLastCompactResponseDecides) {
  // The spaces around the summary stay in the result, though a summary of whitespace alone counts
  // as none.
  const std::string ok =
      R"({"id":"c","type":"response","command":"compact","success":true,"data":{"summary":" Kept work. ","firstKeptEntryId":"5fe49de6","tokensBefore":637,"estimatedTokensAfter":1347,"usage":{}}})";
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> error;  // else the result of `ok`
  };
  // success must be the boolean true: the text "true" counts as a refusal. An array as data passes
  // the check for data and fails on the summary. The j in the raw string delimiters is needed
  // where the text itself contains a closing parenthesis and a quote, which would end a plain raw
  // string early.
  const std::vector<Case> cases = {
      {"alone", ok, std::nullopt},
      {"between other lines, CRLF", "not json\r\n{\"type\":\"compaction_start\"}\r\n" + ok + "\r\n\n", std::nullopt},
      {"after an earlier refusal",
       R"({"type":"response","command":"compact","success":false,"error":"busy"})"
       "\n" +
           ok,
       std::nullopt},
      {"another command's response after it",
       ok + "\n" + R"({"type":"response","command":"get_state","success":false})", std::nullopt},
      {"invalid UTF-8 around it", "\xff\xfe\n" + ok + "\n\xc3", std::nullopt},
      {"a later refusal",
       ok + "\n" +
           R"j({"type":"response","command":"compact","success":false,"error":"Nothing to compact (session too small)"})j",
       "Pi refused to compact: Nothing to compact (session too small)"},
      {"refusal without error", R"({"type":"response","command":"compact","success":false})",
       "Pi refused to compact: no reason given"},
      {"error not text", R"({"type":"response","command":"compact","success":false,"error":{"m":1}})",
       "Pi refused to compact: no reason given"},
      {"success not a boolean", R"({"type":"response","command":"compact","success":"true","data":{}})",
       "Pi refused to compact: no reason given"},
      {"no data", R"({"type":"response","command":"compact","success":true})", "Pi compaction response has no data."},
      {"blank summary",
       R"({"type":"response","command":"compact","success":true,"data":{"summary":" \n\t","firstKeptEntryId":"a"}})",
       "Pi compaction response has no summary."},
      {"summary not text",
       R"({"type":"response","command":"compact","success":true,"data":{"summary":7,"firstKeptEntryId":"a"}})",
       "Pi compaction response has no summary."},
      {"data not an object", R"({"type":"response","command":"compact","success":true,"data":[1]})",
       "Pi compaction response has no summary."},
      {"empty first kept entry",
       R"({"type":"response","command":"compact","success":true,"data":{"summary":"S","firstKeptEntryId":""}})",
       "Pi compaction response has no retained-tail authority."},
      {"missing first kept entry", R"({"type":"response","command":"compact","success":true,"data":{"summary":"S"}})",
       "Pi compaction response has no retained-tail authority."},
      {"only events", "{\"type\":\"compaction_start\"}\n{\"type\":\"compaction_end\"}\n",
       "Pi did not return a compaction response."},
      {"empty", "", "Pi did not return a compaction response."},
  };
  for (const Case& c : cases) {
    Result<PiCompactionResult> result = parse_pi_compaction_response(c.text);
    if (c.error) {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error(), *c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
    EXPECT_EQ(result->summary, " Kept work. ") << c.name;
    EXPECT_EQ(result->first_kept_entry_id, "5fe49de6") << c.name;
    EXPECT_EQ(result->tokens_before, 637u) << c.name;
    EXPECT_EQ(result->estimated_tokens_after, 1347u) << c.name;
  }
}

// An unusable count does not fail the response: it becomes null while the summary and the entry id
// stand. Negative, fractional, quoted and missing numbers are all unusable.
TEST(ParsePiCompactionResponse, TokenCountsAreUnsignedIntegersOrNull) {
  struct Case {
    std::string members;
    std::optional<uint64_t> before, after;
  };
  // Zero is a count and must stay apart from null. 18446744073709551615 is 2^64 - 1, the largest
  // uint64_t, which a signed or floating type could not hold exactly.
  const std::vector<Case> cases = {
      {R"("tokensBefore":120000)", 120000, std::nullopt},
      {R"("tokensBefore":-1,"estimatedTokensAfter":1.5)", std::nullopt, std::nullopt},
      {R"("tokensBefore":"12","estimatedTokensAfter":null)", std::nullopt, std::nullopt},
      {R"("tokensBefore":0,"estimatedTokensAfter":18446744073709551615)", 0, UINT64_MAX},
  };
  for (const Case& c : cases) {
    Result<PiCompactionResult> result = parse_pi_compaction_response(
        R"({"type":"response","command":"compact","success":true,"data":{"summary":"S","firstKeptEntryId":"e1",)" +
        c.members + "}}");
    ASSERT_TRUE(result.ok()) << c.members << ": " << result.error();
    EXPECT_EQ(result->tokens_before, c.before) << c.members;
    EXPECT_EQ(result->estimated_tokens_after, c.after) << c.members;
  }
}

// The written text is compared, which pins the member order too. An absent count is written as
// null, not left out.
TEST(PiCompactionResultJson, MembersInOrderWithNullCounts) {
  PiCompactionResult result{"Sum", "e1", 120000, std::nullopt};
  EXPECT_EQ(write_compact(to_ordered_json(result)),
            R"({"summary":"Sum","firstKeptEntryId":"e1","tokensBefore":120000,"estimatedTokensAfter":null})");
}

}  // namespace
}  // namespace quillmar
