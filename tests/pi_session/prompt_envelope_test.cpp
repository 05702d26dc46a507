/*
 * Feeds prompt texts to project_dedicated_user_text_and_envelope and checks the two things it
 * returns: the words the user wrote and a label for the wrapper they came in. A table of
 * EnvelopeCase values drives one parameterized body, so a new behaviour needs a new row and no new
 * code. The rows share header and file-list strings, so a change to one of those strings changes
 * several inputs together. Expected texts stand beside their inputs, which shows where each text
 * is cut and trimmed.
 */
#include "pi_session/prompt_envelope.h"

#include <string>

#include "gtest/gtest.h"

namespace quillmar {
namespace {

struct EnvelopeCase {
  // Becomes the last part of the test's name through the lambda that closes the table, so it must
  // be unique and hold just letters, digits or underscores, as GoogleTest requires.
  const char* name;
  std::string text;
  std::string user_text;
  // Holds "raw" for unwrapped words, "unknown" for a header-shaped first line that yields no
  // section, or else the label of the recognised wrapper.
  std::string envelope;
};

const std::string kHeaderLines = "\nMode: navigator\nScope: repository";
// The leading line feed puts the marker on a line of its own. The request is cut there, so "Fix
// the build." comes back without the file list.
const std::string kFiles = "\nFiles explicitly selected by the user\n- src/a.cpp\n- src/b.cpp\n";
// Strings at namespace scope are initialized in the order they are defined, so the two pieces
// joined here must stay above this one.
const std::string kQuillmarPrompt =
    "[Quillmar Journey authority]" + kHeaderLines + "\n\nUser request:\nFix the build." + kFiles;

class PromptEnvelope : public ::testing::TestWithParam<EnvelopeCase> {};

TEST_P(PromptEnvelope, SplitsUserTextAndKind) {
  const EnvelopeCase& c = GetParam();
  const UserTextAndEnvelope got = project_dedicated_user_text_and_envelope(c.text);
  EXPECT_EQ(got.user_text, c.user_text);
  EXPECT_EQ(got.envelope, c.envelope);
}

// Two "User request:" markers give "second", but a Navigator intent marker takes precedence and
// keeps a later request marker as part of its text. A header must open the first line, or the
// second after one "/skill:" line; a blank or an empty line before it makes the text raw. Where no
// section is found, the whole text comes back trimmed with its skill line kept, so
// OnlyOneSkillLineSkipped expects the prompt less its last byte, the line feed.
INSTANTIATE_TEST_SUITE_P(
    Cases, PromptEnvelope,
    ::testing::Values(
        EnvelopeCase{"Empty", "", "", "raw"}, EnvelopeCase{"PlainWordTrimmed", "  hello\n", "hello", "raw"},
        EnvelopeCase{"UnicodeWhiteSpaceTrimmed", "\u3000\u00A0hello\u2029", "hello", "raw"},
        EnvelopeCase{"Quillmar", kQuillmarPrompt, "Fix the build.", "quillmar"},
        EnvelopeCase{"SolvanDesktop",
                     "[Solvan Desktop Journey authority]" + kHeaderLines + "\n\nUser request:\nFix the build." + kFiles,
                     "Fix the build.", "solvan_desktop"},
        EnvelopeCase{
            "QuillmarHarness",
            "[Quillmar Harness Journey authority]" + kHeaderLines + "\n\nUser request:\nFix the build." + kFiles,
            "Fix the build.", "quillmar_harness"},
        EnvelopeCase{"NoFilesSectionRunsToEnd", "[Quillmar Journey authority]\n\nUser request:\n  Two\nlines  \n",
                     "Two\nlines", "quillmar"},
        EnvelopeCase{"LastUserRequestWins",
                     "[Quillmar Journey authority]\n\nUser request:\nfirst\n\nUser request:\nsecond", "second",
                     "quillmar"},
        EnvelopeCase{
            "NavigatorIntentWinsOverLaterUserRequest",
            "[Quillmar Journey authority]\n\nExplicit Navigator intent:\nintent\n\nUser request:\nrequest" + kFiles,
            "intent\n\nUser request:\nrequest", "quillmar"},
        EnvelopeCase{"LastNavigatorIntentWins",
                     "[Quillmar Journey authority]\n\nExplicit Navigator intent:\none\n\nExplicit Navigator "
                     "intent:\ntwo",
                     "two", "quillmar"},
        EnvelopeCase{"FilesMarkerBeforeSectionIgnored",
                     "[Quillmar Journey authority]" + kFiles + "\n\nUser request:\nask", "ask", "quillmar"},
        EnvelopeCase{"KnownHeaderNoMarkerIsUnknown", "[Quillmar Journey authority]\nMode: x\n\nplain words\n",
                     "[Quillmar Journey authority]\nMode: x\n\nplain words", "unknown"},
        EnvelopeCase{"CrLfHoldsNoMarker", "[Quillmar Journey authority]\r\nMode: x\r\n\r\nUser request:\r\nask\r\n",
                     "[Quillmar Journey authority]\r\nMode: x\r\n\r\nUser request:\r\nask", "unknown"},
        EnvelopeCase{"HeaderShapedLineIsUnknown", "[Other Journey authority]\nwords",
                     "[Other Journey authority]\nwords", "unknown"},
        EnvelopeCase{"BareHeaderShapeIs19Bytes", "[Journey authority]", "[Journey authority]", "unknown"},
        EnvelopeCase{"HeaderShapeWithCrLf", "[X Journey authority]\r\nwords", "[X Journey authority]\r\nwords",
                     "unknown"},
        EnvelopeCase{"HeaderShapeWithTrailingBlankIsRaw", "[Other Journey authority] \nwords",
                     "[Other Journey authority] \nwords", "raw"},
        EnvelopeCase{"HeaderAfterBlankIsRaw", " [Quillmar Journey authority]\n\nUser request:\nask",
                     "[Quillmar Journey authority]\n\nUser request:\nask", "raw"},
        EnvelopeCase{"HeaderAfterEmptyLineIsRaw", "\n[Quillmar Journey authority]\n\nUser request:\nask",
                     "[Quillmar Journey authority]\n\nUser request:\nask", "raw"},
        EnvelopeCase{"LowerCaseHeaderIsRaw", "[quillmar journey authority]\n\nUser request:\nask",
                     "[quillmar journey authority]\n\nUser request:\nask", "raw"},
        EnvelopeCase{"SkillLineThenEnvelope", "/skill:review --deep src\n" + kQuillmarPrompt, "Fix the build.",
                     "quillmar"},
        EnvelopeCase{"SkillLineThenPlainWords", "/skill:review src\nplain words\n", "/skill:review src\nplain words",
                     "raw"},
        EnvelopeCase{"SkillLineWithoutLineFeed", "/skill:review src  ", "/skill:review src", "raw"},
        EnvelopeCase{"OnlyOneSkillLineSkipped", "/skill:a\n/skill:b\n" + kQuillmarPrompt,
                     "/skill:a\n/skill:b\n" + kQuillmarPrompt.substr(0, kQuillmarPrompt.size() - 1), "raw"},
        EnvelopeCase{"SkillLineThenHeaderWithoutSection", "/skill:a\n[Quillmar Journey authority]\nwords",
                     "/skill:a\n[Quillmar Journey authority]\nwords", "unknown"},
        EnvelopeCase{"BlankSectionIsEmpty", "[Solvan Desktop Journey authority]\n\nUser request:\n   \t ", "",
                     "solvan_desktop"}),
    [](const ::testing::TestParamInfo<EnvelopeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillmar
