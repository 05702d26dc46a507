/*
 * Feeds the same ids to the Journey and the Pi session validators, which follow one rule and
 * differ in the error sentence, and expects an accepted id back unchanged.
 */
#include "journey_ids/journey_ids.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace quillmar {
namespace {

using namespace std::string_literals;

TEST(JourneyIdValidators, AcceptOnlyAsciiLettersDigitsHyphensAndUnderscores) {
  const std::vector<std::string> accepted = {"journey-1", "A_b-C_9", "-", "_", "7", std::string(10000, 'x')};
  for (const std::string& id : accepted) {
    Result<std::string> journey = sanitize_journey_id(id);
    Result<std::string> session = sanitize_session_id(id);
    ASSERT_TRUE(journey.ok()) << id;
    ASSERT_TRUE(session.ok()) << id;
    EXPECT_EQ(*journey, id);
    EXPECT_EQ(*session, id);
  }
  // Nothing is trimmed, so a leading or trailing space refuses the id. The s suffix keeps the
  // bytes after the NUL; without it the literal would end after the a, which is a valid id.
  const std::vector<std::string> refused = {"",         "a.b",  "..",    "a/b",  "a\\b",
                                            "a:b",      " a",   "a ",    "a b",  "\xC3\xA9t\xC3\xA9",
                                            "\xD0\xB4", "a\nb", "a\0b"s, "a\xFF"};
  for (const std::string& id : refused) {
    Result<std::string> journey = sanitize_journey_id(id);
    Result<std::string> session = sanitize_session_id(id);
    ASSERT_FALSE(journey.ok()) << id;
    ASSERT_FALSE(session.ok()) << id;
    EXPECT_EQ(journey.error(), "Journey id contains unsupported characters.") << id;
    EXPECT_EQ(session.error(), "Pi session id contains unsupported characters.") << id;
  }
}

}  // namespace
}  // namespace quillmar
