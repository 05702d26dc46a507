/*
 * Checks how a Pi session's context size is worked out, as an exact token count where the last
 * usable usage allows it and as an estimate from message bytes otherwise. Hand-written branches
 * fix the expected answers of `inspect_pi_context_branch`. The same function then serves as the
 * reference for the file route, where `pi_context_branch_entries` and the read in parts must give
 * an identical answer for fixed and random sessions. Smaller tests pin the token sum and the byte
 * estimate beneath it. The file tests at the end cover a missing file, invalid text and a failing
 * read.
 */
#include "pi_session/context_usage.h"

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/temp_folder.h"
#include "gtest/gtest.h"
#include "pi_session/active_branch.h"
#include "support/fault_injection.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// Entries made by these helpers have no id or parent. The branch walk takes them in the order
// given, and `session_of` adds the links when they are to become file text.
ordered_json user(const std::string& text) {
  return ordered_json{{"type", "message"}, {"message", {{"role", "user"}, {"content", text}}}};
}

// Takes the content as JSON, so that tests can pass images, strings and numbers among the parts.
ordered_json user_parts(const ordered_json& parts) {
  ordered_json message = {{"role", "user"}};
  message["content"] = parts;
  return ordered_json{{"type", "message"}, {"message", message}};
}

ordered_json tool_result(const std::string& text) {
  return ordered_json{{"type", "message"}, {"message", {{"role", "toolResult"}, {"content", text}}}};
}

// A null `usage` leaves the key out altogether, and `named` false leaves out both provider and
// model. The stop reason matters because usage on an aborted or errored message is not taken as a
// count.
ordered_json assistant(const std::string& text, ordered_json usage, ordered_json stop = "stop", bool named = true) {
  ordered_json message = {{"role", "assistant"},
                          {"content", ordered_json::array({{{"type", "text"}, {"text", text}}})},
                          {"stopReason", stop}};
  if (named) {
    message["provider"] = "anthropic";
    message["model"] = "claude-x";
  }
  if (!usage.is_null()) message["usage"] = usage;
  return ordered_json{{"type", "message"}, {"message", message}};
}

ordered_json compaction() { return ordered_json{{"type", "compaction"}, {"summary", "so far"}}; }

ordered_json total(int64_t tokens) { return ordered_json{{"totalTokens", tokens}}; }

// Results are compared as text, so the key order here is part of the expectation. `provider_model`
// is empty when no message on the branch has named one.
std::string available(uint64_t tokens, const std::string& provider_model, bool estimated) {
  return write_compact(
      ordered_json{{"status", "available"},
                   {"snapshot", {{"tokens", tokens}, {"providerModel", provider_model}, {"estimated", estimated}}}});
}

// The snapshot is written as an explicit null; leaving the key out would not match.
std::string waiting(const std::string& reason) {
  return write_compact(ordered_json{{"status", "waiting"}, {"reason", reason}, {"snapshot", nullptr}});
}

struct BranchCase {
  const char* name;
  std::vector<ordered_json> branch;
  std::string expected;
};

TEST(ContextUsage, WalksTheActiveBranch) {
  const std::string model = "anthropic/claude-x";
  // Estimates come to four bytes a token, rounded up: 10 bytes give 3, and 9 bytes after a usage
  // of 1200 give 1200 + 3 = 1203. With the usage aborted, the 10 and 8 bytes give 5. An image
  // stands for 4800 bytes, so two make 9600 / 4 = 2400. After a compaction the answer is waiting
  // until a new usage arrives: 300 plus 4 bytes then gives 301. A usage for which no provider is
  // known ends in waiting, even though a later message has both.
  const std::vector<BranchCase> cases = {
      {"empty branch", {}, waiting("first_usage_pending")},
      {"one user message of 10 bytes", {user("0123456789")}, available(3, "", true)},
      {"usage on the assistant", {user("hello"), assistant("hi", total(1200))}, available(1200, model, false)},
      {"tool result of 9 bytes after the usage",
       {user("hello"), assistant("hi", total(1200)), tool_result("123456789")},
       available(1203, model, true)},
      {"aborted usage is estimated",
       {user("0123456789"), assistant("12345678", total(1200), "aborted")},
       available(5, model, true)},
      {"errored usage is estimated", {assistant("1234", total(1200), "error")}, available(1, model, true)},
      {"compaction after the last usage",
       {user("hello"), assistant("hi", total(1200)), compaction()},
       waiting("post_compaction_usage_pending")},
      {"compaction, then messages without usage",
       {user("hello"), assistant("hi", total(1200)), compaction(), user("0123456789")},
       waiting("post_compaction_usage_pending")},
      {"usage after the compaction counts from that usage",
       {user("hello"), assistant("hi", total(1200)), compaction(), user("0123456789"), assistant("ok", total(300)),
        tool_result("1234")},
       available(301, model, true)},
      {"first usage names no provider and model",
       {user("hello"), assistant("hi", total(50), "stop", false), assistant("later", total(900))},
       waiting("first_usage_pending")},
      {"provider and model of an earlier message carry over",
       {assistant("a", ordered_json(), "stop"), assistant("b", total(70), "stop", false)},
       available(70, model, false)},
      {"two image parts and no text",
       {user_parts(ordered_json::array({{{"type", "image"}, {"data", "x"}}, {{"type", "image"}, {"data", "y"}}}))},
       available(2400, "", true)},
      {"entries other than messages are skipped",
       {ordered_json{{"type", "model_change"}, {"message", {{"role", "user"}, {"content", "0123456789"}}}},
        ordered_json{{"type", "message"}}, user("1234")},
       available(1, "", true)},
  };
  for (const BranchCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write_compact(inspect_pi_context_branch(c.branch)), c.expected);
  }
}

