#include <stdlib.h>

#include <string>

#include "common/fake_desktop.h"
#include "gtest/gtest.h"
#include "main/app.h"
#include "main/app_calls.h"
#include "solvan_home/home_binding.h"
#include "solvan_home/home_test_fixture.h"
#include "turn_authority/authority_checks.h"
#include "turn_identity/run_authority.h"

namespace quillmar {
namespace {

// The HOME and home-binding steps that come before any check of the
// authority itself (the fixture restores HOME afterwards).
class RunAuthorityPrelude : public testing::HomeFixture {
 protected:
  testing::FakeDesktop desktop;
  App app{desktop};
  RunAuthority authority;  // empty: the prelude fails before looking at it
};

TEST_F(RunAuthorityPrelude, HomeMustBeSetAndText) {
  unsetenv("HOME");
  EXPECT_EQ(validate_pre_admission_run_authority(testing::call_home(app), authority).error(), "HOME is unavailable.");
  EXPECT_EQ(validate_run_authority(testing::call_home(app), authority).error(), "HOME is unavailable.");
  setenv("HOME", "/tmp/\xFF", 1);
  EXPECT_EQ(validate_pre_admission_run_authority(testing::call_home(app), authority).error(), "HOME is unavailable.");
}

TEST_F(RunAuthorityPrelude, UnboundHomeCannotResolveTheStateFolder) {
  const std::string expected = "Could not resolve app data directory: " + std::string(kHomeUnbound);
  EXPECT_EQ(validate_pre_admission_run_authority(testing::call_home(app), authority).error(), expected);
  EXPECT_EQ(validate_run_authority(testing::call_home(app), authority).error(), expected);
}

}  // namespace
}  // namespace quillmar
