/*
 * Checks two ways of finding the active branch in a session's JSON lines. Both take the last entry
 * with a string id as the leaf, follow `parentId` back to a root and return the entries root
 * first. The strict `project_active_pi_branch` gives typed entries or one error for the whole
 * text, while the lenient `active_pi_session_entries` gives the JSON values themselves and keeps
 * what it can. The helpers build session text and reduce both results to lists of ids, so that one
 * expectation can serve the two. Later tests cover the fields of a typed entry, the persona read
 * from a context sign and the visible text of a message.
 */
#include "pi_session/active_branch.h"

#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

namespace quillmar {
namespace {

// The header has a string id as well, yet it is no entry: it never appears on a branch, and an
// entry may carry the same id without being a duplicate.
constexpr const char* kHeader =
    R"({"type":"session","version":3,"id":"session-1","timestamp":"2026-01-02T03:04:05.678Z","cwd":"/tmp"})";

// One message entry; `parent` is written verbatim as the "parentId" value.
std::string entry(const std::string& id, const std::string& parent = "null") {
  // A parent that is a string brings its own quotes, as in `R"("a")"`, while `null`, a number or
  // an object goes in bare. The id is not escaped, so it must need no escaping in JSON.
  return R"({"type":"message","id":")" + id + R"(","parentId":)" + parent + R"(,"timestamp":"t-)" + id +
         R"(","message":{"role":"user","content":"text )" + id + R"("}})";
}

// The last line gets its line feed too; without it the readers would leave that line out.
std::string file(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

std::vector<std::string> ids(const std::vector<PiBranchEntry>& branch) {
  std::vector<std::string> out;
  for (const PiBranchEntry& e : branch) out.push_back(e.id);
  return out;
}

std::vector<std::string> ids(const std::vector<ordered_json>& branch) {
  std::vector<std::string> out;
  // The placeholder keeps an entry without an id visible as a mismatch. Looking up a missing key
  // in a const value would be undefined behaviour, hence the `contains` first.
  for (const ordered_json& e : branch) out.push_back(e.contains("id") ? e["id"].get<std::string>() : "?");
  return out;
}

using Ids = std::vector<std::string>;

TEST(ActiveBranch, HeaderOnlyIsEmptyInBothForms) {
  // Empty text, a header without its line feed and a finished header all count as a session with
  // no entries, not as a broken one.
  for (const std::string& text : {std::string(), std::string(kHeader), file({kHeader})}) {
    const auto strict = project_active_pi_branch(text);
    ASSERT_TRUE(strict.ok()) << strict.error();
    EXPECT_TRUE(strict->empty());
    EXPECT_TRUE(active_pi_session_entries(text).empty());
  }
}

TEST(ActiveBranch, LeavesSideBranchOut) {
  // Both `b` and `c` hang from `a`. The later line, `c`, is the leaf, so the walk goes c, a and
  // never meets `b`.
  const std::string text = file({kHeader, entry("a"), entry("b", R"("a")"), entry("c", R"("a")")});
  const auto strict = project_active_pi_branch(text);
  ASSERT_TRUE(strict.ok()) << strict.error();
  EXPECT_EQ(ids(*strict), (Ids{"a", "c"}));
  EXPECT_EQ((*strict)[1].parent_id, "a");
  EXPECT_EQ(ids(active_pi_session_entries(text)), (Ids{"a", "c"}));
}

// A final line without its line feed is a line Pi did not finish: not part
// of the session, even when it happens to be JSON.
TEST(ActiveBranch, AcceptsCrLfAndPassesOverAFinalLineWithoutItsLineFeed) {
  const std::string lines = std::string(kHeader) + "\r\n" + entry("a") + "\r\n";
  // The second tail is complete JSON and is dropped all the same, so the line feed decides and not
  // whether the text parses. The last tail is a blank line at the very end, which even the strict
  // reader accepts.
  for (const auto& [tail, want] : std::vector<std::pair<std::string, Ids>>{
           {entry("b", R"("a")") + "\r\n", Ids{"a", "b"}},
           {entry("b", R"("a")"), Ids{"a"}},
           {entry("b", R"("a")").substr(0, 20), Ids{"a"}},
           {"\r\n", Ids{"a"}},
       }) {
    const std::string text = lines + tail;
    const auto strict = project_active_pi_branch(text);
    ASSERT_TRUE(strict.ok()) << strict.error();
    EXPECT_EQ(ids(*strict), want) << tail;
    EXPECT_EQ(ids(active_pi_session_entries(text)), want) << tail;
  }
}

TEST(ActiveBranch, PassesOverValuesWithoutStringId) {
  // These lines are valid JSON, so the strict reader passes over them instead of failing. The
  // string at the end does not become the leaf: `b` is still the last entry with a string id.
  const std::string text = file({kHeader, entry("a"), "[1,2]", "42", R"({"type":"message","id":7,"parentId":"a"})",
                                 R"({"type":"note"})", entry("b", R"("a")"), "\"text\""});
  const auto strict = project_active_pi_branch(text);
  ASSERT_TRUE(strict.ok()) << strict.error();
  EXPECT_EQ(ids(*strict), (Ids{"a", "b"}));
  EXPECT_EQ(ids(active_pi_session_entries(text)), (Ids{"a", "b"}));
}

TEST(ActiveBranch, RootWhenParentIdIsNotAString) {
  // The last element is wrapped in `std::string` because the braced list must have a single
  // element type. In all four cases `b` is a root, so `a` is not reached although it stands in the
  // file.
  for (const std::string& leaf : {entry("b", "null"), entry("b", "12"), entry("b", R"({"id":"a"})"),
                                  std::string(R"({"type":"message","id":"b"})")}) {
    const std::string text = file({kHeader, entry("a"), leaf});
    const auto strict = project_active_pi_branch(text);
    ASSERT_TRUE(strict.ok()) << leaf << ": " << strict.error();
    EXPECT_EQ(ids(*strict), (Ids{"b"})) << leaf;
    // A number or an object as parent is not turned into text; the field stays empty, just as it
    // does for `null` or a missing key.
    EXPECT_FALSE((*strict)[0].parent_id.has_value()) << leaf;
    EXPECT_EQ(ids(active_pi_session_entries(text)), (Ids{"b"})) << leaf;
  }
}

// The name becomes part of the gtest test name, so it may hold only letters, digits and
// underscores and must be unique in the suite. The error is a view, so it must point at text that
// outlives the case, as the constants do.
struct StrictErrorCase {
  const char* name;
  std::string text;
  std::string_view error;
};

class ActiveBranchStrictError : public ::testing::TestWithParam<StrictErrorCase> {};

TEST_P(ActiveBranchStrictError, FailsWithItsText) {
  const auto got = project_active_pi_branch(GetParam().text);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), GetParam().error);
}

