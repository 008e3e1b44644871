/*
 * Replaces the changing date in a raw response with a star and works out from the masked text how
 * long the original was.
 */
#include "tests/support/masked_date.hpp"

#include <regex>

namespace vesnaro::testing {

namespace {
constexpr std::size_t kDateLength = 29;
}  // namespace

std::string maskDate(const std::string& raw) {
  static const std::regex kDate(
      "Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} "
      "GMT\r\n");
  return std::regex_replace(raw, kDate, "Date: *\r\n");
}

std::size_t wireLength(const std::string& masked) {
  std::size_t stars = 0;
  for (std::size_t at = masked.find("Date: *"); at != std::string::npos;
       at = masked.find("Date: *", at + 1)) {
    ++stars;
  }
  // A star is one character in place of 29, so 100 masked bytes with one Date stand for 128.
  return masked.size() + stars * (kDateLength - 1);
}

}  // namespace vesnaro::testing
