/*
 * Pins down the runtime diagnostic: its members, their order, and the choice between "validated",
 * "unbound" and "invalid". The report is reached by three ways: through the command table, through
 * inspect on the fixture's temporary home, and through unavailable with nothing but a message.
 * State on disk is built up or damaged in steps, and a new report is taken after each step.
 * Comparing the JSON as text checks order and absence together.
 */
#include "runtime_channel/runtime_diagnostic.h"

#include <gtest/gtest.h>

#include "common/fake_desktop.h"
#include "common/scoped_env.h"
#include "main/app.h"
#include "main/command_table.h"
#include "main/dispatcher.h"
#include "runtime_channel/runtime_fixture.h"
#include "solvan_home/home_binding.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using testing::put_file;
using testing::ScopedEnv;

// GoogleTest makes a new object for each test, so every test starts with its own temporary folders
// and a home that is marked but not yet bound.
class RuntimeChannelDiagnosticTest : public ::testing::Test {
 protected:
  testing::RuntimeFixture f;
  // Canonical because bind() stores the canonical path; a temporary folder reached through a link
  // would otherwise not match the reported text.
  std::string root() const { return fs::canonical(f.solvan).string(); }
  // Makes a new BoundHome for each call, so that the report reflects the files as they are at that
  // moment.
  std::string inspect() const {
    BoundHome home = f.bound();
    return RuntimeChannelDiagnostic::inspect(RuntimeChannel::User, home, f.lookup).to_json().dump();
  }
  // The members every diagnostic starts with, as JSON text without the closing brace.
  std::string head() const {
    // The path is pasted in without JSON escaping, which holds as long as the temporary folder's
    // path has no quotes or backslashes.
    return R"({"channel":"user","productName":"Quillmar for Solvan","bundleIdentifier":"com.solvanloom.quillmar",)"
           R"("appDataRoot":")" +
           f.app_data.string() + R"(",)";
  }
};

TEST_F(RuntimeChannelDiagnosticTest, TheCommandReportsAnUnboundRuntime) {
  testing::FakeDesktop desktop;
  App app{desktop};
  const CommandSpec* spec = find_command("inspect_runtime_channel");
  ASSERT_NE(spec, nullptr);
  Result<nlohmann::ordered_json> r = run_command(app, *spec, nlohmann::json::object());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (nlohmann::ordered_json{{"channel", "user"},
                                        {"productName", "Quillmar for Solvan"},
                                        {"bundleIdentifier", "com.solvanloom.quillmar"},
                                        {"appDataRoot", f.app_data.string()},
                                        {"status", "unbound"},
                                        {"message", "Quillmar is unbound. Choose a Solvan home made for Quillmar."}}));

  // Without HOME the command still succeeds: the failure is carried in status and message, so a
  // caller has to look at the status and not only at the result.
  ScopedEnv no_home("HOME", std::nullopt);
  r = run_command(app, *spec, nlohmann::json::object());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["status"], "invalid");
  EXPECT_EQ((*r)["message"], "Could not resolve HOME for the Quillmar runtime channel.");
  // The four leading members plus status and message: a failed report adds nothing about the home
  // or Pi.
  EXPECT_EQ(r->size(), 6u);
}

TEST_F(RuntimeChannelDiagnosticTest, MembersComeInOrderAndAbsentOnesAreLeftOut) {
  EXPECT_EQ(inspect(),
            head() + R"("status":"unbound","message":"Quillmar is unbound. Choose a Solvan home made for Quillmar."})");

  // Bound, but Pi not installed yet: a valid runtime without Pi.
  f.bind();
  // The user is the home folder's name, as SOLVAN_USER of every Pi child.
  const std::string home =
      R"("solvanHome":")" + root() + R"(","solvanUser":"Ada","dbPath":")" + root() + R"(/memory.db",)";
  // Without Pi the anthropicInstalled member is missing, not false. It joins the report once Pi is
  // installed, as the next step shows.
  EXPECT_EQ(inspect(), head() + home + R"("status":"validated","piInstalled":false})");

  f.install_pi();
  EXPECT_EQ(inspect(), head() + home + R"("status":"validated","piInstalled":true,"anthropicInstalled":false})");
  f.install_anthropic();
  EXPECT_EQ(inspect(), head() + home + R"("status":"validated","piInstalled":true,"anthropicInstalled":true})");
}