// Lines are judged in file order: with a repeated id before a broken line, the duplicate is
// reported. Duplicates are refused even off the active branch, as `b` is when the walk runs c, a.
// `NotJson` stands last but has its line feed, so it counts as a finished line and fails. An entry
// reusing the header's id gets as far as its missing parent `x`, which shows that the id itself
// was accepted. A numeric id 5 does not satisfy a parent of "5".
INSTANTIATE_TEST_SUITE_P(
    Cases, ActiveBranchStrictError,
    ::testing::Values(
        // Blank and cut lines inside; at the end they are a torn tail, not an error.
        StrictErrorCase{"BlankLineBetween",
                        std::string(kHeader) + "\n" + entry("a") + "\n\n" + entry("b", R"("a")") + "\n",
                        kPiSessionJsonlInvalid},
        StrictErrorCase{"WhiteSpaceLine", file({kHeader, entry("a"), "  \t", entry("b", R"("a")")}),
                        kPiSessionJsonlInvalid},
        StrictErrorCase{"CutLineInside", file({kHeader, entry("a").substr(0, 12), entry("b")}), kPiSessionJsonlInvalid},
        StrictErrorCase{"NotJson", file({kHeader, entry("a"), "{\"id\":"}), kPiSessionJsonlInvalid},
        StrictErrorCase{"TwoValuesOnALine", file({kHeader, entry("a") + " {}"}), kPiSessionJsonlInvalid},
        StrictErrorCase{"InvalidLineAfterDuplicate", file({entry("a"), entry("a"), "x"}), kPiSessionDuplicateEntry},
        StrictErrorCase{"DuplicateOnSideBranch",
                        file({kHeader, entry("a"), entry("b", R"("a")"), entry("b", R"("a")"), entry("c", R"("a")")}),
                        kPiSessionDuplicateEntry},
        StrictErrorCase{"DuplicateOfHeaderIdIsNotDuplicate", file({kHeader, entry("session-1", R"("x")")}),
                        kPiAncestryMissingParent},
        StrictErrorCase{"CycleThroughLeaf",
                        file({kHeader, entry("a", R"("c")"), entry("b", R"("a")"), entry("c", R"("b")")}),
                        kPiAncestryCycle},
        StrictErrorCase{"SelfParent", file({kHeader, entry("a", R"("a")")}), kPiAncestryCycle},
        StrictErrorCase{"MissingParent", file({kHeader, entry("a"), entry("b", R"("zz")")}), kPiAncestryMissingParent},
        StrictErrorCase{"EmptyParentIdIsMissing", file({kHeader, entry("a"), entry("b", R"("")")}),
                        kPiAncestryMissingParent},
        StrictErrorCase{"ParentNamesValueWithoutId",
                        file({kHeader, R"({"type":"message","id":5})", entry("b", R"("5")")}),
                        kPiAncestryMissingParent}),
    [](const ::testing::TestParamInfo<StrictErrorCase>& info) { return std::string(info.param.name); });

