/*
 * Checks the text helpers one by one: quoting for display and for JSON, URI scheme names, decimal
 * numbers, ASCII lower case, and UTF-8 in both directions. Tables hold the inputs and exact
 * expected bytes, and each parameterized suite runs one row per test. The two quoting functions
 * differ on malformed UTF-8: quoteText spells out each bad byte as an escape, while quoteJson puts
 * U+FFFD in its place.
 */
#include "lib/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesnaro {
namespace {

struct QuoteCase {
  const char* name;
  // A view with its own length, so a row can hold a NUL byte; it points into a string literal,
  // which outlives the tests.
  std::string_view text;
  const char* quoted;
};

const QuoteCase kQuoteCases[] = {
    {"empty", "", "\"\""},
    {"plain", "ok go", "\"ok go\""},
    {"named_escapes", "\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
    {"quote_and_backslash", "\"\\", "\"\\\"\\\\\""},
    {"control_bytes", std::string_view("\x00\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
    {"utf8_kept", "h\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x8e\xae",
     "\"h\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x8e\xae\""},
    {"c1_control", "\xc2\x85", "\"\\u0085\""},
    {"line_separator", "\xe2\x80\xa8", "\"\\u2028\""},
    {"invalid_lead", "\xff\xfe", "\"\\xff\\xfe\""},
    {"truncated_sequence", "\xe4\xb8", "\"\\xe4\\xb8\""},
    {"overlong_slash", "\xc0\xaf", "\"\\xc0\\xaf\""},
    {"surrogate", "\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
};

class Quote : public testing::TestWithParam<QuoteCase> {};

TEST_P(Quote, EscapesWhatCannotBePrinted) {
  EXPECT_EQ(quoteText(GetParam().text), GetParam().quoted);
}

INSTANTIATE_TEST_SUITE_P(Texts, Quote, testing::ValuesIn(kQuoteCases),
                         [](const auto& i) { return std::string(i.param.name); });

struct EscapeCase {
  const char* name;
  std::string text;
  const char* json;
};
void PrintTo(const EscapeCase& row, std::ostream* out) { *out << row.name; }

const EscapeCase kEscapes[] = {
    {"plain", "assets/a.png", "\"assets/a.png\""},
    {"quote_and_backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
    {"short_escapes", "\n\r\t", "\"\\n\\r\\t\""},
    {"other_controls", std::string("\x01\x1f\b\f", 4), "\"\\u0001\\u001f\\u0008\\u000c\""},
    {"nul", std::string("a\0b", 3), "\"a\\u0000b\""},
    {"delete_and_slash_stay", "\x7f/", "\"\x7f/\""},
    {"utf8_stays", "\xE5\x81\x9C\xF0\x9F\x98\x80", "\"\xE5\x81\x9C\xF0\x9F\x98\x80\""},
    {"stray_byte_replaced", "a\xFFz", "\"a\xEF\xBF\xBDz\""},
    {"truncated_sequence_replaced", "a\xE5\x81", "\"a\xEF\xBF\xBD\xEF\xBF\xBD\""},
    {"overlong_replaced", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
    {"surrogate_replaced", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
};

class JsonQuote : public ::testing::TestWithParam<EscapeCase> {};
TEST_P(JsonQuote, EscapeAsRfc8259Asks) { EXPECT_EQ(quoteJson(GetParam().text), GetParam().json); }
INSTANTIATE_TEST_SUITE_P(All, JsonQuote, ::testing::ValuesIn(kEscapes),
                         [](const auto& i) { return std::string(i.param.name); });

struct SchemeCase {
  const char* name;
  const char* text;
  bool isScheme;
};

// A letter must come first; after it, letters, digits, '+', '-' and '.' are allowed.
const SchemeCase kSchemes[] = {
    {"letters", "https", true},
    {"upper_case", "HTTP", true},
    {"digits_plus_hyphen_dot", "a1+b-c.d", true},
    {"empty", "", false},
    {"digit_first", "1http", false},
    {"plus_first", "+a", false},
    {"underscore", "a_b", false},
    {"slash", "a/b", false},
    {"non_ascii", "h\xc3\xa9", false},
};

class UriScheme : public testing::TestWithParam<SchemeCase> {};
TEST_P(UriScheme, Rfc3986Grammar) { EXPECT_EQ(isUriScheme(GetParam().text), GetParam().isScheme); }
INSTANTIATE_TEST_SUITE_P(All, UriScheme, testing::ValuesIn(kSchemes),
                         [](const auto& i) { return std::string(i.param.name); });

struct DecimalCase {
  const char* name;
  const char* text;
  // Empty when the text must be refused.
  std::optional<std::uint64_t> value;
};

// Any 19 digits fit in 64 bits, so overflow starts with the twentieth. '/' and ':' are the
// neighbours of '0' and '9' in ASCII: read as a digit worth 10, the colon in nineteenWithColon
// would give 10^19, which fits, so only a digit check can refuse it. The byte B1 is '1' with its
// high bit set. Leading zeros make a text longer than the maximum's twenty digits without any
// overflow.
const DecimalCase kDecimals[] = {
    {"zero", "0", 0},
    {"plain", "1234", 1234},
    {"nineteenDigits", "9999999999999999999", 9999999999999999999u},
    {"nineteenWithColon", "999999999999999999:", std::nullopt},
    {"slash", "12/4", std::nullopt},
    {"highByte", "1\xb1", std::nullopt},
    {"max", "18446744073709551615", UINT64_MAX},
    {"twentyWithColon", "1844674407370955161:", std::nullopt},
    {"overflow", "18446744073709551616", std::nullopt},
    {"overflowByTen", "99999999999999999999", std::nullopt},
    {"leadingZeros", "000000000000000000000042", 42},
    {"empty", "", std::nullopt},
    {"sign", "+1", std::nullopt},
    {"space", "1 ", std::nullopt},
    {"list", "1,1", std::nullopt},
};

class Decimal : public ::testing::TestWithParam<DecimalCase> {};

TEST_P(Decimal, DigitsOnlyAndNoOverflow) {
  EXPECT_EQ(parseDecimal(GetParam().text), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(All, Decimal, ::testing::ValuesIn(kDecimals),
                         [](const auto& info) { return std::string(info.param.name); });

// The letters' neighbours on both sides stay, and so do the bytes of a UTF-8 letter.
TEST(AsciiLower, LettersOnly) {
  // Treating '@' or '[' as a letter would add 0x20 and turn it into '`' or '{'. C3 89 is a capital
  // letter beyond ASCII and must not become C3 A9.
  EXPECT_EQ(asciiLower("@AZ[`az{ \xC3\x89\xC3\xA9"), "@az[`az{ \xC3\x89\xC3\xA9");
}

struct PointCase {
  const char* name;
  char32_t point;
  const char* bytes;  // what appendUtf8 gives
};

// One point for each encoded length, the last valid one, and two that cannot be encoded and become
// U+FFFD.
const PointCase kPoints[] = {
    {"ascii", U'a', "a"},
    {"two_bytes", 0xE9, "\xC3\xA9"},
    {"three_bytes", 0x505C, "\xE5\x81\x9C"},
    {"four_bytes", 0x1F600, "\xF0\x9F\x98\x80"},
    {"last", 0x10FFFF, "\xF4\x8F\xBF\xBF"},
    {"surrogate_replaced", 0xD800, "\xEF\xBF\xBD"},
    {"beyond_replaced", 0x110000, "\xEF\xBF\xBD"},
};

class Utf8Points : public testing::TestWithParam<PointCase> {};
TEST_P(Utf8Points, EncodeThenDecode) {
  // The leading '<' shows that appendUtf8 keeps what is there, and makes decodeUtf8 start at an
  // offset other than 0.
  std::string out = "<";
  appendUtf8(out, GetParam().point);
  EXPECT_EQ(out.substr(1), GetParam().bytes);
  if (GetParam().point < 0x80) return;  // ASCII is the caller's to take alone
  auto decoded = decodeUtf8(out, 1);
  ASSERT_TRUE(decoded);
  // The second member is the number of bytes used: 4 for U+1F600, where out holds 5.
  EXPECT_EQ(decoded->second, out.size() - 1);
  // A replaced point decodes to U+FFFD and not to the value put in, so only the others must come
  // back unchanged.
  if (out.substr(1) != "\xEF\xBF\xBD") {
    EXPECT_EQ(decoded->first, GetParam().point);
  }
}
INSTANTIATE_TEST_SUITE_P(All, Utf8Points, testing::ValuesIn(kPoints),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Utf8Decode, RefusesWhatIsNotShortestValidForm) {
  // In order: '/' spelled in two and in three bytes, the surrogate D800, 0x110000 just past the
  // last code point, a lead byte alone, a continuation byte alone, and a sequence cut short.
  for (const char* bad : {"\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC3",
                          "\x80", "\xE5\x81"}) {
    EXPECT_FALSE(decodeUtf8(bad, 0)) << testing::PrintToString(std::string(bad));
  }
}

}  // namespace
}  // namespace vesnaro
