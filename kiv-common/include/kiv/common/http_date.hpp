#pragma once

// Conversions between Unix time (whole seconds since 1970-01-01 00:00:00 UTC) and the date
// texts that HTTP and the logs use. Every text is UTC in the proleptic Gregorian calendar;
// no time zone, locale or C library time function is consulted, so the results do not depend
// on the process environment and every 64-bit input is handled, including times before 1970
// and years far outside 0000-9999.
//
// One implementation for the whole server: the protocol engine's Date header, the request
// engine's Last-Modified and Expires values, the log times and the directory listings.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::common::http_date {

// A calendar date; the year uses astronomical numbering (year 0 is 1 BC).
struct CivilDate {
  std::int64_t year = 1970;
  std::uint32_t month = 1;  // 1 to 12
  std::uint32_t day = 1;    // 1 to 31
  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

// Room for the longest text of any format below: a year of the 64-bit range has at most 12
// digits and a sign.
inline constexpr std::size_t MAX_TEXT_BYTES = 40;
using Buffer = std::array<char, MAX_TEXT_BYTES>;

// Day number (days since 1970-01-01, a Thursday) to calendar date.
CivilDate civil_from_days(std::int64_t days) noexcept;

// Calendar date to day number; nothing for a month outside 1 to 12 or a result outside the
// 64-bit range. The day is not checked against the month's length: 31 February counts on
// from 28 February.
std::optional<std::int64_t> days_from_civil(std::int64_t year, std::uint32_t month,
                                            std::uint32_t day) noexcept;

// "Sun, 06 Nov 1994 08:49:37 GMT" (IMF-fixdate; the year unpadded).
std::string format(std::int64_t unix_secs);
// "06/Nov/1994:08:49:37 +0000" (access-log time).
std::string format_log(std::int64_t unix_secs);
// "1994-11-06T08:49:37+00:00" (the year padded to four characters).
std::string format_iso8601(std::int64_t unix_secs);
// "06-Nov-1994 08:49" (directory-listing date).
std::string format_autoindex(std::int64_t unix_secs);

// The same texts written into a caller's buffer, for callers that format on every request;
// the view points into `out`.
std::string_view format(std::int64_t unix_secs, Buffer& out) noexcept;
std::string_view format_log(std::int64_t unix_secs, Buffer& out) noexcept;
std::string_view format_iso8601(std::int64_t unix_secs, Buffer& out) noexcept;
std::string_view format_autoindex(std::int64_t unix_secs, Buffer& out) noexcept;

// Reads a request date in any of the three forms HTTP has used: IMF-fixdate
// ("Sun, 06 Nov 1994 08:49:37 GMT"), RFC 850 ("Sunday, 06-Nov-94 08:49:37 GMT", two-digit
// years below 70 in the 2000s) and asctime ("Sun Nov  6 08:49:37 1994"). The weekday and
// anything after the time (or, in asctime form, after the year) are not checked. Nothing for
// any text that is not such a date, including one whose value would overflow.
std::optional<std::int64_t> parse(std::string_view text) noexcept;

// Year, month, day and an "hh:mm:ss" text to Unix time. Month 1 to 12, day 1 to 31, hour at
// most 23, minute at most 59, second at most 60 (a leap second); a negative hour, minute or
// second counts backwards. Nothing when a check fails, a field is not a number or the result
// overflows.
std::optional<std::int64_t> assemble(std::int64_t year, std::int64_t month, std::int64_t day,
                                     std::string_view time) noexcept;

}  // namespace kiv::common::http_date