// Every entry is a root, so the walk stays short and only reading is measured
// against the bound.
std::string many_entries(size_t count) {
  // Neither the header nor this line without an id counts against the bound; otherwise the test at
  // exactly the bound would fail.
  std::string text = std::string(kHeader) + "\n{\"type\":\"note\"}\n";
  // A line takes 8 bytes before the number, up to 7 digits and 3 bytes after it, 18 at most for
  // these counts, so 24 leaves room and spares repeated reallocation.
  text.reserve(count * 24);
  for (size_t i = 0; i < count; ++i) text += "{\"id\":\"e" + std::to_string(i) + "\"}\n";
  return text;
}

TEST(ActiveBranchBound, AcceptsExactlyTheBound) {
  const auto got = project_active_pi_branch(many_entries(kPiBranchEntryBound));
  ASSERT_TRUE(got.ok()) << got.error();
  // Numbering starts at 0, so a last id of e999999 means that a million entries were read. Being a
  // root, that leaf is the whole branch.
  EXPECT_EQ(ids(*got), (Ids{"e999999"}));
}

TEST(ActiveBranchBound, RefusesOneMore) {
  const auto got = project_active_pi_branch(many_entries(kPiBranchEntryBound + 1));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), kPiSessionEntryBoundExceeded);
}

// The blank and broken lines that make the strict reader fail are skipped here, and the link from
// `b` to `a` holds across them.
TEST(ActiveBranchLenient, SkipsLinesThatAreNotJson) {
  const std::string text =
      std::string(kHeader) + "\n" + entry("a") + "\n\n  \nnot json\n" + entry("b", R"("a")") + "\n\n";
  EXPECT_EQ(ids(active_pi_session_entries(text)), (Ids{"a", "b"}));
}

TEST(ActiveBranchLenient, LaterDuplicateReplacesEarlier) {
  // The second `b` names `x` as its parent in place of `a`. The walk from `c` must use that later
  // version, giving c, b, x, and `a` drops off the branch.
  const std::string text =
      file({kHeader, entry("a"), entry("x"), entry("b", R"("a")"), entry("b", R"("x")"), entry("c", R"("b")")});
  const auto branch = active_pi_session_entries(text);
  EXPECT_EQ(ids(branch), (Ids{"x", "b", "c"}));
}

TEST(ActiveBranchLenient, CycleAndMissingParentKeepWhatWasWalked) {
  // The walk goes c, b, a and stops when `a` leads back to `c`, so no entry comes twice. In the
  // second text it stops at `b`, whose parent does not exist; `a` is in the file but nothing on
  // the walk leads to it.
  EXPECT_EQ(ids(active_pi_session_entries(file({entry("a", R"("c")"), entry("b", R"("a")"), entry("c", R"("b")")}))),
            (Ids{"a", "b", "c"}));
  EXPECT_EQ(ids(active_pi_session_entries(file({entry("a"), entry("b", R"("zz")"), entry("c", R"("b")")}))),
            (Ids{"b", "c"}));
}

