// Byte-range requests (RFC 9110 section 14.2): which parts of a file a "Range" field asks for.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "../error.hpp"

namespace vesnaro::serve {

struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;  // > 0; start + length <= the file's size

  std::int64_t last() const { return start + length - 1; }
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// "invalid range": not "bytes=", an element without "-", a malformed or reversed element.
const Error& invalidRange();
// "invalid range: failed to overlap": every element starts at or past the end.
const Error& rangeNotOverlapping();

// The ranges to send, in request order, neither sorted nor merged. An empty list means the
// whole file: no elements, nothing overlapping an empty file, or lengths that add up to more
// than the file (a reply larger than the file is not worth sending in parts).
Result<std::vector<ByteRange>> parseRange(std::string_view header, std::int64_t size);

}  // namespace vesnaro::serve
