/*
 * Checks parsing, printing and precedence of semantic versions. Valid texts go through parse_ok,
 * which records a failure and hands back a default SemVer so that the test can go on; the refusal
 * tests call parse_semver directly and look at ok() or at the exact error text.
 */
#include "support/semver.h"

#include <gtest/gtest.h>

namespace quillmar {
namespace {

SemVer parse_ok(std::string_view text) {
  auto r = parse_semver(text);
  // ASSERT_TRUE cannot be used here, because it returns without a value.
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error());
  return r.ok() ? *r : SemVer{};
}

TEST(SemVer, ParsesAllParts) {
  SemVer v = parse_ok("1.20.300-alpha.1.x-y--z+build.007.sha-1");
  EXPECT_EQ(v.major, 1u);
  EXPECT_EQ(v.minor, 20u);
  EXPECT_EQ(v.patch, 300u);
  // Only dots separate identifiers, so the hyphens inside "x-y--z" stay. The build text is kept as
  // one string.
  EXPECT_EQ(v.pre, (std::vector<std::string>{"alpha", "1", "x-y--z"}));
  EXPECT_EQ(v.build, "build.007.sha-1");
  // This is 2^64 - 1, the largest value a field holds; one more is refused as overflow.
  EXPECT_EQ(parse_ok("18446744073709551615.0.0").major, UINT64_MAX);
}

TEST(SemVer, ToStringRoundTrips) {
  // "0a" is not numeric and build identifiers have no such rule, so both may start with a zero. In
  // "1.0.0--" the second hyphen is the pre-release identifier itself.
  for (const char* text : {"0.0.0", "1.2.3", "1.2.3-rc.1", "1.2.3+b.5", "1.2.3-0a.-+001", "1.0.0--"}) {
    EXPECT_EQ(to_string(parse_ok(text)), text);
  }
}

TEST(SemVer, RefusesInvalidVersions) {
  const char* cases[] = {
      "",
      "1",
      "1.2",
      "1.2.3.4",
      "v1.2.3",
      " 1.2.3",
      "1.2.3 ",
      "01.2.3",
      "1.02.3",
      "1.2.03",
      "1.2.3-01",  // numeric pre-release with a leading zero
      "1.2.3-alpha.00",
      "1.2.3-",
      "1.2.3-alpha..1",
      "1.2.3-alpha.",
      "1.2.3+",
      "1.2.3+build..1",
      "1.2.3-al_pha",
      "1.2.3+bu!ld",
      "1.2.3-é",
      "1..3",
      "1.2.-3",
      "-1.2.3",
      "1.2.3+a+b",
      "18446744073709551616.0.0",  // overflow
      "1.99999999999999999999.0",
  };
  for (const char* text : cases) EXPECT_FALSE(parse_semver(text).ok()) << text;
}

TEST(SemVer, ErrorsSayWhatIsWrong) {
  EXPECT_EQ(parse_semver("1.02.3").error(), "invalid version `1.02.3`: minor version has a leading zero");
  EXPECT_EQ(parse_semver("1.2.3-rc.01").error(),
            "invalid version `1.2.3-rc.01`: pre-release has numeric identifier `01` with a leading zero");
  EXPECT_EQ(parse_semver("1.2.3-rc..1").error(), "invalid version `1.2.3-rc..1`: pre-release has an empty identifier");
  EXPECT_EQ(parse_semver("18446744073709551616.0.0").error(),
            "invalid version `18446744073709551616.0.0`: major version is too large");
}

TEST(SemVer, PrecedenceChain) {
  const char* chain[] = {
      "0.9.99",      "1.0.0-0",       "1.0.0-1",
      "1.0.0-2",     "1.0.0-10",      "1.0.0-99999999999999999999999",
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
      "1.0.0-rc.1",  "1.0.0",         "1.0.1",
      "1.1.0",       "2.0.0",         "10.0.0",
  };
  for (size_t i = 0; i < std::size(chain); ++i) {
    for (size_t j = 0; j < std::size(chain); ++j) {
      // The chain ascends, so the indexes give the expected sign for each pair, in both directions
      // and for a version against itself. Numeric identifiers compare by value (2 before 10), even
      // above 2^64, and come before alphanumeric ones; a shorter list comes before its extension,
      // and a release after its pre-releases.
      int expected = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(compare_precedence(parse_ok(chain[i]), parse_ok(chain[j])), expected) << chain[i] << " vs " << chain[j];
    }
  }
}

TEST(SemVer, PrecedenceIgnoresBuildMetadata) {
  EXPECT_EQ(compare_precedence(parse_ok("1.0.0+a"), parse_ok("1.0.0+b")), 0);
  EXPECT_EQ(compare_precedence(parse_ok("1.0.0-rc.1+z"), parse_ok("1.0.0-rc.1")), 0);
  // Alphanumeric identifiers compare by ASCII: upper case sorts first.
  EXPECT_EQ(compare_precedence(parse_ok("1.0.0-Beta"), parse_ok("1.0.0-alpha")), -1);
}

}  // namespace
}  // namespace quillmar
