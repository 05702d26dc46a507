/*
 * Checks both text forms of SolvanHostError against one shared table. Each row holds an error
 * value, the sentence describe() must give and the debug string diagnostic() must give. The two
 * tests walk the same rows, compare one column and print the other on a mismatch, so a new row is
 * covered by both.
 */
#include "solvan_host/solvan_host_error.h"

#include <vector>

#include "gtest/gtest.h"

namespace quillmar {
namespace {

using E = SolvanHostError;

// The field named diagnostic hides the function of that name only inside this struct; the tests
// below still call the function.
struct Rendering {
  E error;
  const char* sentence;
  const char* diagnostic;
};

const std::vector<Rendering>& renderings() {
  static const std::vector<Rendering> cases = {
      {E{E::Unavailable{3}}, "The Solvan host is unavailable after 3 consecutive failures. Restart Quillmar.",
       "Unavailable { failures: 3 }"},
      {E{E::SpawnFailed{"Quillmar is missing its Solvan host runtime. Reinstall the app."}},
       "The Solvan host could not start: Quillmar is missing its Solvan host runtime. Reinstall the app.",
       R"(SpawnFailed("Quillmar is missing its Solvan host runtime. Reinstall the app."))"},
      {E{E::HandshakeRefused{"no handshake within the deadline"}},
       "The Solvan host was refused: no handshake within the deadline",
       R"(HandshakeRefused("no handshake within the deadline"))"},
      {E{E::TimedOut{"readJourneyTree", "line one\nsaid \"no\"\\"}},
       "The Solvan host did not answer readJourneyTree in time; it was restarted.",
       R"(TimedOut { method: "readJourneyTree", stderr_tail: "line one\nsaid \"no\"\\" })"},
      {E{E::HostExited{"\t\r\x01"}}, "The Solvan host stopped; it will be restarted.",
       R"(HostExited { stderr_tail: "\t\r\u{1}" })"},
      {E{E::HostExited{""}}, "The Solvan host stopped; it will be restarted.", R"(HostExited { stderr_tail: "" })"},
      {E{E::Protocol{"params must be an object"}}, "The Solvan host broke its protocol: params must be an object",
       R"(Protocol("params must be an object"))"},
      {E{E::HomeNotMarked{"/h now carries another home's marker"}}, "/h now carries another home's marker",
       R"(HomeNotMarked("/h now carries another home's marker"))"},
      {E{E::Rejected{"JourneyConflict", "stale", "the Journey changed"}},
       "Solvan refused the request (JourneyConflict: stale).",
       R"(Rejected { name: "JourneyConflict", reason: "stale", message: "the Journey changed" })"},
      {E{E::Rejected{"", "", ""}}, "Solvan refused the request (: ).",
       R"(Rejected { name: "", reason: "", message: "" })"},
  };
  return cases;
}

TEST(SolvanHostErrorTest, DescribeGivesOneSentencePerKind) {
  for (const Rendering& c : renderings()) EXPECT_EQ(describe(c.error), c.sentence) << c.diagnostic;
}

TEST(SolvanHostErrorTest, DiagnosticNamesTheKindAndQuotesItsTexts) {
  for (const Rendering& c : renderings()) EXPECT_EQ(diagnostic(c.error), c.diagnostic) << c.sentence;
}

}  // namespace
}  // namespace quillmar