TEST(ActiveBranchLenient, KeepsValuesExactlyAsWritten) {
  // Written without spaces, so that `write_compact` can give back the same bytes. Key order, the
  // fraction and the nested null must all survive; the note after it has no id and does not
  // displace it as the leaf.
  const std::string leaf = R"({"id":"b","parentId":"a","type":"message","extra":[1,2.5,{"z":null}]})";
  const auto branch = active_pi_session_entries(file({entry("a"), leaf, R"({"type":"note"})"}));
  ASSERT_EQ(branch.size(), 2u);
  EXPECT_EQ(write_compact(branch[1]), leaf);
}

TEST(ActiveBranchEntry, CopiesMessageFields) {
  const std::string assistant =
      R"({"type":"message","id":"b","parentId":"a","timestamp":"2026-01-02T03:04:06Z","message":{"role":"assistant",)"
      R"("content":[{"type":"text","text":"one"},{"type":"thinking","thinking":"hm"},{"type":"toolCall","id":"t"},)"
      R"({"type":"text","text":"two"}],"stopReason":"stop","errorMessage":"boom","provider":"p","model":"m",)"
      R"("toolCallId":"t1","toolName":"read","isError":true}})";
  const auto got = project_active_pi_branch(file({kHeader, entry("a"), assistant}));
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_EQ(got->size(), 2u);
  const PiBranchEntry& e = (*got)[1];
  EXPECT_EQ(e.entry_type, "message");
  EXPECT_EQ(e.role, "assistant");
  // The two text parts are joined by one line feed, and the thinking and tool call parts between
  // them leave no trace. `content` still holds all four parts.
  EXPECT_EQ(e.visible_text, "one\ntwo");
  EXPECT_EQ(e.stop_reason, "stop");
  EXPECT_EQ(e.error_message, "boom");
  EXPECT_EQ(e.timestamp, "2026-01-02T03:04:06Z");
  EXPECT_EQ(e.content.size(), 4u);
  EXPECT_EQ(e.content[1]["thinking"], "hm");
  EXPECT_EQ(e.tool_call_id, "t1");
  EXPECT_EQ(e.tool_name, "read");
  EXPECT_EQ(e.is_error, true);
  EXPECT_EQ(e.provider, "p");
  EXPECT_EQ(e.model, "m");
  EXPECT_FALSE(e.solvan_persona.has_value());
}

TEST(ActiveBranchEntry, WrongTypesAndAbsentValues) {
  // Known keys with values of the wrong type. They must read as absent and must not make the
  // projection fail.
  const std::string odd =
      R"({"type":7,"id":"b","parentId":"a","timestamp":5,"message":{"role":1,"isError":"yes","stopReason":null}})";
  const std::string compaction =
      R"({"type":"","id":"c","parentId":"b","firstKeptEntryId":"a","summary":"so far","content":"own"})";
  const auto got = project_active_pi_branch(file({kHeader, R"({"id":"a"})", odd, compaction}));
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_EQ(got->size(), 3u);
  const PiBranchEntry& bare = (*got)[0];
  // A missing type and a numeric type both read as "unknown", whereas the empty string further
  // down is a real string and is kept. The timestamp falls back to empty text, while role, error
  // flag and stop reason stay unset.
  EXPECT_EQ(bare.entry_type, "unknown");
  EXPECT_TRUE(bare.content.is_null());
  EXPECT_EQ(bare.visible_text, "");
  EXPECT_EQ(bare.timestamp, "");
  const PiBranchEntry& b = (*got)[1];
  EXPECT_EQ(b.entry_type, "unknown");
  EXPECT_FALSE(b.role.has_value());
  EXPECT_FALSE(b.is_error.has_value());
  EXPECT_FALSE(b.stop_reason.has_value());
  EXPECT_TRUE(b.content.is_null());
  EXPECT_EQ(b.timestamp, "");
  const PiBranchEntry& c = (*got)[2];
  EXPECT_EQ(c.entry_type, "");
  EXPECT_EQ(c.first_kept_entry_id, "a");
  EXPECT_EQ(c.summary, "so far");
  // Content outside a message is not the entry's visible text.
  EXPECT_EQ(c.visible_text, "");
  EXPECT_TRUE(c.content.is_null());
}

// `persona` is `std::nullopt` where no persona may be read. That differs from an empty string,
// which would count as a value.
struct PersonaCase {
  const char* name;
  std::string entry;
  std::optional<std::string> persona;
};

std::string solvan_context(const std::string& content_json, const std::string& custom_type = "solvan-context",
                           const std::string& type = "custom_message") {
  return R"({"type":")" + type + R"(","customType":")" + custom_type + R"(","id":"s","content":)" + content_json + "}";
}

class ActiveBranchPersona : public ::testing::TestWithParam<PersonaCase> {};

TEST_P(ActiveBranchPersona, ReadsFirstLine) {
  const auto got = project_active_pi_branch(file({kHeader, GetParam().entry}));
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front().solvan_persona, GetParam().persona);
}

// The word follows the first U+25C7 that has a blank after it, on the first line. Further white
// space is skipped, U+3000 included, and a trailing CR is dropped. Lower-case letters, digits and
// hyphens make up the accepted words. A word with another character is refused whole: `al_pha`
// gives nothing, not `al`.
INSTANTIATE_TEST_SUITE_P(
    Cases, ActiveBranchPersona,
    ::testing::Values(
        PersonaCase{"WordAfterSeparator", solvan_context(R"("Context sign \u25c7 code-review2 and more\nnext")"),
                    "code-review2"},
        PersonaCase{"TextParts", solvan_context(R"([{"type":"text","text":"sign \u25c7 \u3000 alpha\r"}])"), "alpha"},
        PersonaCase{"CrLfFirstLine", solvan_context(R"("sign \u25c7 beta\r\nrest")"), "beta"},
        PersonaCase{"FirstSeparatorCounts", solvan_context(R"("sign \u25c7 one sign \u25c7 two")"), "one"},
        PersonaCase{"UpperCase", solvan_context(R"("sign \u25c7 Alpha")"), std::nullopt},
        PersonaCase{"Underscore", solvan_context(R"("sign \u25c7 al_pha")"), std::nullopt},
        PersonaCase{"Dot", solvan_context(R"("sign \u25c7 al.pha")"), std::nullopt},
        PersonaCase{"NonAsciiLetter", solvan_context(R"("sign \u25c7 caf\u00e9")"), std::nullopt},
        PersonaCase{"NoWord", solvan_context(R"("sign \u25c7   ")"), std::nullopt},
        PersonaCase{"SeparatorOnSecondLine", solvan_context(R"("first line\nsign \u25c7 alpha")"), std::nullopt},
        PersonaCase{"SeparatorWithoutBlank", solvan_context(R"("sign \u25c7alpha")"), std::nullopt},
        PersonaCase{"OtherCustomType", solvan_context(R"("sign \u25c7 alpha")", "other"), std::nullopt},
        PersonaCase{"OtherEntryType", solvan_context(R"("sign \u25c7 alpha")", "solvan-context", "message"),
                    std::nullopt}),
    [](const ::testing::TestParamInfo<PersonaCase>& info) { return std::string(info.param.name); });

TEST(ActiveBranchVisibleText, Forms) {
  struct Case {
    const char* value;
    const char* text;
  };
  // An empty text part still takes part in the join, so "" and "x" give a line feed and then "x".
  // A part whose text is a number does not: if it counted as empty, the third case would give a
  // line feed instead of nothing. A value that is not an object yields empty text.
  const Case cases[] = {
      {R"({"content":"  kept as is \n"})", "  kept as is \n"},
      {R"({"content":[{"type":"text","text":"a"},{"type":"thinking","text":"no"},{"type":"text","text":"b"}]})",
       "a\nb"},
      {R"({"content":[{"type":"text","text":5},{"text":"untyped"},"str",{"type":"text","text":""}]})", ""},
      {R"({"content":[{"type":"text","text":""},{"type":"text","text":"x"}]})", "\nx"},
      {R"({"content":{"type":"text","text":"object"}})", ""},
      {R"({"content":null})", ""},
      {R"({"role":"user"})", ""},
      {R"("content")", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extract_pi_visible_text(ordered_json::parse(c.value)), c.text) << c.value;
  }
}

}  // namespace
}  // namespace quillmar
