/*
 * Formats Unix seconds as date texts and reads HTTP dates back, using its own calendar arithmetic.
 * Each formatter splits the time into calendar date, weekday and clock, then writes the pieces
 * into the caller's buffer. Reading runs the other way: the parser tells the three forms apart by
 * the first word after the weekday, collects the fields as optionals, and passes them through one
 * range check and overflow-checked sum. No state is kept between calls.
 */
#include "kiv/common/http_date.hpp"

#include <limits>

#include "kiv/common/checked.hpp"
#include "kiv/common/text.hpp"

namespace kiv::common::http_date {

namespace {

// The order matches `Split::weekday`, with Sunday at 0.
constexpr std::string_view WEEKDAYS[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view MONTHS[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr std::int64_t SECS_PER_DAY = 86400;
// Days from 0000-03-01 to 1970-01-01: the era arithmetic counts years from 1 March so that
// the leap day ends the year.
constexpr std::int64_t EPOCH_SHIFT_DAYS = 719468;
constexpr std::int64_t DAYS_PER_ERA = 146097;  // 400 Gregorian years

using Wide = __int128;  // the era arithmetic cannot overflow in it for any 64-bit input

// The comparison is made in 128 bits, so it has to come before the value is narrowed.
bool fits_i64(Wide v) noexcept {
  return v >= std::numeric_limits<std::int64_t>::min() &&
         v <= std::numeric_limits<std::int64_t>::max();
}

// A Unix time split into its day and its time of day; the second of day is never negative,
// so times before 1970 fall on the right day.
struct Split {
  CivilDate date;
  std::uint32_t weekday = 0;  // 0 is Sunday
  std::uint32_t hour = 0;
  std::uint32_t minute = 0;
  std::uint32_t second = 0;
};

Split split(std::int64_t unix_secs) noexcept {
  std::int64_t days = unix_secs / SECS_PER_DAY;
  std::int64_t sod = unix_secs % SECS_PER_DAY;
  // Division truncates towards zero, so a negative time leaves a negative remainder. For -1 this
  // turns day 0, second -1 into day -1, second 86399: 1969-12-31 23:59:59.
  if (sod < 0) {
    sod += SECS_PER_DAY;
    days -= 1;
  }
  Split s;
  s.date = civil_from_days(days);
  // Day 0 gives 4, Thursday. Before 1970 the remainder can be negative: day -5 gives -1, which
  // becomes 6, Saturday.
  std::int64_t wd = (days + 4) % 7;  // 1970-01-01 was a Thursday
  if (wd < 0) wd += 7;
  s.weekday = static_cast<std::uint32_t>(wd);
  s.hour = static_cast<std::uint32_t>(sod / 3600);
  s.minute = static_cast<std::uint32_t>((sod % 3600) / 60);
  s.second = static_cast<std::uint32_t>(sod % 60);
  return s;
}

// Appends to a Buffer; no format writes more than MAX_TEXT_BYTES.
class Writer {
 public:
  // Keeps pointers into the caller's buffer, which must outlive both the writer and the view from
  // text().
  explicit Writer(Buffer& out) noexcept : begin_(out.data()), p_(out.data()) {}

  // There is no bounds check: a new or longer format must still fit in the Buffer.
  void put(char c) noexcept { *p_++ = c; }
  void put(std::string_view s) noexcept {
    for (char c : s) *p_++ = c;
  }
  // Writes the last two digits only, so the value must be below 100.
  void two(std::uint32_t v) noexcept {
    put(static_cast<char>('0' + v / 10 % 10));
    put(static_cast<char>('0' + v % 10));
  }
  // The year in decimal with at least `width` characters, the sign counted (zero-padded
  // after the sign).
  void year(std::int64_t y, std::size_t width) noexcept {
    char digits[24];
    std::size_t n = 0;
    // Work on the magnitude as unsigned so that the most negative value has one too.
    std::uint64_t mag =
        y < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(y) : static_cast<std::uint64_t>(y);
    // Digits come out lowest first and are written in reverse below. The body runs at least once
    // so that year 0 gives "0".
    do {
      digits[n++] = static_cast<char>('0' + mag % 10);
      mag /= 10;
    } while (mag != 0);
    std::size_t len = n;
    if (y < 0) {
      put('-');
      ++len;
    }
    // With width 4, year 33 becomes "0033" and year -5 becomes "-005".
    for (; len < width; ++len) put('0');
    while (n > 0) put(digits[--n]);
  }
  void clock(const Split& s, bool seconds) noexcept {
    two(s.hour);
    put(':');
    two(s.minute);
    if (seconds) {
      put(':');
      two(s.second);
    }
  }
  std::string_view text() const noexcept { return {begin_, static_cast<std::size_t>(p_ - begin_)}; }

 private:
  char* begin_;
  char* p_;
};

// The length of the white-space character that starts at `s[i]`, or 0.
std::size_t space_at(std::string_view s, std::size_t i) noexcept {
  return unicode_space_at_front(s.substr(i));
}

// White-space-separated tokens of a text, in order.
class Tokens {
 public:
  explicit Tokens(std::string_view s) noexcept : s_(s) {}
  // Skips white space, then takes everything up to the next white space. The token is a view into
  // the original text, and once the text is used up every further call returns nothing.
  std::optional<std::string_view> next() noexcept {
    while (pos_ < s_.size()) {
      const std::size_t n = space_at(s_, pos_);
      if (n == 0) break;
      pos_ += n;
    }
    if (pos_ >= s_.size()) return std::nullopt;
    const std::size_t begin = pos_;
    while (pos_ < s_.size() && space_at(s_, pos_) == 0) ++pos_;
    return s_.substr(begin, pos_ - begin);
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

// An optional sign and one or more ASCII digits, nothing else, within the 64-bit range.
std::optional<std::int64_t> number(std::optional<std::string_view> token) noexcept {
  // Taking an optional lets a missing token pass straight through as a missing number.
  if (!token) return std::nullopt;
  std::string_view t = *token;
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  // A sign with no digits after it is not a number.
  if (t.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::int64_t digit = c - '0';
    // Accumulate towards the sign so that the most negative value reads too.
    auto scaled = checked_mul<std::int64_t>(value, 10);
    if (!scaled) return std::nullopt;
    // The smallest value, -9223372036854775808, has no positive counterpart, so building the
    // magnitude first and negating it would overflow.
    auto next = negative ? checked_add<std::int64_t>(*scaled, -digit)
                         : checked_add<std::int64_t>(*scaled, digit);
    if (!next) return std::nullopt;
    value = *next;
  }
  return value;
}

// The match is exact, case included: "Nov" gives 11, "nov" gives nothing.
std::optional<std::int64_t> month_of(std::optional<std::string_view> token) noexcept {
  if (!token) return std::nullopt;
  for (std::size_t i = 0; i < 12; ++i) {
    if (*token == MONTHS[i]) return static_cast<std::int64_t>(i + 1);
  }
  return std::nullopt;
}

// Lets the parser read all fields first and test them once: one missing field makes the whole date
// fail.
std::optional<std::int64_t> finish(std::optional<std::int64_t> year,
                                   std::optional<std::int64_t> month,
                                   std::optional<std::int64_t> day,
                                   std::optional<std::string_view> time) noexcept {
  if (!year || !month || !day || !time) return std::nullopt;
  return assemble(*year, *month, *day, *time);
}

}  // namespace

// Works in 400-year eras of years that start on 1 March. Day 0 shifts to 719468: era 4, day 135080
// of the era, year 369 of the era, day 306 of that year. That is month 10 counted from March, day
// 1, so 1970-01-01.
CivilDate civil_from_days(std::int64_t days) noexcept {
  const Wide z = Wide{days} + EPOCH_SHIFT_DAYS;
  // Rounds down rather than towards zero: z = -1 belongs to era -1, as its last day 146096.
  const Wide era = (z >= 0 ? z : z - (DAYS_PER_ERA - 1)) / DAYS_PER_ERA;
  const Wide doe = z - era * DAYS_PER_ERA;                                 // [0, 146096]
  // Takes out the leap days so that a plain division by 365 gives the year: one for each 1460
  // days, less the ones that century years skip. The last term keeps the era's final day in year
  // 399.
  const Wide yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const Wide doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  // From March on, each run of five months has 153 days (31, 30, 31, 30, 31), which lets a linear
  // formula stand in for a table of month lengths.
  const Wide mp = (5 * doy + 2) / 153;                                     // March is 0
  const Wide d = doy - (153 * mp + 2) / 5 + 1;
  const Wide m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year.
  const Wide y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return {static_cast<std::int64_t>(y), static_cast<std::uint32_t>(m),
          static_cast<std::uint32_t>(d)};
}

// The inverse of civil_from_days, by the same March-based years. 1970-01-01 becomes year 1969,
// month 10: era 4, day 135080 of the era, and 584388 + 135080 - 719468 is 0.
std::optional<std::int64_t> days_from_civil(std::int64_t year, std::uint32_t month,
                                            std::uint32_t day) noexcept {
  if (month < 1 || month > 12) return std::nullopt;
  const Wide y = Wide{year} - (month <= 2 ? 1 : 0);
  const Wide era = (y >= 0 ? y : y - 399) / 400;
  const Wide yoe = y - era * 400;
  // The branch keeps the unsigned subtraction from wrapping for January and February.
  const Wide mp = month > 2 ? month - 3 : month + 9;
  const Wide doy = (153 * mp + 2) / 5 + Wide{day} - 1;
  const Wide doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const Wide days = era * DAYS_PER_ERA + doe - EPOCH_SHIFT_DAYS;
  // A 64-bit year holds some 365 times as many days, so the result can leave the range and is
  // tested before the cast.
  if (!fits_i64(days)) return std::nullopt;
  return static_cast<std::int64_t>(days);
}

std::string_view format(std::int64_t unix_secs, Buffer& out) noexcept {
  const Split s = split(unix_secs);
  Writer w(out);
  w.put(WEEKDAYS[s.weekday]);
  w.put(", ");
  w.two(s.date.day);
  w.put(' ');
  w.put(MONTHS[s.date.month - 1]);
  w.put(' ');
  // Width 1 means no padding: year 33 is written as "33".
  w.year(s.date.year, 1);
  w.put(' ');
  w.clock(s, true);
  w.put(" GMT");
  return w.text();
}

std::string_view format_log(std::int64_t unix_secs, Buffer& out) noexcept {
  const Split s = split(unix_secs);
  Writer w(out);
  w.two(s.date.day);
  w.put('/');
  w.put(MONTHS[s.date.month - 1]);
  w.put('/');
  w.year(s.date.year, 1);
  w.put(':');
  w.clock(s, true);
  w.put(" +0000");
  return w.text();
}

std::string_view format_iso8601(std::int64_t unix_secs, Buffer& out) noexcept {
  const Split s = split(unix_secs);
  Writer w(out);
  w.year(s.date.year, 4);
  w.put('-');
  w.two(s.date.month);
  w.put('-');
  w.two(s.date.day);
  w.put('T');
  w.clock(s, true);
  w.put("+00:00");
  return w.text();
}

std::string_view format_autoindex(std::int64_t unix_secs, Buffer& out) noexcept {
  const Split s = split(unix_secs);
  Writer w(out);
  w.two(s.date.day);
  w.put('-');
  w.put(MONTHS[s.date.month - 1]);
  w.put('-');
  w.year(s.date.year, 1);
  w.put(' ');
  w.clock(s, false);
  return w.text();
}

// The text is copied into the string before the local buffer goes out of scope; the three
// overloads below do the same.
std::string format(std::int64_t unix_secs) {
  Buffer buf;
  return std::string(format(unix_secs, buf));
}

std::string format_log(std::int64_t unix_secs) {
  Buffer buf;
  return std::string(format_log(unix_secs, buf));
}

std::string format_iso8601(std::int64_t unix_secs) {
  Buffer buf;
  return std::string(format_iso8601(unix_secs, buf));
}

std::string format_autoindex(std::int64_t unix_secs) {
  Buffer buf;
  return std::string(format_autoindex(unix_secs, buf));
}

// Splits the time at its colons, checks the ranges and adds everything up as seconds. For
// 1994-11-06 and "08:49:37" that is day 9075, so 784080000 + 28800 + 2940 + 37 = 784111777.
std::optional<std::int64_t> assemble(std::int64_t year, std::int64_t month, std::int64_t day,
                                     std::string_view time) noexcept {
  const std::size_t c1 = time.find(':');
  if (c1 == std::string_view::npos) return std::nullopt;
  const std::size_t c2 = time.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return std::nullopt;
  // A fourth part (after another ':') is ignored.
  const std::size_t c3 = time.find(':', c2 + 1);
  const auto hour = number(time.substr(0, c1));
  const auto minute = number(time.substr(c1 + 1, c2 - c1 - 1));
  // Without a third colon, npos as the length takes the rest of the text.
  const auto second = number(time.substr(c2 + 1, c3 == std::string_view::npos ? c3 : c3 - c2 - 1));
  if (!hour || !minute || !second) return std::nullopt;
  // Must come before the casts to 32 bits below, which could wrap a huge or negative value into a
  // valid one.
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  // No lower bound: a negative field counts backwards.
  if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

  const auto days =
      days_from_civil(year, static_cast<std::uint32_t>(month), static_cast<std::uint32_t>(day));
  if (!days) return std::nullopt;
  auto total = checked_mul<std::int64_t>(*days, SECS_PER_DAY);
  // Hours and minutes have no lower limit, so even these small factors can overflow.
  const auto h = checked_mul<std::int64_t>(*hour, 3600);
  const auto m = checked_mul<std::int64_t>(*minute, 60);
  if (!total || !h || !m) return std::nullopt;
  total = checked_add<std::int64_t>(*total, *h);
  if (total) total = checked_add<std::int64_t>(*total, *m);
  // Second 60 simply adds up to the first second of the next minute.
  if (total) total = checked_add<std::int64_t>(*total, *second);
  return total;
}

std::optional<std::int64_t> parse(std::string_view text) noexcept {
  const std::string_view t = trim_unicode_space(text);
  // The weekday is the word before the first space; it is never checked.
  const std::size_t space = t.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  // Trimmed again so that extra spaces after the weekday do not leave an empty first word for the
  // search below.
  const std::string_view rest = trim_unicode_space(t.substr(space + 1));
  Tokens tokens(rest);
  const auto first = tokens.next();
  if (!first) return std::nullopt;

  // Only the asctime form has the month right after the weekday. Each next() call consumes a
  // token, so the calls must stay in the order of the text.
  if (const auto month = month_of(first)) {
    // asctime: "Nov  6 08:49:37 1994"
    const auto day = number(tokens.next());
    const auto time = tokens.next();
    const auto year = number(tokens.next());
    return finish(year, month, day, time);
  }

  // The other two forms differ in this word: the RFC 850 date is joined by hyphens, the
  // IMF-fixdate one is only the day.
  const std::size_t word_end = rest.find(' ');
  const std::string_view word = rest.substr(0, word_end);
  if (word.find('-') != std::string_view::npos) {
    // RFC 850: "06-Nov-94 08:49:37 GMT"
    const std::size_t d1 = word.find('-');
    const std::size_t d2 = word.find('-', d1 + 1);
    if (d2 == std::string_view::npos) return std::nullopt;
    const std::size_t d3 = word.find('-', d2 + 1);
    const auto day = number(word.substr(0, d1));
    const auto month = month_of(word.substr(d1 + 1, d2 - d1 - 1));
    const auto short_year =
        number(word.substr(d2 + 1, d3 == std::string_view::npos ? d3 : d3 - d2 - 1));
    std::optional<std::int64_t> year;
    if (short_year) {
      // 94 becomes 1994, 69 becomes 2069 and 70 becomes 1970.
      year = checked_add<std::int64_t>(*short_year, *short_year < 70 ? 2000 : 1900);
    }
    const std::string_view after =
        word_end == std::string_view::npos ? std::string_view{} : rest.substr(word_end + 1);
    // The token points into the caller's text, so it stays valid after the temporary Tokens is
    // gone.
    return finish(year, month, day, Tokens(after).next());
  }

  // IMF-fixdate: "06 Nov 1994 08:49:37 GMT"
  const auto day = number(first);
  const auto month = month_of(tokens.next());
  const auto year = number(tokens.next());
  const auto time = tokens.next();
  return finish(year, month, day, time);
}

}  // namespace kiv::common::http_date
