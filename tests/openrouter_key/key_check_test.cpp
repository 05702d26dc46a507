#include "openrouter_key/key_check.h"

#include <chrono>
#include <string>

#include "common/text.h"
#include "common/tls_stand_in.h"
#include "gtest/gtest.h"

namespace quillmar {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using openrouter_key::check_key;
using openrouter_key::KeyCheck;
using openrouter_key::typed_key;
using testing::TlsStandIn;

constexpr const char* kMalformed = "That does not look like an OpenRouter key. Paste it again, without spaces.";

// Trimming comes before judging: "\tsk-or-abc \r\n" passes as "sk-or-abc" although it holds a tab
// and a line break, while "sk\tor" is refused. Text that is blank once trimmed gets its own
// message.
TEST(TypedKeyTest, TrimsAroundAndRefusesWhiteSpaceOrControlsInside) {
  struct Case {
    std::string pasted;
    std::string key_or_error;
    bool ok;
  };
  // The limit is 512 bytes after trimming, not characters: 512 letters between two spaces pass
  // although 514 bytes were pasted, and 171 euro signs of three bytes fail. The NUL case gives its
  // length, since a plain literal would end at "sk".
  const Case cases[] = {
      {"  sk-or-abc\n", "sk-or-abc", true},
      {"\tsk-or-abc \r\n", "sk-or-abc", true},
      {"sk-or-été-ñ", "sk-or-été-ñ", true},
      {"sk or", kMalformed, false},
      {"sk\tor", kMalformed, false},
      {"sk\u00a0or", kMalformed, false},
      {"sk\u3000or", kMalformed, false},
      {std::string("sk\0or", 5), kMalformed, false},
      {"sk\x1bor", kMalformed, false},
      {"sk\x7For", kMalformed, false},
      {"sk\u0085or", kMalformed, false},  // NEL: white space and a control
      {"sk\u009for", kMalformed, false},
      {"   ", "Paste your OpenRouter key.", false},
      {"", "Paste your OpenRouter key.", false},
      {"\u3000\n", "Paste your OpenRouter key.", false},
      {testing::repeat("k", 512), testing::repeat("k", 512), true},
      {" " + testing::repeat("k", 512) + " ", testing::repeat("k", 512), true},
      {testing::repeat("k", 513), kMalformed, false},
      {testing::repeat("€", 170), testing::repeat("€", 170), true},  // 510 bytes
      {testing::repeat("€", 171), kMalformed, false},                // 513 bytes
  };
  for (const Case& c : cases) {
    Result<std::string> key = typed_key(c.pasted);
    // Must stop on a mismatch: the next line picks the value or the error by c.ok and would reach
    // for the one that is not there.
    ASSERT_EQ(key.ok(), c.ok) << c.pasted;
    EXPECT_EQ(c.ok ? *key : key.error(), c.key_or_error) << c.pasted;
  }
}

class CheckKeyTest : public ::testing::Test {
 protected:
  KeyCheck check(const std::string& key = "sk-or-abc", std::chrono::milliseconds timeout = 15s) {
    return check_key(server.url("/api/v1/key"), key, HttpsTrust{server.ca_file()}, timeout);
  }

  TlsStandIn server;
};

TEST_F(CheckKeyTest, StatusCodesMapToOutcomes) {
  struct Case {
    int status;
    KeyCheck outcome;
  };
  // Unreachable means "no verdict on the key", not just "no connection": 402 and 429 are answers
  // from the server and still land there. Of these codes, 401 and 403 alone speak against the key.
  const Case cases[] = {{200, KeyCheck::Worked},      {204, KeyCheck::Worked},      {299, KeyCheck::Worked},
                        {401, KeyCheck::Refused},     {403, KeyCheck::Refused},     {400, KeyCheck::Unreachable},
                        {402, KeyCheck::Unreachable}, {404, KeyCheck::Unreachable}, {429, KeyCheck::Unreachable},
                        {500, KeyCheck::Unreachable}};
  for (const Case& c : cases) {
    server.route("/api/v1/key", {{"status", c.status}, {"body", "{}"}});
    EXPECT_EQ(check(), c.outcome) << c.status;
  }
}

TEST_F(CheckKeyTest, SendsOneBodylessGetWithExactlyTheBearerKey) {
  server.route("/api/v1/key", {{"status", 200}});
  // The é is not a control character, so it passes and must arrive in the header unchanged.
  ASSERT_EQ(check("sk-or-v1-Zé9"), KeyCheck::Worked);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["path"], "/api/v1/key");
  EXPECT_EQ(requests[0]["authorization"], "Bearer sk-or-v1-Zé9");
  EXPECT_EQ(requests[0]["bodyBytes"], 0);
}

