// HTTP-date (RFC 9110 section 5.6.7): IMF-fixdate output, strict input in all three forms.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesnaro::http {

// "Sun, 06 Nov 1994 08:49:37 GMT" for seconds since the Unix epoch.
std::string formatHttpDate(std::int64_t unixSeconds);
// The same without allocating, for years 0 to 9999; false (out untouched) for any other.
using FixedHttpDate = std::array<char, 29>;
bool formatHttpDate(std::int64_t unixSeconds, FixedHttpDate& out);

// The last date formatted, kept for the next call with the same second: a server spells the
// current second and its files' modification times over and over.
class HttpDateMemo {
 public:
  // The date for unixSeconds, valid until the next call.
  std::string_view format(std::int64_t unixSeconds);

 private:
  std::int64_t second_ = 0;
  std::string text_;  // empty until the first call
};

// Seconds since the Unix epoch for an IMF-fixdate, an RFC 850 date or an asctime date, each
// exactly as its grammar reads (names case-sensitive, no extra spaces); nullopt otherwise.
// A two-digit year is placed in the century that puts it at most 50 years after currentYear.
std::optional<std::int64_t> parseHttpDate(std::string_view text, int currentYear);
// The same against this year (UTC).
std::optional<std::int64_t> parseHttpDate(std::string_view text);

}  // namespace vesnaro::http
