/*
 * Checks the formatting of time points as RFC 3339 text, the parsing of such text, and two checks
 * of its form that give only true or false. Formatting and parsing are tested against fixed values
 * and then against each other, so that an error common to both directions still shows. Time points
 * count nanoseconds from 1970 in UTC, which bounds the years that can be parsed.
 */
#include "support/time.h"

#include <gtest/gtest.h>

namespace quillmar {
namespace {

using namespace std::chrono;

TimePoint at(year_month_day date, nanoseconds time_of_day) { return sys_days{date} + time_of_day; }

// The 456789 ns below the millisecond appear in neither output format.
const TimePoint kSample = at(2026y / 12 / 15, 20h + 9min + 46s + 123ms + 456789ns);

TEST(FormatRfc3339, MillisAndSeconds) {
  EXPECT_EQ(format_rfc3339_millis(kSample), "2026-12-15T20:09:46.123Z");
  EXPECT_EQ(format_rfc3339_seconds(kSample), "2026-12-15T20:09:46Z");
  EXPECT_EQ(format_rfc3339_millis(TimePoint{}), "1970-01-01T00:00:00.000Z");
}

TEST(FormatRfc3339, FloorsBeforeTheEpoch) {
  // This moment lies in millisecond -1 and second -1. Division that truncates towards zero would
  // give 0 for both and print 1970-01-01.
  TimePoint just_before = TimePoint{} - 1ns;
  EXPECT_EQ(format_rfc3339_millis(just_before), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(format_rfc3339_seconds(just_before), "1969-12-31T23:59:59Z");
  EXPECT_EQ(unix_millis(just_before), -1);
  // A signed 64-bit count of nanoseconds begins during 1677-09-21, so this is the first full day
  // it can hold.
  EXPECT_EQ(format_rfc3339_millis(at(1677y / 9 / 22, 0ns)), "1677-09-22T00:00:00.000Z");
}

TEST(UnixMillis, CountsFromTheEpoch) {
  EXPECT_EQ(unix_millis(TimePoint{}), 0);
  // 20802 days of 86400 seconds plus 72586 seconds for 20:09:46 give 1797365386 seconds, and then
  // come the 123 milliseconds.
  EXPECT_EQ(unix_millis(kSample), 1797365386123);
}

TEST(ParseRfc3339, RoundTripsFormattedTimes) {
  const TimePoint times[] = {
      kSample,
      TimePoint{},
      TimePoint{} - 1ms,
      at(2024y / 2 / 29, 23h + 59min + 59s + 999ms),
      at(2262y / 4 / 11, 23h),
      at(1677y / 9 / 22, 1ms),
  };
  for (TimePoint t : times) {
    std::string text = format_rfc3339_millis(t);
    auto parsed = parse_rfc3339(text);
    ASSERT_TRUE(parsed.ok()) << text << ": " << parsed.error();
    // The text holds milliseconds at best, so what comes back is the floor of t and not t itself.
    // The times near 1677 and 2262 check that parsing does not overflow close to the ends of the
    // range.
    EXPECT_EQ(*parsed, floor<milliseconds>(t)) << text;
    EXPECT_EQ(*parse_rfc3339(format_rfc3339_seconds(t)), floor<seconds>(t)) << text;
  }
}

TEST(ParseRfc3339, AcceptsEveryRfc3339Form) {
  // The expected text is the same moment in UTC, found by subtracting the offset: 21:09:46.5+01:00
  // is 20:09:46.5Z, and 00:30 on 1 January at +01:00 falls in the year before.
  struct Case {
    const char* text;
    const char* utc;
  } cases[] = {
      {"2026-12-15T20:09:46Z", "2026-12-15T20:09:46.000Z"},
      {"2026-12-15t20:09:46z", "2026-12-15T20:09:46.000Z"},
      {"2026-12-15T20:09:46.1Z", "2026-12-15T20:09:46.100Z"},
      {"2026-12-15T21:09:46.5+01:00", "2026-12-15T20:09:46.500Z"},
      {"2026-12-16T01:39:46+05:30", "2026-12-15T20:09:46.000Z"},
      {"2026-12-15T15:09:46-05:00", "2026-12-15T20:09:46.000Z"},
      {"2026-12-15T20:09:46-00:00", "2026-12-15T20:09:46.000Z"},
      {"2026-01-01T00:30:00+01:00", "2025-12-31T23:30:00.000Z"},
      {"2000-02-29T00:00:00Z", "2000-02-29T00:00:00.000Z"},
      {"2026-12-15T23:59:59+23:59", "2026-12-15T00:00:59.000Z"},
  };
  for (const Case& c : cases) {
    auto t = parse_rfc3339(c.text);
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error();
    EXPECT_EQ(format_rfc3339_millis(*t), c.utc) << c.text;
  }
}

TEST(ParseRfc3339, KeepsNanosecondsAndDropsFinerDigits) {
  auto t = parse_rfc3339("1970-01-01T00:00:01.123456789987Z");
  ASSERT_TRUE(t.ok());
  // Nine of the twelve fraction digits are kept. The rest, 987, are cut off; rounding would give
  // 790 at the end.
  EXPECT_EQ(t->time_since_epoch(), 1'123'456'789ns);
}

TEST(ParseRfc3339, RefusesInvalidInput) {
  const char* cases[] = {
      "",
      "2026-12-15",
      "2026-12-15T20:09Z",
      "2026-12-15T20:09:46",        // no offset
      "2026-12-15 20:09:46Z",       // space separator
      "2026-12-15T20:09:46.Z",      // empty fraction
      "2026-12-15T20:09:46,5Z",     // comma fraction
      "2026-12-15T20:09:46+0100",   // offset without colon
      "2026-12-15T20:09:46+01",     // offset without minutes
      "2026-12-15T20:09:46+24:00",  // offset hour
      "2026-12-15T20:09:46+01:60",  // offset minute
      "2026-12-15T20:09:46+01:00Z",
      "2026-12-15T20:09:46Z ",
      " 2026-12-15T20:09:46Z",
      "2026-1-15T20:09:46Z",
      "+2026-12-15T20:09:46Z",
      "２026-12-15T20:09:46Z",
      "2026-13-01T00:00:00Z",
      "2026-00-10T00:00:00Z",
      "2026-01-00T00:00:00Z",
      "2026-01-32T00:00:00Z",
      "2026-02-29T00:00:00Z",  // not a leap year
      "1900-02-29T00:00:00Z",  // century, not a leap year
      "2026-02-30T00:00:00Z",
      "2026-04-31T00:00:00Z",
      "2026-12-15T24:00:00Z",
      "2026-12-15T23:60:00Z",
      "2026-12-31T23:59:60Z",  // leap second
      "2026-12-15T23:59:61Z",
      "1600-01-01T00:00:00Z",  // before the clock's range
      "9999-12-31T23:59:59Z",  // after it
  };
  // One row starts with a full-width digit two, which is not an ASCII digit and must not be read
  // as one.
  for (const char* text : cases) EXPECT_FALSE(parse_rfc3339(text).ok()) << text;
}

TEST(ParseRfc3339, ErrorsSayWhatIsWrong) {
  // A text of the right shape gets an error naming the field and its value; a text of another
  // shape gets the expected pattern.
  EXPECT_EQ(parse_rfc3339("2026-02-30T00:00:00Z").error(),
            "invalid date-time `2026-02-30T00:00:00Z`: day 30 does not exist in that month");
  EXPECT_EQ(parse_rfc3339("2026-12-15T24:00:00Z").error(),
            "invalid date-time `2026-12-15T24:00:00Z`: hour 24 is out of range");
  EXPECT_EQ(parse_rfc3339("yesterday").error(), "invalid date-time `yesterday`: expected YYYY-MM-DDTHH:MM:SS");
  // Only the first 64 characters of a long input are quoted, followed by dots, so the message
  // stays short.
  std::string long_text(200, '9');
  EXPECT_EQ(parse_rfc3339(long_text).error(),
            "invalid date-time `" + long_text.substr(0, 64) + "...`: expected YYYY-MM-DDTHH:MM:SS");
}

}  // namespace
}  // namespace quillmar

namespace quillmar {
namespace {

TEST(Rfc3339Forms, TheFormCheckTakesAnyYearAndTheCanonicalFormIsExact) {
  // The canonical form is narrower than the general one: it takes exactly three fraction digits,
  // capital T and Z, and Z instead of +00:00 for UTC.
  struct Case {
    const char* text;
    bool date_time;
    bool canonical;
  };
  const Case cases[] = {
      {"2026-01-02T03:04:05.678Z", true, true},      {"2026-01-02T03:04:05.678-05:00", true, true},
      {"2026-01-02T03:04:05.678+05:30", true, true}, {"2026-01-02T03:04:05Z", true, false},
      {"2026-01-02T03:04:05.678000Z", true, false},  {"2026-01-02t03:04:05.678Z", true, false},
      {"2026-01-02T03:04:05.678z", true, false},     {"2026-01-02T03:04:05.678+00:00", true, false},
      {"9999-12-31T23:59:59.999Z", true, false},  // past the clock's years
      {"2016-12-31T23:59:60Z", true, false},      // a leap second
      {"2026-02-30T00:00:00.000Z", false, false},    {"2026-01-02 03:04:05.678Z", false, false},
  };
  for (const Case& c : cases) {
    // This check accepts leap seconds and the year 9999, which parse_rfc3339 refuses, so passing
    // it does not promise that the text can be parsed. Days that do not exist, such as 30
    // February, fail here too.
    EXPECT_EQ(is_rfc3339_date_time(c.text), c.date_time) << c.text;
    EXPECT_EQ(is_canonical_rfc3339_millis(c.text), c.canonical) << c.text;
  }
}

}  // namespace
}  // namespace quillmar
