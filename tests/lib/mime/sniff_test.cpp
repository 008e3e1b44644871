/*
 * Feeds byte strings to the content sniffer and compares the type it names. The cases show the
 * rules: HTML tags match in any letter case after skipped white space and need a terminating byte,
 * binary signatures match at fixed places, and what is left is text unless it holds a byte that
 * text doesn't use. Each table row becomes one test, and rows that narrowly miss a match pin down
 * where a rule stops.
 */
#include "lib/mime/sniff.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesnaro::mime {
namespace {

using namespace std::string_literals;

struct SniffCase {
  const char* name;
  // Many signatures contain zero bytes, which a C string would cut off; the s literals keep them
  // and their length.
  std::string data;
  std::string type;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SniffCase; without it, failures would print the raw bytes of the case.
void PrintTo(const SniffCase& c, std::ostream* os) { *os << c.name; }

// These stand before the table because it copies them, and such globals in one source file are
// initialized in order of definition.
const std::string kHtml = "text/html; charset=utf-8";
const std::string kText = "text/plain; charset=utf-8";
const std::string kBinary = "application/octet-stream";

// An ftyp box of size bytes: major brand, minor version, then compatible brands.
std::string ftyp(char size, const std::string& brands) {
  // The length is four bytes, highest first, so size fills the last one. A matching box here is
  // 0x18, or 24 bytes: 4 for the length, 4 for ftyp and 16 for brands, where the minor version
  // takes 4. With 0x10 the box ends after the minor version, and the mp42 behind it doesn't count.
  return "\x00\x00\x00"s + size + "ftyp" + brands;
}

// A hex escape swallows every hex digit after it, so the A of AIFF is written \x41 and ftypmp4
// stands in its own literal. The last rows place a byte around the 512-byte limit: after 508
// spaces the closing bracket of the p tag has index 510 and counts, after 510 spaces it has index
// 512 and doesn't. Likewise a zero byte at index 511 makes the data binary, and one at 512 goes
// unseen.
const SniffCase kSniffCases[] = {
    {"doctype", "<!DOCTYPE HTML>", kHtml},
    {"doctype_lower_case", "<!doctype html><html>", kHtml},
    {"html", "<HTML>", kHtml},
    {"html_lower_case", "<html lang=en>", kHtml},
    {"head", "<head>", kHtml},
    {"script", "<script src=a.js>", kHtml},
    {"iframe", "<iframe src=x>", kHtml},
    {"h1", "<h1>", kHtml},
    {"div", "<div class=a>", kHtml},
    {"font", "<font>", kHtml},
    {"table", "<table>", kHtml},
    {"a", "<a href=x>", kHtml},
    {"style", "<style>", kHtml},
    {"title", "<title>", kHtml},
    {"b", "<b>", kHtml},
    {"body", "<body>", kHtml},
    {"br", "<br>", kHtml},
    {"p", "<p>", kHtml},
    {"comment", "<!-- note -->", kHtml},
    {"leading_white_space", "\t\n\f\r <html>", kHtml},
    {"comment_needs_terminator", "<!--note-->", kText},
    {"tag_needs_terminator", "<HTMLX>", kText},
    {"tag_at_end", "<html", kText},
    {"other_heading", "<h2>", kText},
    {"vertical_tab_not_skipped", "\v<html>", kBinary},
    {"xml", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
    {"xml_after_white_space", "\n <?xml", "text/xml; charset=utf-8"},
    {"xml_case_sensitive", "<?XML", kText},
    {"pdf", "%PDF-1.7\n", "application/pdf"},
    {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
    {"utf16be_bom", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
    {"utf16le_bom", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
    {"utf8_bom_before_html", "\xEF\xBB\xBF<html>", kText},
    {"icon", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
    {"cursor", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
    {"bmp", "BM\x36\x00"s, "image/bmp"},
    {"gif87a", "GIF87a\x01\x00", "image/gif"},
    {"gif89a", "GIF89a\x01\x00", "image/gif"},
    {"gif_other_version", "GIF88a", kText},
    {"webp", "RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
    {"png", "\x89PNG\r\n\x1A\n\x00\x00\x00\rIHDR"s, "image/png"},
    {"jpeg", "\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
    {"aiff", "FORM\x00\x00\x10\x00\x41IFFCOMM"s, "audio/aiff"},
    {"mp3_with_id3", "ID3\x04\x00"s, "audio/mpeg"},
    {"ogg", "OggS\x00\x02"s, "application/ogg"},
    {"ogg_needs_zero", "OggS\x01\x02"s, kBinary},
    {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
    {"midi_header_length_differs", "MThd\x00\x00\x00\x07"s, kBinary},
    {"avi", "RIFF\x10\x00\x00\x00\x41VI LIST"s, "video/avi"},
    {"wave", "RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
    {"riff_other", "RIFF\x10\x00\x00\x00XYZW"s, kBinary},
    {"mp4_major_brand", ftyp(0x18, "mp42\x00\x00\x00\x00isommp42"s), "video/mp4"},
    {"mp4_compatible_brand", ftyp(0x18, "isom\x00\x00\x02\x00iso2mp41"s), "video/mp4"},
    {"mp4_size_not_multiple_of_4", ftyp(0x17, "mp42\x00\x00\x00\x00isommp4"s), kBinary},
    {"mp4_box_longer_than_data", ftyp(0x20, "mp42\x00\x00\x00\x00isommp42"s), kBinary},
    {"mp4_brand_outside_box", ftyp(0x10, "isom\x00\x00\x00\x00mp42"s), kBinary},
    {"mp4_too_short",
     "\x00\x00\x00\x0C"
     "ftypmp4"s,
     kBinary},
    {"webm", "\x1A\x45\xDF\xA3\x01\x00"s, "video/webm"},
    {"eot", std::string(34, '\x01') + "LP", "application/vnd.ms-fontobject"},
    {"eot_needs_both_bytes", std::string(34, '\x01') + "L", kBinary},
    {"ttf", "\x00\x01\x00\x00\x00\x0E"s, "font/ttf"},
    {"otf", "OTTO\x00\x0B"s, "font/otf"},
    {"collection", "ttcf\x00\x01"s, "font/collection"},
    {"woff", "wOFF\x00\x01"s, "font/woff"},
    {"woff2", "wOF2\x00\x01"s, "font/woff2"},
    {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
    {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
    {"rar4", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
    {"rar5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
    {"wasm", "\x00\x61sm\x01\x00\x00\x00"s, "application/wasm"},
    {"empty", "", kText},
    {"plain_text", "hello, world\n", kText},
    {"escape_and_form_feed_are_text", "\x1B[0m\f\t\r\n", kText},
    {"utf8_text", "\xE4\xBD\xA0\xE5\xA5\xBD", kText},
    {"nul_byte", "ab\x00"s, kBinary},
    {"vertical_tab", "ab\v", kBinary},
    {"unit_separator", "ab\x1F", kBinary},
    {"html_ends_at_limit", std::string(508, ' ') + "<p>", kHtml},
    {"html_terminator_past_limit", std::string(510, ' ') + "<p>", kText},
    {"binary_byte_at_limit", std::string(511, 'a') + "\x00"s, kBinary},
    {"binary_byte_past_limit", std::string(512, 'a') + "\x00"s, kText},
};

class Sniff : public ::testing::TestWithParam<SniffCase> {};

TEST_P(Sniff, ClassifiesFirstBytes) {
  EXPECT_EQ(sniffContentType(GetParam().data), GetParam().type);
}

INSTANTIATE_TEST_SUITE_P(All, Sniff, ::testing::ValuesIn(kSniffCases),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vesnaro::mime
