/*
 * Checks how a Range header and a file size become a list of start and length pairs, or one of two
 * errors. Each table row is parsed and flattened by describe into a short string, so ranges, the
 * whole-file answer and errors can be compared in one column. A separate test fixes how the two
 * errors relate to each other.
 */
#include "lib/serve/range.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesnaro::serve {
namespace {

// "start+length ..." for ranges, or the error text.
std::string describe(const Result<std::vector<ByteRange>>& parsed) {
  // The two error texts share a beginning, so rows must compare the complete message to tell them
  // apart.
  if (!parsed) return parsed.error().message();
  std::string text;
  for (const ByteRange& range : *parsed) {
    if (!text.empty()) text += ' ';
    text += std::to_string(range.start) + "+" + std::to_string(range.length);
  }
  // Success with an empty list means no range applies and the whole file is to be sent, which is
  // different from an error.
  return text.empty() ? "whole" : text;
}

struct RangeCase {
  const char* name;
  const char* header;
  std::int64_t size;
  const char* want;
};
void PrintTo(const RangeCase& row, std::ostream* out) { *out << row.header << " /" << row.size; }

// Ends are inclusive, so 0-1023 has length 1024. The lengths are summed: 0-2499 and 2499-4999 give
// 2500 + 2501 = 5001, more than 5000, so the whole file is sent, while an exact 5000 keeps both
// ranges. An element past the end is dropped, and it is an error only if none remains. Bad syntax
// outranks both outcomes: "0-,0-,x-" is invalid although its sum is already too long, and 6000-5
// is invalid rather than past the end.
const RangeCase kRangeCases[] = {
    {"first_kilobyte", "bytes=0-1023", 5000, "0+1024"},
    {"open_ended", "bytes=4000-", 5000, "4000+1000"},
    {"suffix", "bytes=-500", 5000, "4500+500"},
    {"suffix_longer_than_file", "bytes=-9000", 5000, "0+5000"},
    {"end_clipped", "bytes=4990-6000", 5000, "4990+10"},
    {"single_byte", "bytes=0-0", 1, "0+1"},
    {"last_byte", "bytes=4999-4999", 5000, "4999+1"},
    {"two_parts_in_order", "bytes=2-2,0-0", 5000, "2+1 0+1"},
    {"overlapping_not_merged", "bytes=0-9,5-14", 5000, "0+10 5+10"},
    {"spaces_and_empty_elements", "bytes= 0-1 ,\t, 3-4\r\n,", 5000, "0+2 3+2"},
    {"dropped_element_among_others", "bytes=0-1,6000-7000", 5000, "0+2"},
    {"no_elements", "bytes=", 5000, "whole"},
    {"only_empty_elements", "bytes= , ,", 5000, "whole"},
    {"sum_longer_than_file", "bytes=0-,0-", 5000, "whole"},
    {"sum_one_past_file", "bytes=0-2499,2499-4999", 5000, "whole"},
    {"sum_exactly_file", "bytes=0-2499,2500-4999", 5000, "0+2500 2500+2500"},
    {"huge_end", "bytes=0-99999999999999999", 10, "0+10"},
    {"at_end", "bytes=5000-", 5000, "invalid range: failed to overlap"},
    {"past_end_closed", "bytes=5000-5001,7000-", 5000, "invalid range: failed to overlap"},
    {"zero_suffix", "bytes=-0", 5000, "invalid range: failed to overlap"},
    {"empty_file_start", "bytes=0-", 0, "whole"},
    {"empty_file_closed", "bytes=0-10", 0, "whole"},
    {"empty_file_suffix", "bytes=-5", 0, "whole"},
    {"other_unit", "items=0-1", 5000, "invalid range"},
    {"unit_case_differs", "Bytes=0-1", 5000, "invalid range"},
    {"space_before_equals", "bytes =0-1", 5000, "invalid range"},
    {"not_a_number", "bytes=abc", 5000, "invalid range"},
    {"no_dash", "bytes=10", 5000, "invalid range"},
    {"lone_dash", "bytes=-", 5000, "invalid range"},
    {"reversed", "bytes=9-5", 5000, "invalid range"},
    {"reversed_past_end", "bytes=6000-5", 5000, "invalid range"},
    {"negative_end", "bytes=5--1", 5000, "invalid range"},
    {"plus_sign", "bytes=+1-2", 5000, "invalid range"},
    {"space_inside", "bytes=0 -1", 5000, "invalid range"},
    {"overflowing_start", "bytes=99999999999999999999-", 5000, "invalid range"},
    {"invalid_after_valid", "bytes=0-1,x", 5000, "invalid range"},
    {"invalid_after_too_long", "bytes=0-,0-,x-", 5000, "invalid range"},
};

class ParseRange : public ::testing::TestWithParam<RangeCase> {};
TEST_P(ParseRange, GivesRangesOrError) {
  EXPECT_EQ(describe(parseRange(GetParam().header, GetParam().size)), GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(All, ParseRange, ::testing::ValuesIn(kRangeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The relation runs one way: a check for invalidRange also catches the no-overlap error, so code
// that treats the two differently must test for rangeNotOverlapping first.
TEST(RangeErrors, NoOverlapIsAKindOfInvalidRange) {
  EXPECT_TRUE(rangeNotOverlapping().is(invalidRange()));
  EXPECT_FALSE(invalidRange().is(rangeNotOverlapping()));
  Result<std::vector<ByteRange>> parsed = parseRange("bytes=9-", 3);
  ASSERT_FALSE(parsed.ok());
  EXPECT_TRUE(parsed.error().is(rangeNotOverlapping()));
}

}  // namespace
}  // namespace vesnaro::serve