TEST_F(CheckKeyTest, ARedirectIsNeverFollowed) {
  TlsStandIn other;
  other.route("/api/v1/key", {{"status", 200}});
  server.route("/api/v1/key", {{"status", 302}, {"headers", {{"Location", other.url("/api/v1/key")}}}});
  EXPECT_EQ(check_key(server.url("/api/v1/key"), "sk-or-abc", HttpsTrust{server.ca_file()}), KeyCheck::Unreachable);
  EXPECT_TRUE(other.requests().empty());
}

TEST_F(CheckKeyTest, TheBodyIsNeverRead) {
  // An endless body, or 100 MiB sent over 20 s, would outlast the 15 s
  // time-out if it were read. (The real bound leaves room for a loaded
  // machine: the stand-in takes a while to make 100 MiB before it answers.)
  server.route("/api/v1/key", {{"status", 200}, {"endless", true}});
  EXPECT_EQ(check("sk-or-abc"), KeyCheck::Worked);
  server.route("/api/v1/key",
               {{"status", 200}, {"bodyBytes", 100 * 1024 * 1024}, {"pieces", 100}, {"pieceDelayMs", 200}});
  EXPECT_EQ(check("sk-or-abc"), KeyCheck::Worked);
  // Headers that never end the response are enough too.
  server.route("/api/v1/key", {{"status", 204}, {"stallAfterHeaders", true}});
  EXPECT_EQ(check("sk-or-abc"), KeyCheck::Worked);
}

TEST_F(CheckKeyTest, AnUnknownAuthorityOrNoServerIsUnreachable) {
  server.route("/api/v1/key", {{"status", 200}});
  TlsStandIn other;
  EXPECT_EQ(check_key(server.url("/api/v1/key"), "sk-or-abc", HttpsTrust{other.ca_file()}), KeyCheck::Unreachable);
  EXPECT_EQ(check_key(server.url("/api/v1/key"), "sk-or-abc", HttpsTrust{}), KeyCheck::Unreachable);
  // Right port and right CA, but plain http: the scheme alone is enough for Unreachable.
  EXPECT_EQ(check_key("http://127.0.0.1:" + std::to_string(server.port()) + "/api/v1/key", "sk-or-abc",
                      HttpsTrust{server.ca_file()}),
            KeyCheck::Unreachable);
  EXPECT_EQ(check_key("not an address", "sk-or-abc", HttpsTrust{}), KeyCheck::Unreachable);
  EXPECT_TRUE(server.requests().empty());
}

// These keys go straight to check_key, past typed_key, so check_key has to judge them itself. A CR
// LF in the key would end the Authorization header and start another one.
TEST_F(CheckKeyTest, AKeyWithAControlCharacterIsNeverSent) {
  server.route("/api/v1/key", {{"status", 200}});
  for (const char* key : {"sk\r\nX-Evil: 1", "sk\nX", "sk\x01", "sk\u0085X"}) {
    EXPECT_EQ(check(key), KeyCheck::Unreachable) << key;
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(CheckKeyTest, AServerThatNeverAnswersIsUnreachableAfterFifteenSeconds) {
  server.route("/api/v1/key", {{"hang", true}});
  auto start = std::chrono::steady_clock::now();
  // Passes no time-out, so check_key's default is what gets measured.
  EXPECT_EQ(check_key(server.url("/api/v1/key"), "sk-or-abc", HttpsTrust{server.ca_file()}), KeyCheck::Unreachable);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 14900ms);
  EXPECT_LT(waited, 40s);
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace quillmar
