// Text primitives the modules share: quoting a text for an error message or JSON, reading decimal
// digits, ASCII case and whitespace, and UTF-8 in both directions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vesnaro {

// A text in double quotes with backslash escapes for quotes, backslashes, control characters
// and bytes that are not UTF-8; printable characters stay as they are.
std::string quoteText(std::string_view text);

// A JSON string literal (RFC 8259 section 7): quotes, backslashes and control characters
// escaped, and every byte that is not UTF-8 replaced by U+FFFD.
std::string quoteJson(std::string_view text);

// Decimal digits only: no sign, no blank, no empty text, and nullopt past 2^64 - 1.
std::optional<std::uint64_t> parseDecimal(std::string_view digits);

// A to Z as a to z; every other byte, UTF-8 included, stays as it is.
inline char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string asciiLower(std::string_view text);

// Space, tab, line feed, form feed and carriage return: the blanks HTML, CSS and URLs skip.
inline bool isAsciiWhitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// RFC 3986 section 3.1: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), in either case.
bool isUriScheme(std::string_view text);

// The value of one hexadecimal digit in either case, or -1 for any other character.
int hexDigitValue(char c);

// The code point of the UTF-8 sequence at text[at] and its length, or nullopt for a byte that
// does not start a valid, shortest-form sequence (ASCII included: callers take those alone).
std::optional<std::pair<char32_t, std::size_t>> decodeUtf8(std::string_view text, std::size_t at);

// Appends point's UTF-8 form; a surrogate or a value above U+10FFFF appends U+FFFD instead.
void appendUtf8(std::string& out, char32_t point);

}  // namespace vesnaro
