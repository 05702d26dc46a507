/*
 * Judges the evidence kept about a finished turn: the values valid_terminal_evidence accepts, the
 * JSON form and its digest, and the standard-error lines that count as a provider failure. The
 * bounds cases each start from the valid value of full_evidence, so a changed verdict comes from
 * the case's own edit. The JSON tests rest on one rule: captured output is left out on writing, so
 * digest and round trip lose it while equality still sees it. The classifier tests send lines in
 * order through a new capture and look at what it holds at the end.
 */
#include "turn_journal/turn_evidence.h"

#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/hash.h"
#include "support/json.h"

namespace quillmar {
namespace {

TurnTerminalEvidence full_evidence() {
  TurnTerminalEvidence e;
  e.captured_at = "2026-01-02T03:04:05.678Z";
  TurnPiExecutionEvidence x;
  x.user_entry_id = "u1";
  x.assistant_entry_id = "a1";
  x.leaf_entry_id = "a1";
  x.entry_count = 2;
  x.assistant_text = "Hello";
  x.started_at = "2026-01-02T03:04:05.000Z";
  x.committed_at = "2026-01-02T03:04:06.000Z";
  e.pi_execution = x;
  return e;
}

// ---- bounds -------------------------------------------------------------------

struct BoundsCase {
  const char* name;
  // Edits a newly built full_evidence value in place, so cases can't affect one another. Cases
  // that follow pi_execution with -> rely on full_evidence having set it.
  std::function<void(TurnTerminalEvidence&)> change;
  bool valid;
};

class TurnEvidenceBounds : public ::testing::TestWithParam<BoundsCase> {};

TEST_P(TurnEvidenceBounds, Judged) {
  TurnTerminalEvidence e = full_evidence();
  GetParam().change(e);
  EXPECT_EQ(valid_terminal_evidence(e), GetParam().valid);
}

// One leading letter, 504 letters and the seven punctuation marks make 1 + 504 + 7 = 512 bytes,
// the longest id accepted. It also shows that those marks may stand after the first character.
const std::string kId512 = "a" + std::string(504, 'b') + "+-./:@_";

// Most limits come as a pair, the last accepted value and the first refused one, such as 64 and 65
// bytes for captured_at. The blank captured_at ends in the three bytes of U+3000, so blankness
// covers Unicode white space and not just ASCII. The names become part of the test names, where
// GoogleTest needs them unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, TurnEvidenceBounds,
    ::testing::Values(
        BoundsCase{"Baseline", [](auto&) {}, true},
        BoundsCase{"CapturedAt64", [](auto& e) { e.captured_at = std::string(64, 'x'); }, true},
        BoundsCase{"CapturedAt65", [](auto& e) { e.captured_at = std::string(65, 'x'); }, false},
        BoundsCase{"CapturedAtBlank", [](auto& e) { e.captured_at = " \t\xE3\x80\x80"; }, false},
        BoundsCase{"CapturedAtEmpty", [](auto& e) { e.captured_at = ""; }, false},
        BoundsCase{"EntryCount0", [](auto& e) { e.pi_execution->entry_count = 0; }, false},
        BoundsCase{"EntryCount1", [](auto& e) { e.pi_execution->entry_count = 1; }, true},
        BoundsCase{"EntryCountMillion", [](auto& e) { e.pi_execution->entry_count = 1000000; }, true},
        BoundsCase{"EntryCountOverMillion", [](auto& e) { e.pi_execution->entry_count = 1000001; }, false},
        BoundsCase{"AssistantText65536",
                   [](auto& e) {
                     e.pi_execution->assistant_text = std::string(65536, 'x');
                     e.pi_execution->assistant_text_truncated = true;
                   },
                   true},
        BoundsCase{"AssistantText65537", [](auto& e) { e.pi_execution->assistant_text = std::string(65537, 'x'); },
                   false},
        BoundsCase{"FailureMessage2048",
                   [](auto& e) {
                     e.provider_failure = TurnProviderFailureEvidence{std::string(2048, 'x'), false};
                   },
                   true},
        BoundsCase{"FailureMessage2049",
                   [](auto& e) {
                     // One byte over the limit is refused even with the truncated flag set; the
                     // flag does not excuse a message that was not cut.
                     e.provider_failure = TurnProviderFailureEvidence{std::string(2049, 'x'), true};
                   },
                   false},
        BoundsCase{"FailureMessageBlank",
                   [](auto& e) {
                     // A message of white space counts as missing. started_at is judged more
                     // loosely: a single space passes there and just the empty string is refused.
                     e.provider_failure = TurnProviderFailureEvidence{" ", false};
                   },
                   false},
        BoundsCase{"Stdout131072", [](auto& e) { e.stdout_text = std::string(131072, 'x'); }, true},
        BoundsCase{"StdoutPlusStderrOver",
                   [](auto& e) {
                     // Each text is below 131,072 bytes alone, but together they make 140,000, so
                     // the limit applies to the sum of both outputs.
                     e.stdout_text = std::string(100000, 'x');
                     e.stderr_text = std::string(40000, 'y');
                   },
                   false},
        BoundsCase{"EntryId512", [](auto& e) { e.pi_execution->user_entry_id = kId512; }, true},
        BoundsCase{"EntryId513", [](auto& e) { e.pi_execution->user_entry_id = kId512 + "c"; }, false},
        BoundsCase{"EntryIdLeadingHyphen", [](auto& e) { e.pi_execution->assistant_entry_id = "-a"; }, false},
        BoundsCase{"EntryIdBlank", [](auto& e) { e.pi_execution->leaf_entry_id = "a b"; }, false},
        BoundsCase{"EntryIdNonAscii", [](auto& e) { e.pi_execution->leaf_entry_id = "a\xC3\xA9"; }, false},
        BoundsCase{"EntryIdEmpty", [](auto& e) { e.pi_execution->user_entry_id = ""; }, false},
        BoundsCase{"StartedAtOneBlank", [](auto& e) { e.pi_execution->started_at = " "; }, true},
        BoundsCase{"StartedAtEmpty", [](auto& e) { e.pi_execution->started_at = ""; }, false},
        BoundsCase{"CommittedAtEmpty", [](auto& e) { e.pi_execution->committed_at = ""; }, false},
        BoundsCase{"NoExecution", [](auto& e) { e.pi_execution.reset(); }, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- equality and JSON forms ----------------------------------------------------

TEST(TurnEvidenceJson, AbsentFailureHasNoKeyAndAbsentExecutionIsNull) {
  TurnTerminalEvidence e;
  e.captured_at = "2026-01-02T03:04:05.678Z";
  const std::string compact = write_compact(to_ordered_json(e));
  // The two optional parts differ when absent: piExecution is written as null, while
  // providerFailure has no key. The digest is taken over this exact text, so swapping one form for
  // the other would change the digest of the same evidence.
  EXPECT_EQ(compact, R"({"capturedAt":"2026-01-02T03:04:05.678Z","piExecution":null})");
  EXPECT_EQ(terminal_evidence_digest(e), sha256_hex(compact));
}

TEST(TurnEvidenceJson, CompactFormKeepsDeclaredOrderAndOmitsOutputs) {
  TurnTerminalEvidence e = full_evidence();
  e.stdout_text = "out";
  e.stderr_text = "err";
  e.stdout_truncated = true;
  e.provider_failure = TurnProviderFailureEvidence{"boom / \"quoted\"\n\x01\xC3\xA9", false};
  EXPECT_EQ(write_compact(to_ordered_json(e)),
            "{\"capturedAt\":\"2026-01-02T03:04:05.678Z\",\"piExecution\":{\"userEntryId\":\"u1\","
            "\"assistantEntryId\":\"a1\",\"leafEntryId\":\"a1\",\"entryCount\":2,\"assistantText\":\"Hello\","
            "\"assistantTextTruncated\":false,\"startedAt\":\"2026-01-02T03:04:05.000Z\","
            "\"committedAt\":\"2026-01-02T03:04:06.000Z\"},\"providerFailure\":{\"message\":"
            "\"boom / \\\"quoted\\\"\\n\\u0001\xC3\xA9\",\"truncated\":false}}");
}

TEST(TurnEvidenceJson, DigestIsLowerHexAndIgnoresOutputsWhileEqualityDoesNot) {
  TurnTerminalEvidence plain = full_evidence();
  TurnTerminalEvidence with_output = plain;
  with_output.stdout_text = "noise";
  EXPECT_EQ(terminal_evidence_digest(plain), terminal_evidence_digest(with_output));
  EXPECT_FALSE(plain == with_output);
  const std::string digest = terminal_evidence_digest(plain);
  ASSERT_EQ(digest.size(), 64u);
  EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);

  TurnTerminalEvidence other = plain;
  // Unlike the outputs, this flag is part of the written form, so changing it alone must move the
  // digest.
  other.pi_execution->assistant_text_truncated = true;
  EXPECT_NE(terminal_evidence_digest(plain), terminal_evidence_digest(other));
  EXPECT_FALSE(plain == other);
}

TEST(TurnEvidenceJson, ReadsBackWhatItWritesWithoutTheOutputs) {
  TurnTerminalEvidence e = full_evidence();
  e.provider_failure = TurnProviderFailureEvidence{"rate limit", true};
  e.stdout_text = "lost on writing";
  Result<TurnTerminalEvidence> back = parse_terminal_evidence(write_pretty(to_ordered_json(e)));
  ASSERT_TRUE(back.ok()) << back.error();
  TurnTerminalEvidence expected = e;
  // Only stdout_text was set above, so clearing it gives what a reader can recover from the text.
  expected.stdout_text.clear();
  EXPECT_TRUE(*back == expected);
}

TEST(TurnEvidenceJson, OnlyCapturedAtIsRequired) {
  // The parser checks keys and types, not whether the time makes sense: "x" is accepted as
  // captured_at. Bounds are left to valid_terminal_evidence.
  Result<TurnTerminalEvidence> e = parse_terminal_evidence(R"({"capturedAt":"x"})");
  ASSERT_TRUE(e.ok()) << e.error();
  EXPECT_EQ(e->captured_at, "x");
  EXPECT_EQ(e->stdout_text, "");
  EXPECT_EQ(e->stderr_text, "");
  EXPECT_FALSE(e->stdout_truncated);
  EXPECT_FALSE(e->stderr_truncated);
  EXPECT_FALSE(e->pi_execution);
  EXPECT_FALSE(e->provider_failure);

  // The output keys are understood on reading although the writer never emits them, and null is
  // allowed for the two optional objects.
  Result<TurnTerminalEvidence> outputs = parse_terminal_evidence(
      R"({"stdout":"o","stderr":"e","stdoutTruncated":true,"stderrTruncated":false,"capturedAt":"x",)"
      R"("piExecution":null,"providerFailure":null})");
  ASSERT_TRUE(outputs.ok()) << outputs.error();
  EXPECT_EQ(outputs->stdout_text, "o");
  EXPECT_TRUE(outputs->stdout_truncated);
}

TEST(TurnEvidenceJson, RefusesWhatBreaksTheReadingRules) {
  // Adjacent literals join, so each piExecution entry spans two lines. Null is refused for strings
  // and flags even where the key may be absent, as with assistantTextTruncated. entryCount must be
  // written as a non-negative integer, so 1.0 fails although its value is whole.
  const char* const refused[] = {
      R"({})",
      R"({"capturedAt":"x","extra":1})",
      R"({"capturedAt":null})",
      R"({"capturedAt":1})",
      R"({"capturedAt":"x","stdout":null})",
      R"({"capturedAt":"x","stderrTruncated":null})",
      R"({"capturedAt":"x","stdoutTruncated":"yes"})",
      R"({"capturedAt":"x","capturedAt":"y"})",
      R"({"capturedAt":"x","piExecution":"none"})",
      R"({"capturedAt":"x","providerFailure":{"message":"m"}})",
      R"({"capturedAt":"x","providerFailure":{"message":"m","truncated":false,"extra":0}})",
      R"({"capturedAt":"x","piExecution":{"userEntryId":"u","assistantEntryId":"a","leafEntryId":"a",)"
      R"("entryCount":-1,"assistantText":"t","startedAt":"s","committedAt":"c"}})",
      R"({"capturedAt":"x","piExecution":{"userEntryId":"u","assistantEntryId":"a","leafEntryId":"a",)"
      R"("entryCount":1.0,"assistantText":"t","startedAt":"s","committedAt":"c"}})",
      R"({"capturedAt":"x","piExecution":{"userEntryId":"u","assistantEntryId":"a","leafEntryId":"a",)"
      R"("entryCount":1,"assistantText":"t","startedAt":"s"}})",
      R"({"capturedAt":"x","piExecution":{"userEntryId":"u","assistantEntryId":"a","leafEntryId":"a",)"
      R"("entryCount":1,"assistantText":"t","assistantTextTruncated":null,"startedAt":"s","committedAt":"c"}})",
  };
  for (const char* text : refused) {
    EXPECT_FALSE(parse_terminal_evidence(text).ok()) << text;
  }
}

TEST(TurnEvidenceJson, AssistantTextTruncatedMayBeAbsent) {
  Result<TurnTerminalEvidence> e = parse_terminal_evidence(
      R"({"capturedAt":"x","piExecution":{"userEntryId":"u","assistantEntryId":"a","leafEntryId":"a",)"
      R"("entryCount":1,"assistantText":"t","startedAt":"s","committedAt":"c"}})");
  ASSERT_TRUE(e.ok()) << e.error();
  ASSERT_TRUE(e->pi_execution);
  EXPECT_FALSE(e->pi_execution->assistant_text_truncated);
}

// ---- standard-error classifier ---------------------------------------------------

std::optional<TurnProviderFailureEvidence> after(const std::vector<std::string>& lines) {
  // A new capture for each call, so nothing carries over between tests; the order of the lines
  // matters because a later match replaces an earlier one.
  ProviderStderrCapture capture;
  for (const std::string& line : lines) capture.observe(line);
  return capture.failure();
}

struct LineCase {
  const char* name;
  std::string line;
  bool kept;
};

class ProviderFailureEvidenceCapture : public ::testing::TestWithParam<LineCase> {};

TEST_P(ProviderFailureEvidenceCapture, ClassifiesOneLine) {
  auto failure = after({GetParam().line});
  EXPECT_EQ(failure.has_value(), GetParam().kept);
}

// Matching ignores case and looks for substrings, which is why "terror" is kept. A line that
// starts with "warning" after trimming is dropped whatever follows, so "WARNINGS: request failed"
// goes, while "warn:" and "[warning]" do not count as that prefix. The limit phrases need a space:
// "rate-limit reached" matches nothing.
INSTANTIATE_TEST_SUITE_P(
    Lines, ProviderFailureEvidenceCapture,
    ::testing::Values(LineCase{"RateLimit", "  Rate limit reached  ", true},
                      LineCase{"UsageLimit", "USAGE LIMIT hit", true}, LineCase{"Exceeded", "quota exceeded", true},
                      LineCase{"Failed", "request Failed", true}, LineCase{"ErrorsWord", "two errors", true},
                      LineCase{"Terror", "terror", true}, LineCase{"WarningWithError", "Warning: error ahead", false},
                      LineCase{"WARNINGSuffix", "WARNINGS: request failed", false},
                      LineCase{"IndentedWarning", "   warning failed", false},
                      LineCase{"WarnOnly", "warn: request failed", true},
                      LineCase{"BracketWarning", "[warning] request failed", true},
                      LineCase{"HyphenRateLimit", "rate-limit reached", false},
                      LineCase{"HyphenUsageLimit", "usage-limit", false}, LineCase{"NoWord", "all good", false},
                      LineCase{"Blank", " \t ", false}, LineCase{"Empty", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProviderFailureEvidenceCaptureState, KeepsTrimmedTextInItsOwnCase) {
  // The trailing bytes are U+2003, an em space, so trimming handles Unicode white space too.
  // Letter case is ignored for matching but kept in the message.
  auto failure = after({"\t  Provider Rate Limit \xE2\x80\x83"});
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message, "Provider Rate Limit");
  EXPECT_FALSE(failure->truncated);
}

TEST(ProviderFailureEvidenceCaptureState, LatestMatchingLineWinsAndOthersChangeNothing) {
  auto failure = after({"first error", "second error", "just a note", "", "warning: error"});
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message, "second error");
}

TEST(ProviderFailureEvidenceCaptureState, CutsAtTheBoundOnACharacterBoundary) {
  // 5 + 2,043 = 2,048 bytes, exactly at the bound, so nothing is cut and the flag stays false.
  auto exact = after({"error" + std::string(2043, 'x')});
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->message.size(), 2048u);
  EXPECT_FALSE(exact->truncated);

  const std::string long_line = "error" + std::string(2995, 'x');
  auto cut = after({long_line});
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->message, long_line.substr(0, 2048));
  EXPECT_TRUE(cut->truncated);

  // Bytes 2,047 to 2,049 (from 1) form one three-byte character.
  const std::string crossing = "error" + std::string(2041, 'x') + "\xE2\x82\xAC" + "tail";
  auto boundary = after({crossing});
  ASSERT_TRUE(boundary);
  // 5 + 2,041 = 2,046 bytes stand before the three-byte character. A plain cut at 2,048 would keep
  // two of its three bytes and leave invalid UTF-8, so the cut moves back to 2,046.
  EXPECT_EQ(boundary->message, crossing.substr(0, 2046));
  EXPECT_TRUE(boundary->truncated);
}

}  // namespace
}  // namespace quillmar
