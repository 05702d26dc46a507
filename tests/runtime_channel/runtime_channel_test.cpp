/*
 * Checks the channel rules that need no runtime on disk: which bundle identifier and app-data
 * folder belong together, when a running user edition keeps another build from starting, and which
 * constants a channel maps to. The validators get their input as plain values or, for the running
 * applications, from a lambda, so the outcome does not depend on what runs on the machine.
 * Evaluation borrows the identifier and record name of User, and that sharing is what the
 * exclusion rule exists for.
 */
#include <gtest/gtest.h>

#include "runtime_channel/runtime_channel.h"

namespace quillmar {
namespace {

TEST(RuntimeChannel, IdentityNeedsTheChannelIdentifierTwice) {
  const std::string user = "com.solvanloom.quillmar", dev = "com.solvanloom.quillmar.dev";
  // User and Evaluation share this text, so a refused Evaluation build also reads "channel user".
  const std::string refused_user = "Runtime channel user requires bundle identifier and app data root " + user + ".";
  struct Case {
    RuntimeChannel channel;
    std::string bundle;
    std::filesystem::path folder;
    std::string error;  // empty: passes
  };
  // The folder's last name must equal the identifier exactly: a trailing slash is tolerated, but
  // "/" or one extra byte after the name is refused.
  const Case cases[] = {
      {RuntimeChannel::User, user, "/home/a/.local/share/" + user, ""},
      {RuntimeChannel::User, user, "/home/a/.local/share/" + user + "/", ""},
      {RuntimeChannel::Evaluation, user, "/x/" + user, ""},
      {RuntimeChannel::User, user, "/home/a/.local/share/other", refused_user},
      {RuntimeChannel::User, "com.example", "/x/" + user, refused_user},
      {RuntimeChannel::User, user, "/", refused_user},
      {RuntimeChannel::User, user, "/x/" + user + "\xff", refused_user},
      {RuntimeChannel::Evaluation, user, "/x/other", refused_user},
      {RuntimeChannel::Development, dev, "/x/" + dev, ""},
      {RuntimeChannel::Development, user, "/x/" + user,
       "Runtime channel development requires bundle identifier and app data root " + dev + "."},
  };
  for (const auto& c : cases) {
    Status s = validate_app_identity(c.channel, c.bundle, c.folder);
    EXPECT_EQ(s.ok() ? "" : s.error(), c.error) << c.folder;
  }
}

TEST(RuntimeChannel, OnlyAnEvaluationBuildIsExcludedByTheRunningUserEdition) {
  // The list is captured by value, so the returned lookup owns its copy. It ignores the identifier
  // it is asked for and returns the whole list.
  auto running = [](std::vector<RunningApplication> apps) { return [apps](std::string_view) { return apps; }; };
  const std::string production = "com.solvanloom.quillmar";
  auto user_runs = running({{"other.app", "Quillmar"}, {production, "Quillmar for Solvan"}});
  EXPECT_TRUE(validate_operational_exclusion(RuntimeChannel::User, user_runs).ok());
  EXPECT_TRUE(validate_operational_exclusion(RuntimeChannel::Development, user_runs).ok());
  Status refused = validate_operational_exclusion(RuntimeChannel::Evaluation, user_runs);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "Close Quillmar for Solvan before opening Quillmar for Solvan Eval. Both applications use the production "
            "app-data boundary.");
  EXPECT_FALSE(validate_operational_exclusion(RuntimeChannel::Evaluation, running({{production, "Quillmar"}})).ok());
  // The identifier alone cannot decide, as both editions carry it. The application's name does:
  // "Quillmar" blocks, "Quillmar Eval" does not.
  EXPECT_TRUE(
      validate_operational_exclusion(RuntimeChannel::Evaluation, running({{production, "Quillmar Eval"}})).ok());
  EXPECT_TRUE(validate_operational_exclusion(RuntimeChannel::Evaluation, running({})).ok());
}

TEST(RuntimeChannel, ChannelConstants) {
  EXPECT_EQ(channel_product_name(RuntimeChannel::Evaluation), "Quillmar for Solvan Eval");
  EXPECT_EQ(channel_record_name(RuntimeChannel::Evaluation), "user");
  EXPECT_EQ(channel_bundle_identifier(RuntimeChannel::Evaluation), channel_bundle_identifier(RuntimeChannel::User));
  EXPECT_NE(channel_bundle_identifier(RuntimeChannel::Development), channel_bundle_identifier(RuntimeChannel::User));
  EXPECT_EQ(build_channel(), RuntimeChannel::User);
}

}  // namespace
}  // namespace quillmar