// A session's text: the header, then `entries` as lines, each given an id
// and, unless it has one, the id of the line before as its parent.
std::string session_of(const std::vector<ordered_json>& entries) {
  std::string text = R"({"type":"session","version":3,"id":"s","cwd":"/tmp"})"
                     "\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    ordered_json line = entries[i];
    // Ids follow the position in the list, and a default parent is the position before. An entry
    // after one with an id of its own must therefore name its parent, or it would point at an `e`
    // number that no line carries.
    if (line.is_object() && !line.contains("id")) line["id"] = "e" + std::to_string(i);
    if (line.is_object() && !line.contains("parentId")) {
      line["parentId"] = i == 0 ? ordered_json(nullptr) : ordered_json("e" + std::to_string(i - 1));
    }
    text += write_compact(line) + "\n";
  }
  return text;
}

// The branch the file read builds answers as the whole parsed branch does,
// and so does the file read itself, in one part or several.
void expect_same_answer(const std::string& text, const std::string& name) {
  // The answer from the fully parsed branch is the reference, so the callers give no expected
  // values. A shortened branch may hold fewer entries as long as the answer stays the same.
  const std::string want = write_compact(inspect_pi_context_branch(active_pi_session_entries(text)));
  EXPECT_EQ(write_compact(inspect_pi_context_branch(pi_context_branch_entries(text))), want) << name << "\n" << text;
  // Static, so that the hundreds of calls share one folder and rewrite one file in it.
  static const testing::TempFolder temp;
  const fs::path path = temp / "session.jsonl";
  write_file(path, text);
  // Different part counts put the cuts at different places in the text, and none of them may
  // change the answer.
  for (size_t parts : {1, 2, 5}) {
    Result<ordered_json> read = read_pi_session_context_stats_in_parts(path, parts);
    // A failed read puts its error text into the comparison, so it shows up as a mismatch with its
    // reason.
    EXPECT_EQ(read ? write_compact(*read) : read.error(), want) << name << ", " << parts << " parts\n" << text;
  }
}

