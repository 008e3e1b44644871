// JSON: every string value, at any depth; keys are left out. Text that is not JSON still only
// yields its strings.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "check/scan/scan.hpp"
#include "lib/text.hpp"

namespace vesnaro::check {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Callers must pass at no greater than text.size(), since the unsigned subtraction below would
// wrap otherwise. Exactly four digits are read, with no sign or blank allowed.
std::optional<char32_t> readHex4(std::string_view text, std::size_t at) {
  if (text.size() - at < 4) return std::nullopt;
  char32_t value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    int digit = hexDigitValue(text[i]);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<char32_t>(digit);
  }
  return value;
}

// \uXXXX at text[at] (the backslash), joined with a low surrogate that follows it.
char32_t readUnicodeEscape(std::string_view text, std::size_t& at) {
  std::optional<char32_t> high = readHex4(text, at + 2);
  // Only the backslash and the "u" are consumed here, so whatever follows them is read again as
  // ordinary text.
  if (!high) {
    at += 2;
    return 0xFFFD;
  }
  at += 6;
  // Six characters were just confirmed, so at is at most text.size(), which compare accepts. A
  // high surrogate without its partner is returned unjoined, and the next escape is left for the
  // caller.
  if (*high < 0xD800 || *high > 0xDBFF || text.compare(at, 2, "\\u") != 0) return *high;
  std::optional<char32_t> low = readHex4(text, at + 2);
  if (!low || *low < 0xDC00 || *low > 0xDFFF) return *high;
  at += 6;
  return 0x10000 + ((*high - 0xD800) << 10) + (*low - 0xDC00);
}

char simpleEscape(char c) {
  switch (c) {
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    // Covers the quote, backslash and slash, and keeps the character of an unknown escape.
    default:
      return c;
  }
}

bool isKey(std::string_view text, std::size_t after) {
  while (after < text.size() && isBlank(text[after])) ++after;
  return after < text.size() && text[after] == ':';
}

}  // namespace

JsonString readJsonString(std::string_view text, std::size_t at) {
  JsonString out;
  for (++at; at < text.size();) {
    char c = text[at];
    if (c == '"' || c == '\n') {
      out.isClosed = c == '"';
      out.end = at + 1;
      return out;
    }
    // A backslash that ends the text has nothing to escape and is kept as it is.
    if (c != '\\' || at + 1 == text.size()) {
      out.value += c;
      ++at;
    } else if (text[at + 1] == 'u') {
      appendUtf8(out.value, readUnicodeEscape(text, at));
    } else {
      out.value += simpleEscape(text[at + 1]);
      at += 2;
    }
  }
  out.end = text.size();
  return out;
}

References scanJson(std::string_view text) {
  References out;
  // Resuming at string.end keeps a closing quote from being taken for the next opening one.
  for (std::size_t at = text.find('"'); at != std::string_view::npos; at = text.find('"', at)) {
    JsonString string = readJsonString(text, at);
    if (string.isClosed && !isKey(text, string.end)) {
      ScannedReference reference = makeReference(at, std::move(string.value), Expect::kAnything);
      reference.kind = ReferenceKind::kJsonValue;
      reference.isFromDocument = true;
      out.push_back(std::move(reference));
    }
    at = string.end;
  }
  return out;
}

}  // namespace vesnaro::check
