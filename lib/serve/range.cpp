/*
 * Turns a Range field into offsets and lengths that lie within the file. parseRange splits the
 * list at commas and has parseElement resolve each element against the size. A zero length travels
 * back as the mark of an element that selects nothing, which parseRange drops. One malformed
 * element fails the whole field, even after good ones.
 */
#include "range.hpp"

#include <limits>
#include <optional>

#include "../text.hpp"

namespace vesnaro::serve {

namespace {

std::string_view trimElement(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// A byte position: decimal digits that fit a file offset.
std::optional<std::int64_t> parseOffset(std::string_view text) {
  std::optional<std::uint64_t> value = parseDecimal(text);
  if (!value || *value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(*value);
}

// One element as a range; a zero-length range means it does not overlap the file.
Result<ByteRange> parseElement(std::string_view element, std::int64_t size) {
  std::size_t dash = element.find('-');
  if (dash == std::string_view::npos) return invalidRange();
  std::string_view first = element.substr(0, dash);
  std::string_view last = element.substr(dash + 1);
  if (first.empty()) {
    // A suffix of zero bytes selects nothing, so it cannot be satisfied (RFC 9110 14.1.1).
    std::optional<std::int64_t> suffix = parseOffset(last);
    if (!suffix) return invalidRange();
    // A suffix longer than the file means all of it: "-500" gives start 500, length 500 for 1000
    // bytes, but start 0, length 200 for 200 bytes.
    std::int64_t length = *suffix < size ? *suffix : size;
    return ByteRange{size - length, length};
  }
  std::optional<std::int64_t> start = parseOffset(first);
  if (!start) return invalidRange();
  // Positions are inclusive, so an open "500-" on 1000 bytes ends at 999 and has length 500.
  std::int64_t end = size - 1;
  if (!last.empty()) {
    std::optional<std::int64_t> given = parseOffset(last);
    if (!given || *given < *start) return invalidRange();
    if (*given < end) end = *given;
  }
  // Tested after the last position is checked, so a reversed "900-100" is invalid even past the
  // end. It also catches an empty file, where end is -1.
  if (*start >= size) return ByteRange{*start, 0};
  return ByteRange{*start, end - *start + 1};
}

}  // namespace

const Error& invalidRange() {
  static const Error error = Error::make("invalid range");
  return error;
}

const Error& rangeNotOverlapping() {
  static const Error error = Error::withText("invalid range: failed to overlap", invalidRange());
  return error;
}

Result<std::vector<ByteRange>> parseRange(std::string_view header, std::int64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return invalidRange();
  std::string_view rest = header.substr(kUnit.size());
  std::vector<ByteRange> ranges;
  bool dropped = false;
  std::int64_t total = 0;
  bool tooLong = false;
  while (true) {
    std::size_t comma = rest.find(',');
    // Without a comma, substr takes all that remains. Empty elements, as in "0-1,,4-5", are
    // skipped.
    std::string_view element = trimElement(rest.substr(0, comma));
    if (!element.empty()) {
      Result<ByteRange> range = parseElement(element, size);
      if (!range) return range.error();
      if (range->length == 0) {
        dropped = true;
      } else {
        // total never exceeds size, so the subtraction cannot go negative, whereas adding the
        // lengths could overflow. For 100 bytes, "0-59,50-99" takes 60, then 50 is more than the
        // 40 left. The loop still runs on, so that a later malformed element is reported.
        tooLong = tooLong || range->length > size - total;
        if (!tooLong) total += range->length;
        ranges.push_back(*range);
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // An empty file skips this error and returns the empty list, as does a field with only empty
  // elements.
  if (ranges.empty() && dropped && size > 0) return rangeNotOverlapping();
  if (tooLong) ranges.clear();
  return ranges;
}

}  // namespace vesnaro::serve
