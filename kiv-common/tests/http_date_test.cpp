#include "kiv/common/http_date.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::common::http_date {
namespace {

constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();

TEST(HttpDate, FormatsEveryLayout) {
  struct Case {
    std::int64_t secs;
    std::string_view http;
    std::string_view log;
    std::string_view iso;
    std::string_view listing;
  };
  const Case cases[] = {
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT", "06/Nov/1994:08:49:37 +0000",
       "1994-11-06T08:49:37+00:00", "06-Nov-1994 08:49"},
      {0, "Thu, 01 Jan 1970 00:00:00 GMT", "01/Jan/1970:00:00:00 +0000",
       "1970-01-01T00:00:00+00:00", "01-Jan-1970 00:00"},
      // Before 1970 the second of day stays non-negative: the previous day at 23:59:59.
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT", "31/Dec/1969:23:59:59 +0000",
       "1969-12-31T23:59:59+00:00", "31-Dec-1969 23:59"},
      // A leap day and the expiry date of `expires max`.
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT", "29/Feb/2000:00:00:00 +0000",
       "2000-02-29T00:00:00+00:00", "29-Feb-2000 00:00"},
      {2145916555, "Thu, 31 Dec 2037 23:55:55 GMT", "31/Dec/2037:23:55:55 +0000",
       "2037-12-31T23:55:55+00:00", "31-Dec-2037 23:55"},
      // Years below 1000 are padded in the ISO form only; five-digit years are not cut.
      {-59042995200, "Thu, 01 Jan 99 00:00:00 GMT", "01/Jan/99:00:00:00 +0000",
       "0099-01-01T00:00:00+00:00", "01-Jan-99 00:00"},
      {253402300800, "Sat, 01 Jan 10000 00:00:00 GMT", "01/Jan/10000:00:00:00 +0000",
       "10000-01-01T00:00:00+00:00", "01-Jan-10000 00:00"},
      // Year 0 and a negative year (astronomical numbering).
      {-62167219200, "Sat, 01 Jan 0 00:00:00 GMT", "01/Jan/0:00:00:00 +0000",
       "0000-01-01T00:00:00+00:00", "01-Jan-0 00:00"},
      {-62198755200, "Fri, 01 Jan -1 00:00:00 GMT", "01/Jan/-1:00:00:00 +0000",
       "-001-01-01T00:00:00+00:00", "01-Jan--1 00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secs);
    EXPECT_EQ(format(c.secs), c.http);
    EXPECT_EQ(format_log(c.secs), c.log);
    EXPECT_EQ(format_iso8601(c.secs), c.iso);
    EXPECT_EQ(format_autoindex(c.secs), c.listing);
    Buffer buf;
    EXPECT_EQ(format(c.secs, buf), c.http);
  }
}

TEST(HttpDate, FormatsTheWholeRangeWithinTheBuffer) {
  // The extremes of the 64-bit range have 12-digit years; nothing overflows or wraps.
  for (const std::int64_t secs : {I64_MIN, I64_MAX}) {
    SCOPED_TRACE(secs);
    Buffer buf;
    EXPECT_LE(format(secs, buf).size(), MAX_TEXT_BYTES);
    EXPECT_LE(format_log(secs, buf).size(), MAX_TEXT_BYTES);
    EXPECT_LE(format_iso8601(secs, buf).size(), MAX_TEXT_BYTES);
    EXPECT_LE(format_autoindex(secs, buf).size(), MAX_TEXT_BYTES);
  }
  EXPECT_EQ(parse(format(I64_MAX)), I64_MAX);
  EXPECT_EQ(format(I64_MAX), "Sun, 04 Dec 292277026596 15:30:07 GMT");
  EXPECT_EQ(format(I64_MIN), "Sun, 27 Jan -292277022657 08:29:52 GMT");
}

TEST(HttpDate, CivilConversionsAgreeAcrossEras) {
  EXPECT_EQ(civil_from_days(0), (CivilDate{1970, 1, 1}));
  EXPECT_EQ(civil_from_days(-1), (CivilDate{1969, 12, 31}));
  EXPECT_EQ(civil_from_days(11016), (CivilDate{2000, 2, 29}));
  EXPECT_EQ(civil_from_days(-719468), (CivilDate{0, 3, 1}));
  // Round trips over leap-year rules of every kind (1900 no, 2000 yes, 2100 no) and
  // negative years.
  for (std::int64_t days = -800000; days <= 800000; days += 97) {
    const CivilDate d = civil_from_days(days);
    ASSERT_EQ(days_from_civil(d.year, d.month, d.day), days) << days;
  }
  // The day is not checked against the month: 31 February is 3 March in 2023.
  EXPECT_EQ(days_from_civil(2023, 2, 31), days_from_civil(2023, 3, 3));
  EXPECT_EQ(days_from_civil(2023, 13, 1), std::nullopt);
  EXPECT_EQ(days_from_civil(I64_MAX, 12, 31), std::nullopt);
  EXPECT_EQ(days_from_civil(I64_MIN, 1, 1), std::nullopt);
  // Every day number has a date, even where the era shift would overflow 64 bits.
  EXPECT_EQ(days_from_civil(civil_from_days(I64_MAX).year, civil_from_days(I64_MAX).month,
                            civil_from_days(I64_MAX).day),
            I64_MAX);
}

