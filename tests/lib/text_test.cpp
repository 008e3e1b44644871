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

struct DecimalCase {
  const char* name;
  const char* text;
  std::optional<std::uint64_t> value;
};

const DecimalCase kDecimals[] = {
    {"zero", "0", 0},
    {"plain", "1234", 1234},
    {"max", "18446744073709551615", UINT64_MAX},
    {"overflow", "18446744073709551616", std::nullopt},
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

}  // namespace
}  // namespace vesnaro
