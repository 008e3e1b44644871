// Range fields and HTTP dates. A parsed Range never reaches outside [0, size), its lengths add
// up to no more than the size, every failure is one of the two range errors, and an empty
// element changes nothing. A formatted date parses back to its value, and a parsed date
// formats to a date that parses to the same value.
// Input: a mode byte, eight bytes of a number (a size or a time), then the text.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "fuzz/support.hpp"
#include "lib/http/http_date.hpp"
#include "lib/serve/range.hpp"

namespace {

using vesnaro::fuzz::fail;
using vesnaro::http::formatHttpDate;
using vesnaro::http::parseHttpDate;
using vesnaro::serve::ByteRange;
using vesnaro::serve::parseRange;

constexpr std::int64_t kFirstDate = -62135596800;  // 0001-01-01T00:00:00Z
constexpr std::int64_t kLastDate = 253402300799;   // 9999-12-31T23:59:59Z

std::string describe(const vesnaro::Result<std::vector<ByteRange>>& r) {
  if (!r) return "error: " + r.error().message();
  std::string text;
  for (const ByteRange& b : *r)
    text += std::to_string(b.start) + "+" + std::to_string(b.length) + " ";
  return text;
}

void checkRanges(std::string_view header, std::int64_t size) {
  auto ranges = parseRange(header, size);
  std::string context = std::string(header) + " size=" + std::to_string(size);
  if (!ranges) {
    const vesnaro::Error& e = ranges.error();
    bool known = e.is(vesnaro::serve::invalidRange()) && e.message() == "invalid range";
    bool overlap = e.is(vesnaro::serve::rangeNotOverlapping()) &&
                   e.message() == "invalid range: failed to overlap";
    if (!known && !overlap) fail("unexpected range error", e.message() + "\n" + context);
    if (overlap && size == 0) fail("an empty file refuses a range instead of ignoring it", context);
  } else {
    std::int64_t total = 0;
    for (const ByteRange& b : *ranges) {
      if (b.start < 0 || b.length <= 0 || b.start > size - b.length) {
        fail("range outside the file", context + "\n" + describe(ranges));
      }
      total += b.length;
      if (total > size) fail("ranges longer together than the file", context);
    }
  }
  if (header.starts_with("bytes=") &&
      describe(parseRange(std::string(header) + ", \t", size)) != describe(ranges)) {
    fail("an empty trailing element changes the result", context);
  }
}

void checkDates(std::int64_t seconds, std::string_view text, int year) {
  std::string formatted = formatHttpDate(seconds);
  auto back = parseHttpDate(formatted, year);
  if (!back || *back != seconds) fail("a formatted date does not parse back", formatted);
  auto parsed = parseHttpDate(text, year);
  if (!parsed) return;
  std::string again = formatHttpDate(*parsed);
  auto reparsed = parseHttpDate(again, year);
  if (!reparsed || *reparsed != *parsed) {
    fail("a parsed date does not survive formatting", std::string(text) + " -> " + again);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto mode = vesnaro::fuzz::takeNumber(data, size, 1);
  auto number = vesnaro::fuzz::takeNumber(data, size, 8);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (mode % 2 == 0) {
    // Small sizes most of the time, where the edges are; now and then any size at all.
    std::int64_t fileSize = mode % 4 == 0
                                ? std::int64_t(number % 20000)
                                : std::int64_t(number & std::numeric_limits<std::int64_t>::max());
    checkRanges(text, fileSize);
  } else {
    std::uint64_t span = std::uint64_t(kLastDate - kFirstDate) + 1;
    int year = 1900 + int((mode >> 1) % 200);
    checkDates(kFirstDate + std::int64_t(number % span), text, year);
  }
  return 0;
}
