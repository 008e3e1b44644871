#include "text.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <utility>

namespace vesnaro {

namespace {

// Controls and the invisible separators a reader could not see in a message.
bool isPrintable(char32_t point) {
  // ASCII is handled elsewhere, so this bound concerns the controls 0x80 to 0x9F.
  if (point < 0xA0) return false;
  return point != 0xAD && point != 0x2028 && point != 0x2029 && point != 0xFEFF;
}

// JSON (RFC 8259 section 7) names fewer escapes, writes the rest as \u00XX and leaves DEL as it is.
void appendAsciiQuoted(std::string& out, char c, bool isJson) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      break;
  }
  constexpr std::string_view kNamed = "\a\b\f\v";
  if (!isJson && kNamed.find(c) != std::string_view::npos) {
    out += '\\';
    out += "abfv"[kNamed.find(c)];
  } else if ((c >= 0x20 && c < 0x7F) || (isJson && c == 0x7F)) {
    out += c;
  } else if (isJson) {
    out += fmt::format("\\u{:04x}", static_cast<std::uint8_t>(c));
  } else {
    out += fmt::format("\\x{:02x}", static_cast<std::uint8_t>(c));
  }
}

// The walk both quotings share. A message shows a byte that is not UTF-8 and an invisible
// character as escapes; JSON, whose strings are Unicode text, replaces the byte by U+FFFD and
// keeps every character.
std::string quoted(std::string_view text, bool isJson) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<std::uint8_t>(text[i]) < 0x80) {
      appendAsciiQuoted(out, text[i++], isJson);
      continue;
    }
    auto decoded = decodeUtf8(text, i);
    if (!decoded) {
      out += isJson ? std::string("\xEF\xBF\xBD")
                    : fmt::format("\\x{:02x}", static_cast<std::uint8_t>(text[i]));
      ++i;
      continue;
    }
    auto [point, length] = *decoded;
    if (isJson || isPrintable(point)) {
      out.append(text.substr(i, length));
    } else if (point < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(point));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<std::uint32_t>(point));
    }
    i += length;
  }
  out += '"';
  return out;
}

}  // namespace

std::string quoteText(std::string_view text) { return quoted(text, false); }

std::string quoteJson(std::string_view text) { return quoted(text, true); }

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = asciiLower(c);
  return out;
}

bool isUriScheme(std::string_view text) {
  auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (text.empty() || !isAlpha(text[0])) return false;
  for (char c : text) {
    bool isOther = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!isAlpha(c) && !isOther) return false;
  }
  return true;
}

// Returns -1 for anything but a hex digit, so test the result before shifting or adding it.
int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// at must be less than text.size(), as the lead byte is read unchecked. ASCII also yields nullopt,
// so callers deal with it first.
std::optional<std::pair<char32_t, std::size_t>> decodeUtf8(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  std::uint8_t lead = byte(at);
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  // Leads below 0xC2 are ASCII, continuation bytes or the start of an overlong form; those above
  // 0xF4 would pass 0x10FFFF. The length test keeps the loop inside text.
  if (lead < 0xC2 || lead > 0xF4 || at + length > text.size()) return std::nullopt;
  // The shift keeps just the lead's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. E2 82
  // AC starts as 0x2, then becomes 0x82 and finally 0x20AC.
  char32_t point = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
    point = (point << 6) | (byte(at + i) & 0x3F);
  }
  // Indexed by length, this is the smallest point that needs that many bytes. E0 80 80 decodes to
  // 0, below 0x800, and is refused as overlong.
  constexpr std::array<char32_t, 5> kShortest = {0, 0, 0x80, 0x800, 0x10000};
  if (point < kShortest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
    return std::nullopt;
  }
  return std::pair{point, length};
}

void appendUtf8(std::string& out, char32_t point) {
  // Surrogates and points past the Unicode limit have no valid encoding, so U+FFFD is written
  // instead.
  if (point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) point = 0xFFFD;
  auto put = [&](char32_t bits) { out += static_cast<char>(bits); };
  if (point < 0x80) {
    put(point);
  } else if (point < 0x800) {
    // U+00E9 gives 0xC3 here and 0xA9 from the next line.
    put(0xC0 | (point >> 6));
    put(0x80 | (point & 0x3F));
  } else if (point < 0x10000) {
    put(0xE0 | (point >> 12));
    put(0x80 | ((point >> 6) & 0x3F));
    put(0x80 | (point & 0x3F));
  } else {
    put(0xF0 | (point >> 18));
    put(0x80 | ((point >> 12) & 0x3F));
    put(0x80 | ((point >> 6) & 0x3F));
    put(0x80 | (point & 0x3F));
  }
}

std::optional<std::uint64_t> parseDecimal(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  // Nineteen digits always fit, so only a longer number pays for the overflow checks.
  if (digits.size() <= 19) {
    for (char c : digits) {
      auto digit = static_cast<std::uint64_t>(static_cast<unsigned char>(c)) - '0';
      if (digit > 9) return std::nullopt;
      value = value * 10 + digit;
    }
    return value;
  }
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Not a division per digit: every range and every length a response declares comes here.
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, digit, &value)) {
      return std::nullopt;
    }
  }
  return value;
}

}  // namespace vesnaro