TEST(HttpDate, ParsesTheThreeForms) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> secs;
  };
  const std::string eighteen_nines = "999999999999999999";
  const std::string year_imf = "Sun, 06 Nov " + eighteen_nines + " 08:49:37 GMT";
  const std::string year_rfc850 = "Sunday, 06-Nov-" + eighteen_nines + " 08:49:37 GMT";
  const std::string year_asctime = "Sun Nov  6 08:49:37 " + eighteen_nines;
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      // White space around the text and between tokens, Unicode white space included.
      {"  Sun, 06 Nov 1994 08:49:37 GMT\r\n", 784111777},
      {"\xC2\xA0Sun,\t06  Nov 1994 08:49:37 GMT\xE3\x80\x80", std::nullopt},
      {"Sun,  \xE2\x80\x83"
       "06 Nov 1994 08:49:37 GMT",
       784111777},
      // The weekday is never checked; trailing text is never read.
      {"Xyz, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sun, 06 Nov 1994 08:49:37 PST", 784111777},
      {"Sun Nov  6 08:49:37 1994 trailing words", 784111777},
      // Without a leading word, "Nov" comes first and the asctime form fails on "GMT".
      {"06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun,06-Nov-94", std::nullopt},  // no space at all
      {"Sun,", std::nullopt},
      {"Sun, ", std::nullopt},
      {"", std::nullopt},
      // Months are case-sensitive.
      {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"Sunday, 06-NOV-94 08:49:37 GMT", std::nullopt},
      // Day and time ranges; the day is not checked against the month.
      {"Sun, 31 Feb 2023 00:00:00 GMT", 1677801600},
      {"Sun, 32 Jan 2023 00:00:00 GMT", std::nullopt},
      {"Sun, 00 Jan 2023 00:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 23:59:60 GMT", 784166400},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 23:60:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 23:59:61 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37:99 GMT", 784111777},  // a fourth part is ignored
      {"Sun, 06 Nov 1994 -1:00:00 GMT", 784080000 - 3600},
      {"Sun, +06 Nov +1994 08:49:+37 GMT", 784111777},
      {"Sun, 06 Nov 1994 08:49:3x GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08::37 GMT", std::nullopt},
      {"Sun, 6x Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994", std::nullopt},
      // RFC 850 years: below 70 in the 2000s, any other value plus 1900.
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
      {"Friday, 01-Jan-05 00:00:00 GMT", 1104537600},
      {"Sunday, 06-Nov-1994 08:49:37 GMT", 60742342177},  // the year 3894
      {"Sunday, 06-Nov-94-extra 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov 08:49:37 GMT", std::nullopt},
      {"Sunday, 06-Nox-94 08:49:37 GMT", std::nullopt},
      {"Sunday, 06-Nov-94", std::nullopt},
      // Absurd values yield nothing instead of overflowing.
      {year_imf, std::nullopt},
      {year_rfc850, std::nullopt},
      {year_asctime, std::nullopt},
      {"Sun, 06 Nov 1994 -9223372036854775808:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 99999999999999999999 08:49:37 GMT", std::nullopt},
      {"Sunday, 06-Nov-9223372036854775807 08:49:37 GMT", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse(c.text), c.secs);
  }
}

TEST(HttpDate, AssemblesTimesOfDay) {
  EXPECT_EQ(assemble(1994, 11, 6, "08:49:37"), 784111777);
  EXPECT_EQ(assemble(1970, 1, 1, "-00:-01:00"), -60);
  EXPECT_EQ(assemble(1970, 0, 1, "00:00:00"), std::nullopt);
  EXPECT_EQ(assemble(1970, 13, 1, "00:00:00"), std::nullopt);
  EXPECT_EQ(assemble(1970, 1, 1, "00:00"), std::nullopt);
  EXPECT_EQ(assemble(1970, 1, 1, ""), std::nullopt);
  // Each product and sum is checked, not only the date.
  EXPECT_EQ(assemble(1970, 1, 1, "-9223372036854775807:00:00"), std::nullopt);
  EXPECT_EQ(assemble(1970, 1, 1, "00:00:-9223372036854775808"), I64_MIN);
  EXPECT_EQ(assemble(1969, 12, 31, "00:00:-9223372036854775808"), std::nullopt);
  EXPECT_EQ(assemble(292277026596, 12, 4, "15:30:07"), I64_MAX);
  EXPECT_EQ(assemble(292277026596, 12, 4, "15:30:08"), std::nullopt);
}

}  // namespace
}  // namespace kiv::common::http_date