TEST(ContextUsage, TheBranchReadForTheFileAnswersAsTheWholeBranch) {
  const ordered_json named = assistant("hi", total(1200));
  // Usage without provider and model depends on what earlier messages named. It tests whether the
  // file route still answers alike when the naming message stands before a compaction.
  const ordered_json unnamed_usage = assistant("x", total(50), "stop", false);
  // Several cases aim at links that reading from the end could get wrong. Where `e1` is written
  // again with parent `e0`, the new line is the leaf and the walk goes e1, e0, so the compaction
  // `e2` is off the branch. Where `x` is written twice, `k` follows the old `x` directly but must
  // count the later one, 25 bytes of text instead of 3. In the cycle, `e1` and `e0` name each
  // other and the walk must still end.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"usage before and after two compactions",
       session_of({user("a"), named, compaction(), user("b"), assistant("c", total(10)), compaction(), user("d"),
                   unnamed_usage, tool_result("1234")})},
      {"the provider named only before the last compaction",
       session_of({assistant("a", ordered_json()), compaction(), user("0123"), unnamed_usage})},
      {"usage without a provider before the last compaction stops the walk",
       session_of({user("a"), unnamed_usage, named, compaction(), named})},
      {"a message that is not an object, and one without a role, before it",
       session_of({ordered_json{{"type", "message"}, {"message", "text"}},
                   ordered_json{{"type", "message"}, {"message", {{"content", "x"}}}}, compaction(), user("b")})},
      {"a compaction off the branch",
       session_of(
           {user("a"), named, ordered_json{{"type", "compaction"}, {"id", "side"}, {"parentId", "e1"}},
            ordered_json{{"type", "message"}, {"parentId", "e1"}, {"message", {{"role", "user"}, {"content", "b"}}}}})},
      {"a later line with an id taken before",
       session_of({user("a"), named, compaction(),
                   ordered_json{{"type", "message"},
                                {"id", "e1"},
                                {"parentId", "e0"},
                                {"message", {{"role", "user"}, {"content", "0123456789"}}}}})},
      {"a parent just before whose id a later line takes",
       session_of(
           {user("r"),
            ordered_json{{"type", "message"},
                         {"id", "x"},
                         {"parentId", "e0"},
                         {"message", {{"role", "user"}, {"content", "old"}}}},
            ordered_json{
                {"type", "message"}, {"id", "k"}, {"parentId", "x"}, {"message", {{"role", "user"}, {"content", "k"}}}},
            ordered_json{{"type", "message"},
                         {"id", "x"},
                         {"parentId", "e0"},
                         {"message", {{"role", "user"}, {"content", "a much longer replacement"}}}},
            ordered_json{{"type", "message"},
                         {"id", "leaf"},
                         {"parentId", "k"},
                         {"message", {{"role", "user"}, {"content", "leaf"}}}}})},
      {"a cycle of parents",
       session_of(
           {ordered_json{{"type", "compaction"}, {"parentId", "e1"}},
            ordered_json{{"type", "message"}, {"parentId", "e0"}, {"message", {{"role", "user"}, {"content", "x"}}}}})},
      {"lines that are not strict JSON or not objects",
       session_of({user("a"), named}) + "{\"type\":\"compaction\",\"id\":\"z\",\"id\":\"y\"}\n[1]\n\n{\"type\":\r\n" +
           write_compact(ordered_json{{"type", "compaction"}, {"id", "k"}, {"parentId", "e1"}}) + "\r\n"},
      {"no compaction at all", session_of({user("hello"), named, tool_result("123456789")})},
      {"content parts with escapes, images and parts that are not objects",
       session_of({user_parts({{{"type", "text"}, {"text", "a \"quoted\" \\ path\n\u00e9"}},
                               {{"type", "image"}, {"data", "AAAA"}},
                               "a string part",
                               7,
                               {{"type", "text"}, {"text", std::string(100, '\t')}}}),
                   ordered_json{{"type", "message"},
                                {"message",
                                 {{"role", "assistant"},
                                  {"content",
                                   {{{"type", "thinking"}, {"thinking", "hm\n\"m\""}},
                                    {{"type", "toolCall"}, {"name", "b\"sh"}, {"arguments", {{"cmd", "ls \"x\""}}}},
                                    {{"type", "text"}, {"text", "done"}}}}}}},
                   tool_result("out\\put")})},
      {"nothing but the header", session_of({})},
  };
  for (const auto& c : cases) expect_same_answer(c.text, c.name);

  // Random chains of the same kinds of entries.
  std::mt19937 random(20261216);
  // Covers real, unnamed, missing and aborted usage, text that needs escapes, compactions and an
  // entry that is no message. The chains are linear; side branches and reused ids are left to the
  // table above.
  const std::vector<ordered_json> kinds = {user("0123456789"),
                                           named,
                                           unnamed_usage,
                                           assistant("a", ordered_json()),
                                           user_parts({{{"type", "text"}, {"text", "q\"\\\n"}}, "s"}),
                                           assistant("b", total(300), "aborted"),
                                           tool_result("12345"),
                                           compaction(),
                                           ordered_json{{"type", "model_change"}}};
  for (int round = 0; round < 300; ++round) {
    std::vector<ordered_json> entries;
    // From 0 to 11 entries, 0 being a session with nothing but its header. The seed is constant
    // and the draws use `%` instead of a library distribution, whose results may differ between
    // implementations, so a failing round number can be reproduced.
    const size_t count = random() % 12;
    for (size_t i = 0; i < count; ++i) entries.push_back(kinds[random() % kinds.size()]);
    expect_same_answer(session_of(entries), "random chain " + std::to_string(round));
  }
}

TEST(ContextUsage, CountsUsageTokens) {
  // A positive integer total wins; otherwise the input, output and cache counts are added, as in
  // 100 + 20 = 120 for a total of 0. Negative numbers, fractions and strings count as nothing, so
  // a total of -5 with an input of 7 gives 7. Even 12.0 is refused, being a floating-point value
  // in JSON. A sum of zero is reported as no usage, not as 0 tokens.
  const std::vector<std::pair<const char*, std::optional<uint64_t>>> cases = {
      {R"({"totalTokens":1200})", 1200},
      {R"({"totalTokens":0,"input":100,"output":20})", 120},
      {R"({"input":1,"output":2,"cacheRead":3,"cacheWrite":4})", 10},
      {R"({"totalTokens":0,"input":0})", std::nullopt},
      {R"({"totalTokens":-5,"input":-1})", std::nullopt},
      {R"({"totalTokens":12.0,"input":3.5})", std::nullopt},
      {R"({"totalTokens":"12"})", std::nullopt},
      {R"({"totalTokens":-5,"input":7})", 7},
      {R"([1200])", std::nullopt},
      {R"(1200)", std::nullopt},
  };
  for (const auto& [usage, expected] : cases) {
    SCOPED_TRACE(usage);
    // The parse result is dereferenced directly, so a new case must be valid JSON.
    EXPECT_EQ(calculate_pi_context_tokens(*parse_strict_json(usage)), expected);
  }
}