TEST_F(RuntimeChannelDiagnosticTest, EveryOtherFailureIsUnboundOrInvalid) {
  f.bind();
  f.install_pi();
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string status, message;
  };
  // One case for each source the runtime depends on: the host's pins, the binding in the app-data
  // folder and the marker inside the home. All three end as "invalid", since "unbound" is kept for
  // a home that was not chosen.
  const Case cases[] = {
      {"host runtime pins unusable", [&] { put_file(f.host / "pin-receipt.json", "{}"); }, "invalid",
       "Quillmar is missing its Solvan host runtime. Reinstall the app."},
      {"binding not JSON", [&] { put_file(f.app_data / "runtime-home.v2.json", "{"); }, "invalid",
       "The 0.3 home binding is not JSON."},
      {"marker removed", [&] { fs::remove(f.solvan / ".solvan-desktop" / "home.json"); }, "invalid",
       root() + " is not a marked 0.3 home."},
  };
  // The three files that the cases damage are written anew in each round, so no case inherits the
  // damage of the one before it.
  for (const Case& c : cases) {
    f.bind();
    f.write_pin_receipt(f.pin_receipt());
    put_file(f.solvan / ".solvan-desktop" / "home.json",
             R"({"line": "0.3", "homeId": "home-ada-01", "createdAt": "2025-01-01T00:00:00Z"})");
    // Proves that the repair worked; otherwise the failure below could come from something other
    // than this case's damage.
    ASSERT_NE(inspect().find("\"validated\""), std::string::npos);
    c.damage();
    BoundHome home = f.bound();
    RuntimeChannelDiagnostic d = RuntimeChannelDiagnostic::inspect(RuntimeChannel::User, home, f.lookup);
    EXPECT_EQ(d.status, c.status) << c.name;
    EXPECT_EQ(d.message, c.message) << c.name;
    // A failure leaves no partial result, even where the home itself is still intact, as with the
    // unusable pins.
    EXPECT_FALSE(d.solvan_home || d.solvan_user || d.db_path || d.pi_installed || d.anthropic_installed) << c.name;
  }
}

TEST(RuntimeChannelUnavailable, TheStatusFollowsTheWordUnbound) {
  struct Case {
    std::string message, status;
  };
  // The status is picked from the message text: lower-case "unbound" anywhere in it gives
  // "unbound", and everything else, the empty message included, gives "invalid". The search minds
  // case, so "Unbound" is "invalid". Rewording the message for a missing binding can therefore
  // change the reported status.
  const Case cases[] = {
      {"Quillmar is unbound. Choose a Solvan home made for Quillmar.", "unbound"},
      {"The binding was found unbound by the host.", "unbound"},
      {"Unbound", "invalid"},
      {"The 0.3 home binding names no home.", "invalid"},
      {"", "invalid"},
  };
  for (const Case& c : cases) {
    RuntimeChannelDiagnostic d = RuntimeChannelDiagnostic::unavailable(RuntimeChannel::Development, "/d/x", c.message);
    EXPECT_EQ(d.to_json(), (ordered_json{{"channel", "development"},
                                         {"productName", "Quillmar for Solvan Dev"},
                                         {"bundleIdentifier", "com.solvanloom.quillmar.dev"},
                                         {"appDataRoot", "/d/x"},
                                         {"status", c.status},
                                         {"message", c.message}}))
        << c.message;
  }
  // The byte \xff is not valid UTF-8 and would make the JSON library throw when the report is
  // dumped. It is replaced by U+FFFD, whose UTF-8 form is the three bytes EF BF BD.
  RuntimeChannelDiagnostic odd = RuntimeChannelDiagnostic::unavailable(RuntimeChannel::User, "/d/\xff", "x");
  EXPECT_EQ(odd.app_data_root, "/d/\xEF\xBF\xBD");
}

}  // namespace
}  // namespace quillmar
