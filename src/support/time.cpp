/*
 * Converts between time points and RFC 3339 text. Formatting floors an instant into calendar
 * fields and prints them in UTC; parsing scans text into fields, then turns those into a
 * nanosecond count with overflow checks. The form-only check stops after the scan, while the
 * canonical check scans, parses, formats again in the text's own offset and compares bytes.
 */
#include "support/time.h"

#include <cstdio>
#include <type_traits>

#include "support/utf8.h"

namespace quillmar {
namespace {

using namespace std::chrono;

// parse_rfc3339 builds its TimePoint straight from a nanosecond count, so the 64-bit overflow test
// is also the clock's range test.
static_assert(std::is_same_v<system_clock::duration, nanoseconds>,
              "parse_rfc3339 range checks assume a nanosecond system_clock");

// Splits a floored time point into calendar date and time of day.
struct Civil {
  year_month_day date;
  int64_t second_of_day;
  int64_t millis;
};

Civil civil(TimePoint t) {
  // Flooring goes toward the past, so instants before 1970 keep non-negative fields: -1 ms gives
  // day -1, second 86399 and millis 999.
  auto ms = floor<milliseconds>(t);
  auto day = floor<days>(ms);
  int64_t ms_of_day = (ms - day).count();
  return {year_month_day{day}, ms_of_day / 1000, ms_of_day % 1000};
}

std::string format(TimePoint t, bool with_millis) {
  Civil c = civil(t);
  char buf[40];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", int(c.date.year()), unsigned(c.date.month()),
                        unsigned(c.date.day()), int(c.second_of_day / 3600), int(c.second_of_day / 60 % 60),
                        int(c.second_of_day % 60));
  if (with_millis) n += std::snprintf(buf + n, sizeof buf - n, ".%03d", int(c.millis));
  return std::string(buf, n) + "Z";
}

// Reads `text` left to right; every read fails (returns false) past the end.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  // A failed read is not undone: digits before the bad character stay consumed, so the caller has
  // to give up.
  bool digits(int count, int& out) {
    out = 0;
    for (int k = 0; k < count; ++k) {
      if (!digit_next()) return false;
      out = out * 10 + (s_[i_++] - '0');
    }
    return true;
  }
  bool literal(char c) { return one_of(std::string_view(&c, 1)); }
  // Consumes the next character if it is in `set`, storing it in `got`.
  bool one_of(std::string_view set, char* got = nullptr) {
    if (i_ >= s_.size() || set.find(s_[i_]) == std::string_view::npos) return false;
    if (got != nullptr) *got = s_[i_];
    ++i_;
    return true;
  }
  bool digit_next() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }
  // Requires a character to be left; the fraction loop calls digit_next first.
  char take() { return s_[i_++]; }
  bool done() const { return i_ == s_.size(); }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

std::string format_rfc3339_millis(TimePoint t) { return format(t, true); }
std::string format_rfc3339_seconds(TimePoint t) { return format(t, false); }

