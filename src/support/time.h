// RFC 3339 timestamps in UTC.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.h"

namespace quillmar {

using TimePoint = std::chrono::system_clock::time_point;

// "2026-12-15T20:09:46.123Z"; sub-millisecond parts are floored away.
std::string format_rfc3339_millis(TimePoint t);
// "2026-12-15T20:09:46Z"; the fraction is floored away.
std::string format_rfc3339_seconds(TimePoint t);

// Accepts any RFC 3339 date-time: 'T' or 't', a fraction of any length
// (digits past nanoseconds are dropped), and "Z", "z" or a +hh:mm / -hh:mm
// offset. Refuses impossible dates and times, leap seconds (second 60, which
// system_clock cannot hold), and instants system_clock cannot hold (its
// nanosecond count spans the years 1677 to 2262).
Result<TimePoint> parse_rfc3339(std::string_view text);

// True for any RFC 3339 date-time by its form and calendar alone (a leap
// second included), whatever its year; nothing is converted.
bool is_rfc3339_date_time(std::string_view text);

// True when `text` is an instant parse_rfc3339 accepts and reads back
// byte for byte when written in its own offset with exactly three fraction
// digits: an upper-case "T", "Z" for a zero offset, otherwise a sign,
// two hour digits, ":" and two minute digits.
bool is_canonical_rfc3339_millis(std::string_view text);

// Milliseconds since 1970-01-01T00:00:00Z, floored.
int64_t unix_millis(TimePoint t);

TimePoint now_utc();

}  // namespace quillmar