TEST(ContextUsage, EstimatesMessageBytesByRole) {
  // Text counts in UTF-8 bytes, so `héllo` is 6. The first case is 3 for the text plus 4800 for
  // the image, and the part of another type adds nothing. A tool call counts its name and its
  // arguments in compact form: `bash` is 4 and `{"cmd":"ls"}` is 12. Which fields are read depends
  // on the role, so an assistant's plain string content gives 0 where a custom message's string
  // counts.
  const std::vector<std::pair<const char*, uint64_t>> cases = {
      {R"({"role":"user","content":[{"type":"text","text":"abc"},{"type":"image"},{"type":"other","text":"zz"}]})",
       4803},
      {R"({"role":"custom","content":"héllo"})", 6},
      {R"({"role":"assistant","content":"not an array"})", 0},
      {R"({"role":"assistant","content":[{"type":"thinking","thinking":"hmm"},{"type":"toolCall","name":"bash","arguments":{"cmd":"ls"}}]})",
       3 + 4 + 12},
      {R"({"role":"assistant","content":[{"type":"toolCall","name":"bash"}]})", 4},
      {R"({"role":"bashExecution","command":"ls","output":"a b"})", 5},
      {R"({"role":"branchSummary","summary":"1234567"})", 7},
      {R"({"role":"compactionSummary","summary":7})", 0},
      {R"({"role":"system","content":"ignored"})", 0},
      {R"({"content":"no role"})", 0},
  };
  for (const auto& [message, expected] : cases) {
    SCOPED_TRACE(message);
    EXPECT_EQ(estimate_pi_message_bytes(*parse_strict_json(message)), expected);
  }
}

class ContextUsageFile : public ::testing::Test {
 protected:
  // Folds value and error into one string, so that a test can compare either with a single
  // expectation and see the actual text when it fails.
  std::string inspect(const fs::path& path) const {
    Result<ordered_json> got = read_exact_pi_session_context_stats(path);
    return got ? write_compact(*got) : got.error();
  }

  // gtest builds a new fixture object for each test, so no test finds a session file left by
  // another.
  testing::TempFolder temp;
  const std::string header =
      R"({"cwd":"/tmp","id":"session-1","timestamp":"2026-01-02T03:04:05.678Z","type":"session","version":3})";
};

TEST_F(ContextUsageFile, ReadsTheSessionFile) {
  fs::path path = temp / "session.jsonl";
  // Must run before the first write. A missing file is reported as a status of its own, distinct
  // from a session that exists but has no usage yet.
  EXPECT_EQ(inspect(path), write_compact(ordered_json{
                               {"status", "missing"}, {"reason", "session_file_missing"}, {"snapshot", nullptr}}));

  write_file(path, header + "\n");
  EXPECT_EQ(inspect(path), waiting("first_usage_pending"));

  // The text is 10 bytes, which gives the estimate of 3 tokens expected below.
  const std::string first =
      R"({"type":"message","id":"a","parentId":null,"message":{"role":"user","content":"0123456789"}})";
  write_file(path, header + "\n" + first + "\n");
  EXPECT_EQ(inspect(path), available(3, "", true));

  // A line that is not JSON changes nothing.
  write_file(path, header + "\n" + first + "\n{\"type\":\"mess\n");
  EXPECT_EQ(inspect(path), available(3, "", true));
}

TEST_F(ContextUsageFile, RefusesTextThatIsNotUtf8) {
  fs::path path = temp / "session.jsonl";
  // The byte 0xFF cannot occur in UTF-8. Unlike a line that is merely not JSON, it makes the whole
  // read fail.
  write_file(path, header + "\n\xff\n");
  // `rfind` with position 0 tests whether the text starts with the prefix; the detail after it is
  // left open.
  EXPECT_EQ(inspect(path).rfind("Could not read the mapped Pi session: ", 0), 0u) << inspect(path);
}

TEST_F(ContextUsageFile, AFailedReadGivesTheSystemsTextAlone) {
  fs::path path = temp / "session.jsonl";
  // The file has to exist, or the answer would be the missing status and not a failed read.
  write_file(path, header + "\n");
  ScopedFault fault(FaultPoint::Read, EIO);
  // The whole text is compared here, so nothing such as a path may follow the system's wording for
  // `EIO`.
  EXPECT_EQ(inspect(path), "Could not read the mapped Pi session: Input/output error");
}

}  // namespace
}  // namespace quillmar
