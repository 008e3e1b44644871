// Responses compared byte for byte despite their Date field, which changes every second.
#pragma once

#include <cstddef>
#include <string>

namespace vesnaro::testing {

// raw with each IMF-fixdate Date field written "Date: *"; a Date in any other form stays as it
// is, so it fails a comparison with a masked expectation.
std::string maskDate(const std::string& raw);
// How many bytes masked stands for on the wire.
std::size_t wireLength(const std::string& masked);

}  // namespace vesnaro::testing
