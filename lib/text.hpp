// Text primitives the modules share: quoting a text for an error message, and reading decimal
// digits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesnaro {

// A text in double quotes with backslash escapes for quotes, backslashes, control characters
// and bytes that are not UTF-8; printable characters stay as they are.
std::string quoteText(std::string_view text);

// Decimal digits only: no sign, no blank, no empty text, and nullopt past 2^64 - 1.
std::optional<std::uint64_t> parseDecimal(std::string_view digits);

}  // namespace vesnaro