namespace {

// The fields of an RFC 3339 date-time, checked for form and calendar only.
struct DateTimeFields {
  int year, month, day, hour, minute, second;
  int64_t nanos;
  int64_t offset_seconds;
};

// The fields of `text`, or the reason it is not an RFC 3339 date-time.
// Second 60 (a leap second) is accepted here.
Result<DateTimeFields> scan_rfc3339(std::string_view text) {
  Scanner in(text);
  DateTimeFields f{};
  int& y = f.year;
  int& mo = f.month;
  int& d = f.day;
  int& h = f.hour;
  int& mi = f.minute;
  int& s = f.second;
  if (!(in.digits(4, y) && in.literal('-') && in.digits(2, mo) && in.literal('-') && in.digits(2, d) &&
        in.one_of("Tt") && in.digits(2, h) && in.literal(':') && in.digits(2, mi) && in.literal(':') &&
        in.digits(2, s))) {
    return fail("expected YYYY-MM-DDTHH:MM:SS");
  }
  if (in.literal('.')) {
    if (!in.digit_next()) return fail("expected a digit after the decimal point");
    // Each digit is weighted by its place, so ".25" adds 200,000,000 and 50,000,000. After nine
    // digits `scale` is 0 and further digits are consumed without effect.
    int64_t scale = 100'000'000;
    while (in.digit_next()) {
      f.nanos += (in.take() - '0') * scale;
      scale /= 10;
    }
  }
  char sign = 0;
  if (in.one_of("+-", &sign)) {
    int oh, om;
    if (!(in.digits(2, oh) && in.literal(':') && in.digits(2, om))) {
      return fail("expected an offset of the form +hh:mm");
    }
    if (oh > 23 || om > 59) return fail("offset out of range");
    // "-05:30" gives -(5 * 3600 + 30 * 60) = -19800.
    f.offset_seconds = (sign == '+' ? 1 : -1) * (oh * 3600 + om * 60);
  } else if (!in.one_of("Zz")) {
    return fail("expected `Z` or an offset after the time");
  }
  if (!in.done()) return fail("unexpected text after the date-time");

  if (mo < 1 || mo > 12) return fail("month " + std::to_string(mo) + " does not exist");
  // date.ok() knows month lengths and leap years: 2023-02-29 is refused, 2024-02-29 passes.
  year_month_day date{year{y}, month(mo), day(d)};
  if (d < 1 || !date.ok()) return fail("day " + std::to_string(d) + " does not exist in that month");
  if (h > 23) return fail("hour " + std::to_string(h) + " is out of range");
  if (mi > 59) return fail("minute " + std::to_string(mi) + " is out of range");
  if (s > 60) return fail("second " + std::to_string(s) + " is out of range");
  return f;
}

}  // namespace

bool is_rfc3339_date_time(std::string_view text) { return scan_rfc3339(text).ok(); }

Result<TimePoint> parse_rfc3339(std::string_view text) {
  BoundedText shown = bounded_utf8(text, 64);
  std::string what = "invalid date-time `" + shown.text + (shown.truncated ? "...`" : "`");
  auto refuse = [&](const std::string& reason) { return fail(what + ": " + reason); };

  Result<DateTimeFields> scanned = scan_rfc3339(text);
  if (!scanned) return refuse(scanned.error());
  const DateTimeFields& f = *scanned;
  // The scan lets second 60 through for is_rfc3339_date_time, so it has to be refused here.
  if (f.second == 60) return refuse("leap seconds are not supported");

  year_month_day date{year{f.year}, month(f.month), day(f.day)};
  // Local time is UTC plus the offset, hence the subtraction: 1970-01-01T01:00:00+02:00 gives 3600
  // - 7200 = -3600.
  int64_t secs = int64_t(sys_days{date}.time_since_epoch().count()) * 86400 + f.hour * 3600 + f.minute * 60 + f.second -
                 f.offset_seconds;
  int64_t total;
  // Both steps are checked, since the product can fit and the added fraction still pass the limit.
  if (__builtin_mul_overflow(secs, int64_t{1'000'000'000}, &total) || __builtin_add_overflow(total, f.nanos, &total)) {
    return refuse("outside the years 1677 to 2262 that the clock can hold");
  }
  return TimePoint(nanoseconds(total));
}

bool is_canonical_rfc3339_millis(std::string_view text) {
  // The scan supplies the offset, which a TimePoint does not hold; the parse supplies the instant
  // and its range checks.
  Result<DateTimeFields> scanned = scan_rfc3339(text);
  Result<TimePoint> instant = parse_rfc3339(text);
  if (!scanned || !instant) return false;
  const int64_t offset = scanned->offset_seconds;
  // Shifting by the offset makes the UTC formatter print the local time the text was written in.
  std::string rendered = format_rfc3339_millis(*instant + seconds(offset));
  rendered.pop_back();  // the "Z" of UTC
  // "+00:00" and "-00:00" both scan to offset 0 and are rendered as "Z", so a text using either
  // compares unequal.
  if (offset != 0) {
    const int64_t minutes = (offset < 0 ? -offset : offset) / 60;
    char buf[8];
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset < 0 ? '-' : '+', int(minutes / 60), int(minutes % 60));
    rendered += buf;
  } else {
    rendered += "Z";
  }
  return rendered == text;
}

int64_t unix_millis(TimePoint t) { return floor<milliseconds>(t).time_since_epoch().count(); }

TimePoint now_utc() { return system_clock::now(); }

}  // namespace quillmar
