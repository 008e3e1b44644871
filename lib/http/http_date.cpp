/*
 * Converts Unix seconds to HTTP-date text and back. Formatting splits the seconds into a day
 * number and a second of the day, turns the day number into a calendar date and writes both over a
 * fixed 29-character pattern; years outside 0 to 9999 go through fmt instead. Parsing tries the
 * three grammars in turn, each with a Cursor of its own from the start of the text. A mismatch
 * does not stop a walk, so the fields it fills mean nothing until toUnix has checked the cursor
 * and the ranges.
 */
#include "http_date.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <ctime>

namespace vesnaro::http {

namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::int64_t kSecondsPerDay = 86'400;

bool isLeapYear(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// month must be 1 to 12, since it indexes the table. The parsers keep to that even on a mismatch:
// oneOf then returns 0 and they add 1.
int daysInMonth(std::int64_t year, int month) {
  constexpr int kLengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kLengths[month - 1];
}

// Days since 1970-01-01 in the proleptic Gregorian calendar, counted in 400-year eras.
std::int64_t daysFromCivil(std::int64_t year, int month, int day) {
  // Years start in March here, so January and February belong to the year before and a leap day
  // comes last. 1970-01-01 becomes year 369 of era 4, day 306: 4 * 146097 + 135080 - 719468 = 0.
  year -= month <= 2 ? 1 : 0;
  std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  std::int64_t yearOfEra = year - era * 400;
  // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: 31 for April,
  // 61 for May.
  std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146'097 + dayOfEra - 719'468;
}

struct Civil {
  std::int64_t year;
  int month;
  int day;
};

Civil civilFromDays(std::int64_t days) {
  days += 719'468;
  // Subtracting 146096 first makes the division round down for negative days, so dayOfEra stays
  // within 0 to 146096.
  std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
  std::int64_t dayOfEra = days - era * 146'097;
  // Takes the leap days out so that dividing by 365 gives a year from 0 to 399. The last day of an
  // era gives (146096 - 100 + 4 - 1) / 365 = 399, not 400.
  std::int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36'524 - dayOfEra / 146'096) / 365;
  std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Undoes the month formula of daysFromCivil: day 306 gives 1532 / 153 = 10, which is January,
  // and 306 - 306 + 1 = 1 as its day.
  std::int64_t shifted = (5 * dayOfYear + 2) / 153;
  int day = static_cast<int>(dayOfYear - (153 * shifted + 2) / 5 + 1);
  int month = static_cast<int>(shifted < 10 ? shifted + 3 : shifted - 9);
  return {yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// Rounds down where / rounds toward zero. Second -1 has to be day -1 at second 86399, 1969-12-31
// 23:59:59, not day 0 with a negative time.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Reads the fixed grammar left to right; any mismatch sets failed and stays failed.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  void literal(std::string_view expected) {
    if (text_.substr(0, expected.size()) != expected) failed_ = true;
    advance(expected.size());
  }
  int digits(std::size_t count) {
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      // Past the end a '\0' stands in, which fails the digit test, so a short text needs no check
      // of its own.
      char c = i < text_.size() ? text_[i] : '\0';
      if (c < '0' || c > '9') failed_ = true;
      value = value * 10 + (c - '0');
    }
    advance(count);
    return value;
  }
  // asctime's day: two digits, or a space and one digit.
  int paddedDay() {
    if (!text_.empty() && text_.front() == ' ') {
      advance(1);
      return digits(1);
    }
    return digits(2);
  }
  template <std::size_t N>
  int oneOf(const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; i < N; ++i) {
      if (text_.starts_with(names[i])) {
        advance(names[i].size());
        return static_cast<int>(i);
      }
    }
    failed_ = true;
    return 0;
  }
  bool complete() const { return !failed_ && text_.empty(); }

 private:
  void advance(std::size_t count) {
    // remove_prefix beyond the end is undefined, so the step is cut to what is left; a read that
    // ran short has set failed_ by then.
    text_.remove_prefix(count < text_.size() ? count : text_.size());
  }

  std::string_view text_;
  bool failed_ = false;
};

