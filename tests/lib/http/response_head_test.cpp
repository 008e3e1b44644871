#include "lib/http/response_head.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <string_view>

#include "lib/http/http_date.hpp"

namespace vesnaro::http {
namespace {

TEST(HttpDate, CurrentDateIsNow) {
  // The clock is read before and after, since the second may change in between; the date must
  // match one of the two readings.
  std::time_t before = std::time(nullptr);
  std::string now(currentHttpDate());
  std::time_t after = std::time(nullptr);
  EXPECT_TRUE(now == formatHttpDate(before) || now == formatHttpDate(after)) << now;
}

struct StatusLineCase {
  const char* name;
  int minor;
  int code;
  const char* line;
};

// A code without a known reason falls back to "status code 599" and so still gets a text.
const StatusLineCase kStatusLines[] = {
    {"ok_11", 1, 200, "HTTP/1.1 200 OK\r\n"},
    {"ok_10", 0, 200, "HTTP/1.0 200 OK\r\n"},
    {"not_modified", 1, 304, "HTTP/1.1 304 Not Modified\r\n"},
    {"range", 1, 416, "HTTP/1.1 416 Requested Range Not Satisfiable\r\n"},
    {"unnamed", 1, 599, "HTTP/1.1 599 status code 599\r\n"},
};

class StatusLines : public ::testing::TestWithParam<StatusLineCase> {};

TEST_P(StatusLines, NameTheCode) {
  std::string out;
  appendStatusLine(out, GetParam().minor, GetParam().code);
  EXPECT_EQ(out, GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(All, StatusLines, ::testing::ValuesIn(kStatusLines),
                         [](const auto& info) { return std::string(info.param.name); });

// CR and LF each become one space, hence the two spaces after "one". A field whose name is empty
// or holds a space or line break is dropped whole.
TEST(Fields, LineBreaksInValuesCannotStartAField) {
  Headers fields;
  fields.add("X-A", "one\r\nSet-Cookie: evil");
  fields.add("Bad Name", "v");
  fields.add("Bad\r\nName", "v");
  fields.add("", "v");
  fields.add("X-B", "two");
  std::string out;
  appendFields(out, fields);
  EXPECT_EQ(out, "X-A: one  Set-Cookie: evil\r\nX-B: two\r\n");
}

// Values are checked eight bytes at a time: a line break at any place of any length, among bytes
// that sit next to CR and LF in value, must still be caught, and nothing else changed.
TEST(Fields, LineBreakIsFoundAtEveryPlace) {
  // 0x8d and 0x8a are CR and LF with the top bit set; 0x0c, 0x0e and 0x0b are their neighbours.
  const std::string filler = "a\x8d\x0c\x0e\x8a\x0b\xff\x01 b";
  // Up to 24 covers three full groups of eight and each shorter remainder.
  for (std::size_t length = 1; length <= 24; ++length) {
    std::string clean;
    for (std::size_t i = 0; i < length; ++i) clean += filler[i % filler.size()];
    for (std::size_t at = 0; at < length; ++at) {
      for (char lineBreak : {'\r', '\n'}) {
        std::string value = clean;
        value[at] = lineBreak;
        std::string expected = clean;
        expected[at] = ' ';
        std::string one;
        appendField(one, "X", value);
        ASSERT_EQ(one, "X: " + expected + "\r\n") << "length " << length << " at " << at;
        Headers fields;
        fields.add("X", value);
        std::string all;
        appendFields(all, fields);
        ASSERT_EQ(all, one) << "length " << length << " at " << at;
      }
    }
    std::string untouched;
    appendField(untouched, "X", clean);
    ASSERT_EQ(untouched, "X: " + clean + "\r\n") << "length " << length;
  }
}

// A name that is not a token could end the head early or start a field of its own: every byte
// value at every place of names of several lengths is told apart as the token grammar reads.
TEST(Fields, NamesAreSentOnlyWhenTheyAreTokens) {
  auto isTchar = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  };
  const std::string plain = "Content-Type-Options-9";
  for (std::size_t length : {1, 7, 8, 9, 13, 16, 22}) {
    for (std::size_t at = 0; at < length; ++at) {
      for (int byte = 0; byte < 256; ++byte) {
        std::string name = plain.substr(plain.size() - length);
        name[at] = static_cast<char>(byte);
        std::string out;
        appendField(out, name, "v");
        bool sent = !out.empty();
        ASSERT_EQ(sent, isTchar(static_cast<unsigned char>(byte)))
            << "length " << length << " at " << at << " byte " << byte;
        if (sent) {
          ASSERT_EQ(out, name + ": v\r\n");
        }
      }
    }
  }
}

}  // namespace
}  // namespace vesnaro::http
