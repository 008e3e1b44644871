/*
 * Checks the conversion between HTTP date text and seconds since 1970 in both directions. A table
 * feeds the parser the three accepted spellings and near misses, with the current year passed in
 * so that results do not depend on the clock. The formatter is compared with the C library, and
 * its text is parsed back to the same second. Last, one memo object runs through repeated and
 * changing seconds and must agree with the plain formatter.
 */
#include "lib/http/http_date.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace vesnaro::http {
namespace {

constexpr std::int64_t kRfcExample = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

struct DateCase {
  const char* name;
  const char* text;
  // Empty means refused. A reserved number such as -1 would not do, since that is a valid answer:
  // one second before 1970.
  std::optional<std::int64_t> want;
};
void PrintTo(const DateCase& row, std::ostream* out) { *out << row.text; }

// Two-digit years are read against 2025 here: 68 gives 2068, 43 years ahead, while 80 would be 55
// ahead as 2080 and so gives 1980. The asctime row for the 16th lies ten days after the 6th, hence
// 10 * 86400.
const DateCase kDateCases[] = {
    {"fixdate", "Sun, 06 Nov 1994 08:49:37 GMT", kRfcExample},
    {"rfc850", "Sunday, 06-Nov-94 08:49:37 GMT", kRfcExample},
    {"asctime_padded_day", "Sun Nov  6 08:49:37 1994", kRfcExample},
    {"asctime_two_digit_day", "Sun Nov 16 08:49:37 1994", kRfcExample + 10 * 86400},
    {"epoch", "Thu, 01 Jan 1970 00:00:00 GMT", 0},
    {"before_epoch", "Wed, 31 Dec 1969 23:59:59 GMT", -1},
    {"leap_day", "Thu, 29 Feb 2024 12:00:00 GMT", 1709208000},
    {"weekday_not_checked", "Mon, 06 Nov 1994 08:49:37 GMT", kRfcExample},
    {"rfc850_near_future_year", "Sunday, 01-Jan-68 00:00:00 GMT", 3092601600},  // 2068
    {"rfc850_far_future_year", "Tuesday, 01-Jan-80 00:00:00 GMT", 315532800},   // 1980
    {"no_leap_day_in_2023", "Wed, 29 Feb 2023 12:00:00 GMT", std::nullopt},
    {"day_31_in_30_day_month", "Sun, 31 Apr 2022 00:00:00 GMT", std::nullopt},
    {"day_zero", "Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
    {"hour_24", "Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
    {"minute_60", "Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
    {"second_60", "Sun, 06 Nov 1994 08:49:60 GMT", std::nullopt},
    {"one_digit_day", "Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
    {"lower_case_month", "Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
    {"lower_case_zone", "Sun, 06 Nov 1994 08:49:37 gmt", std::nullopt},
    {"other_zone", "Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
    {"numeric_zone", "Sun, 06 Nov 1994 08:49:37 +0000", std::nullopt},
    {"trailing_space", "Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
    {"leading_space", " Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
    {"truncated", "Sun, 06 Nov 1994 08:49", std::nullopt},
    {"long_day_in_fixdate", "Sunday, 06 Nov 1994 08:49:37 GMT", std::nullopt},
    {"short_day_in_rfc850", "Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},
    {"four_digit_year_in_rfc850", "Sunday, 06-Nov-1994 08:49:37 GMT", std::nullopt},
    {"asctime_unpadded_day", "Sun Nov 6 08:49:37 1994", std::nullopt},
    {"asctime_with_zone", "Sun Nov  6 08:49:37 1994 GMT", std::nullopt},
    {"empty", "", std::nullopt},
    {"entity_tag", "\"abc\"", std::nullopt},
};

class ParseHttpDate : public ::testing::TestWithParam<DateCase> {};
TEST_P(ParseHttpDate, AcceptsOnlyTheThreeForms) {
  EXPECT_EQ(parseHttpDate(GetParam().text, 2025), GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(All, ParseHttpDate, ::testing::ValuesIn(kDateCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ParseHttpDate, TwoDigitYearFollowsTheCurrentYear) {
  EXPECT_EQ(parseHttpDate("Friday, 01-Jan-99 00:00:00 GMT", 2025), 915148800);     // 1999
  EXPECT_EQ(parseHttpDate("Thursday, 01-Jan-99 00:00:00 GMT", 2060), 4070908800);  // 2099
  // The century can also move forward: from 2099, 2105 is 6 years ahead and 2005 is 94 behind.
  EXPECT_EQ(parseHttpDate("Thursday, 01-Jan-05 00:00:00 GMT", 2099), 4260211200);  // 2105
}

// The system's own formatter is the oracle, across eras, leap years and negative times.
TEST(FormatHttpDate, MatchesSystemFormatter) {
  // Covers edges of the calendar: 4107542399 is the last second of February 2100, which has no
  // 29th, and 253402300799 the last one with a four-digit year.
  const std::int64_t samples[] = {0,          -1,          kRfcExample,  951782400 /* 2000-02-29 */,
                                  4107542399, -2208988800, 253402300799, 1709251199,
                                  86399};
  for (std::int64_t seconds : samples) {
#ifdef _WIN32
    // Windows' C library converts no time before 1970 or after 3000: no reference there.
    if (seconds < 0 || seconds > 32503680000) continue;
#endif
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm utc{};
    ASSERT_NE(::gmtime_r(&t, &utc), nullptr);
    char expected[64];
    // Day and month names follow the C locale, which a program starts in; another locale could
    // spell them differently.
    std::strftime(expected, sizeof expected, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    std::string formatted = formatHttpDate(seconds);
    EXPECT_EQ(formatted, expected) << seconds;
    EXPECT_EQ(parseHttpDate(formatted, 2025), seconds) << formatted;
  }
}

// A memo must never hand back the date of another second, whichever order the seconds come in,
// years too large for the fixed form included.
TEST(HttpDateMemo, SpellsEverySecondAsTheFormatterDoes) {
  const std::int64_t seconds[] = {
      kRfcExample,  kRfcExample, kRfcExample + 1, kRfcExample, 0, 0, 253402300800 /* year 10000 */,
      253402300800, -1,          kRfcExample};
  // One object serves the whole run, since only a kept text can go stale: the example second
  // returns after its successor, and -1 follows the longer year-10000 date.
  HttpDateMemo memo;
  for (std::int64_t second : seconds) {
    EXPECT_EQ(memo.format(second), formatHttpDate(second)) << second;
  }
}

}  // namespace
}  // namespace vesnaro::http