struct Fields {
  std::int64_t year = 0;
  int month = 0;  // 1-12
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

void readTime(Cursor& in, Fields& f) {
  f.hour = in.digits(2);
  in.literal(":");
  f.minute = in.digits(2);
  in.literal(":");
  f.second = in.digits(2);
}

std::optional<std::int64_t> toUnix(const Cursor& in, const Fields& f) {
  // complete() comes first because the fields are junk without it. After it they cannot be
  // negative, so the time needs upper bounds alone. Second 60 is refused.
  if (!in.complete() || f.day < 1 || f.day > daysInMonth(f.year, f.month) || f.hour > 23 ||
      f.minute > 59 || f.second > 59) {
    return std::nullopt;
  }
  return daysFromCivil(f.year, f.month, f.day) * kSecondsPerDay + f.hour * 3600 + f.minute * 60 +
         f.second;
}

// IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
std::optional<std::int64_t> parseFixdate(std::string_view text) {
  Cursor in(text);
  Fields f;
  // The index is dropped: the name must be one of the seven but is not compared with the date.
  in.oneOf(kDays);
  in.literal(", ");
  f.day = in.digits(2);
  in.literal(" ");
  f.month = in.oneOf(kMonths) + 1;
  in.literal(" ");
  f.year = in.digits(4);
  in.literal(" ");
  readTime(in, f);
  in.literal(" GMT");
  return toUnix(in, f);
}

// RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT".
std::optional<std::int64_t> parseRfc850(std::string_view text, int currentYear) {
  Cursor in(text);
  Fields f;
  in.oneOf(kLongDays);
  in.literal(", ");
  f.day = in.digits(2);
  in.literal("-");
  f.month = in.oneOf(kMonths) + 1;
  in.literal("-");
  int shortYear = in.digits(2);
  in.literal(" ");
  readTime(in, f);
  in.literal(" GMT");
  // RFC 9110 section 5.6.7: a year more than 50 years ahead belongs to the century before.
  std::int64_t year = floorDiv(currentYear, 100) * 100 + shortYear;
  // In 2024, "94" starts as 2094, which is past 2074, and becomes 1994.
  if (year > currentYear + 50) year -= 100;
  // The other edge, near the end of a century: in 2080, "10" starts as 2010 and becomes 2110.
  if (year <= currentYear - 50) year += 100;
  f.year = year;
  return toUnix(in, f);
}

// asctime: "Sun Nov  6 08:49:37 1994".
std::optional<std::int64_t> parseAsctime(std::string_view text) {
  Cursor in(text);
  Fields f;
  in.oneOf(kDays);
  in.literal(" ");
  f.month = in.oneOf(kMonths) + 1;
  in.literal(" ");
  f.day = in.paddedDay();
  in.literal(" ");
  readTime(in, f);
  in.literal(" ");
  f.year = in.digits(4);
  return toUnix(in, f);
}

}  // namespace

bool formatHttpDate(std::int64_t unixSeconds, FixedHttpDate& out) {
  std::int64_t days = floorDiv(unixSeconds, kSecondsPerDay);
  std::int64_t secondOfDay = unixSeconds - days * kSecondsPerDay;
  Civil date = civilFromDays(days);
  if (date.year < 0 || date.year > 9999) return false;
  // The remainder of days + 4 by 7, rounded down so that it indexes kDays before 1970 too: day -5
  // gives 7 - 5 + 4 = 6, a Saturday.
  std::int64_t weekday = floorDiv(days + 4, 7) * -7 + days + 4;  // 1970-01-01 was a Thursday
  constexpr std::string_view kPattern = "Sun, 00 Jan 0000 00:00:00 GMT";
  std::copy(kPattern.begin(), kPattern.end(), out.begin());
  auto put = [&out](std::size_t at, std::string_view text) {
    std::copy(text.begin(), text.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
  };
  // Fills exactly two places, so value must be 0 to 99; the year is therefore written as two
  // halves.
  auto put2 = [&out](std::size_t at, std::int64_t value) {
    out[at] = static_cast<char>('0' + value / 10);
    out[at + 1] = static_cast<char>('0' + value % 10);
  };
  put(0, kDays[static_cast<std::size_t>(weekday)]);
  put2(5, date.day);
  put(8, kMonths[static_cast<std::size_t>(date.month - 1)]);
  put2(12, date.year / 100);
  put2(14, date.year % 100);
  put2(17, secondOfDay / 3600);
  put2(20, secondOfDay / 60 % 60);
  put2(23, secondOfDay % 60);
  return true;
}

std::string formatHttpDate(std::int64_t unixSeconds) {
  FixedHttpDate fixed;
  // Past year 9999 the text outgrows the fixed array, so it is built at whatever length it needs.
  if (formatHttpDate(unixSeconds, fixed)) return std::string(fixed.data(), fixed.size());
  std::int64_t days = floorDiv(unixSeconds, kSecondsPerDay);
  std::int64_t secondOfDay = unixSeconds - days * kSecondsPerDay;
  Civil date = civilFromDays(days);
  std::int64_t weekday = floorDiv(days + 4, 7) * -7 + days + 4;
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT",
                     kDays[static_cast<std::size_t>(weekday)], date.day, kMonths[date.month - 1],
                     date.year, secondOfDay / 3600, secondOfDay / 60 % 60, secondOfDay % 60);
}

std::string_view HttpDateMemo::format(std::int64_t unixSeconds) {
  // second_ starts at 0, which is a real date, so the empty text is what marks that nothing is
  // held yet.
  if (text_.empty() || unixSeconds != second_) {
    FixedHttpDate fixed;
    if (formatHttpDate(unixSeconds, fixed)) {
      text_.assign(fixed.data(), fixed.size());
    } else {
      text_ = formatHttpDate(unixSeconds);
    }
    second_ = unixSeconds;
  }
  return text_;
}

std::optional<std::int64_t> parseHttpDate(std::string_view text, int currentYear) {
  // The order does not change the result, since the text after the weekday fits one grammar at
  // most: "Sun" needs a comma here, a space in asctime, and "Sunday" fits neither.
  if (auto fixdate = parseFixdate(text)) return fixdate;
  if (auto rfc850 = parseRfc850(text, currentYear)) return rfc850;
  return parseAsctime(text);
}

std::optional<std::int64_t> parseHttpDate(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  // tm_year counts from 1900. The year matters to the RFC 850 form alone.
  return parseHttpDate(text, utc.tm_year + 1900);
}

}  // namespace vesnaro::http
