/*
 * Feeds raw HTTP/1.x request bytes to RequestParser and compares the verdict, the filled request,
 * the body count and the refusal replies with tables of expected values. parsePieces runs one
 * parser over a list of deliveries and copies its final state into a Parsed; parseWhole is the
 * same run with a single delivery. Rows of the refusal, field and body tables run both in one
 * piece and byte by byte, because the outcome must not depend on where the input is cut.
 */
#include "lib/http/request_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesnaro::http {

// GoogleTest finds this through argument-dependent lookup, which does not search the unnamed
// namespace below, so it has to stay out here.
void PrintTo(Refusal refusal, std::ostream* out) {
  // Indexed by the enumerator's number, so the names must keep the order of Refusal, and a new
  // enumerator needs its name here or the lookup runs past the end.
  constexpr const char* kNames[] = {"none", "badRequest", "missingHost", "malformedHost",
                                    "headerTooLarge"};
  *out << kNames[static_cast<int>(refusal)];
}

namespace {

struct Parsed {
  Refusal refusal = Refusal::kNone;
  bool headDone = false;
  bool complete = false;
  std::uint64_t bodyBytes = 0;
  Request request;
};

// Drives the parser the way a connection does: bytes accumulate in a buffer, and whatever the
// parser consumed is dropped from its front. pieces splits the input into deliveries.
Parsed parsePieces(const std::vector<std::string>& pieces, std::size_t maxHeader = 1 << 20) {
  Parsed out;
  RequestParser parser(maxHeader);
  // parseHead and parseBody take only the buffer, so the request they fill has to be handed over
  // before the first piece.
  parser.start(out.request);
  std::string buffer;
  for (const std::string& piece : pieces) {
    buffer += piece;
    // The return value is the number of bytes consumed. Zero erases nothing, so an unfinished line
    // stays in front of the next piece.
    if (!parser.headDone()) buffer.erase(0, parser.parseHead(buffer));
    // Asks headDone again instead of using an else: the piece that ends the head may already carry
    // body bytes, as when "hello" follows the empty line in one delivery.
    if (parser.headDone()) buffer.erase(0, parser.parseBody(buffer));
    // After a refusal the later pieces are not offered, so the state copied below is the one at
    // the moment of refusal.
    if (parser.refusal() != Refusal::kNone) break;
  }
  out.refusal = parser.refusal();
  out.headDone = parser.headDone();
  out.complete = parser.complete();
  out.bodyBytes = parser.bodyBytesRead();
  return out;
}

// The default limit of 1 << 20 is 1048576 bytes, far above the length of the table rows, so only
// tests that pass their own limit can meet kHeaderTooLarge.
Parsed parseWhole(const std::string& raw, std::size_t maxHeader = 1 << 20) {
  return parsePieces({raw}, maxHeader);
}

// Flattens the fields in stored order, so one string comparison checks order, letter case and
// duplicates together: "B: 1" and "b: 2" give "B=1;b=2;".
std::string fieldsOf(const Request& request) {
  std::string out;
  for (const auto& [name, value] : request.headers.fields()) out += name + "=" + value + ";";
  return out;
}

// Keeps embedded NUL bytes, which a plain conversion would cut at.
template <std::size_t N>
std::string literal(const char (&text)[N]) {
  // N counts the terminating NUL as well, so "a\0b" has N = 4 and yields three bytes.
  return std::string(text, N - 1);
}

// A refusal of kNone marks a row whose head must be accepted.
struct RefusalCase {
  const char* name;
  std::string raw;
  Refusal refusal;
};

// Rows with two faults fix which one is reported: a second Host line gives kBadRequest even though
// the first value is malformed, and a bad escape wins over a missing Host. In empty_line_inside
// the head ends at the first empty line, so the Host after it does not count. The chunk rows have
// a valid head and are refused only while the body is read: 8000000000000000 in hex is 2^63, one
// more than a signed 64-bit integer holds, and seventeen hex digits of f exceed even 64 unsigned
// bits.
const RefusalCase kRefusalCases[] = {
    {"missing_host", "GET / HTTP/1.1\r\n\r\n", Refusal::kMissingHost},
    {"missing_host_post", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", Refusal::kMissingHost},
    {"host_with_space", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", Refusal::kMalformedHost},
    {"host_with_slash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", Refusal::kMalformedHost},
    {"host_with_at", "GET / HTTP/1.1\r\nHost: u@a\r\n\r\n", Refusal::kMalformedHost},
    {"host_non_ascii", "GET / HTTP/1.1\r\nHost: h\xc3\xa9\r\n\r\n", Refusal::kMalformedHost},
    {"two_host_lines", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", Refusal::kBadRequest},
    {"two_hosts_beat_bad_host", "GET / HTTP/1.1\r\nHost: a b\r\nHost: c\r\n\r\n",
     Refusal::kBadRequest},
    {"bad_escape_letters", "GET /a%zz HTTP/1.1\r\nHost: a\r\n\r\n", Refusal::kBadRequest},
    {"bad_escape_short", "GET /a%2 HTTP/1.1\r\nHost: a\r\n\r\n", Refusal::kBadRequest},
    {"bad_escape_bare", "GET /% HTTP/1.1\r\nHost: a\r\n\r\n", Refusal::kBadRequest},
    {"bad_escape_before_host_check", "GET /%g0 HTTP/1.1\r\n\r\n", Refusal::kBadRequest},
    {"relative_target", "GET foo HTTP/1.1\r\nHost: a\r\n\r\n", Refusal::kBadRequest},
    {"star_for_get_is_kept", "GET * HTTP/1.1\r\nHost: a\r\n\r\n", Refusal::kNone},
    {"empty_lines_before", "\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", Refusal::kNone},
    {"empty_line_before_bad_host", "\r\nGET / HTTP/1.1\r\nHost: a\xf7 b\r\n\r\n",
     Refusal::kMalformedHost},
    {"empty_line_inside", "GET / HTTP/1.1\r\n\r\n\r\nHost: a\r\n\r\n", Refusal::kMissingHost},
    {"double_space", "GET  / HTTP/1.1\r\nHost: a\r\n\r\n", Refusal::kBadRequest},
    {"trailing_word", "GET / HTTP/1.1 x\r\nHost: a\r\n\r\n", Refusal::kBadRequest},
    {"no_version", "GET /\r\nHost: a\r\n\r\n", Refusal::kBadRequest},
    {"version_2", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", Refusal::kBadRequest},
    {"version_1_2", "GET / HTTP/1.2\r\nHost: a\r\n\r\n", Refusal::kBadRequest},
    {"version_0_9", "GET / HTTP/0.9\r\nHost: a\r\n\r\n", Refusal::kBadRequest},
    {"version_two_digits", "GET / HTTP/1.10\r\nHost: a\r\n\r\n", Refusal::kBadRequest},
    {"version_lower_case", "GET / http/1.1\r\nHost: a\r\n\r\n", Refusal::kBadRequest},
    {"length_and_chunked",
     "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
     Refusal::kBadRequest},
    {"chunked_and_length",
     "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
     Refusal::kBadRequest},
    {"gzip_then_length",
     "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\n",
     Refusal::kBadRequest},
    {"lengths_differ",
     "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
     Refusal::kBadRequest},
    {"length_list_differs", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1, 2\r\n\r\n",
     Refusal::kBadRequest},
    {"length_negative", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n",
     Refusal::kBadRequest},
    {"length_plus", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: +1\r\n\r\n",
     Refusal::kBadRequest},
    {"length_word", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: abc\r\n\r\n",
     Refusal::kBadRequest},
    {"length_overflow",
     "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999999999999999\r\n\r\n",
     Refusal::kBadRequest},
    {"coding_not_chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
     Refusal::kBadRequest},
    {"coding_gzip_chunked",
     "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
     Refusal::kBadRequest},
    {"coding_chunked_twice",
     "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n",
     Refusal::kBadRequest},
    {"coding_two_lines",
     "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
     Refusal::kBadRequest},
    {"coding_in_http10", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
     Refusal::kBadRequest},
    {"obs_fold", "GET / HTTP/1.1\r\nHost: a\r\nX-A: one\r\n two\r\n\r\n", Refusal::kBadRequest},
    {"obs_fold_tab", "GET / HTTP/1.1\r\nHost: a\r\nX-A: one\r\n\ttwo\r\n\r\n",
     Refusal::kBadRequest},
    {"fold_after_request_line", "GET / HTTP/1.1\r\n Host: a\r\n\r\n", Refusal::kBadRequest},
    {"bare_lf", "GET / HTTP/1.1\nHost: a\n\n", Refusal::kBadRequest},
    {"bare_lf_in_fields", "GET / HTTP/1.1\r\nHost: a\nX: b\r\n\r\n", Refusal::kBadRequest},
    {"bare_cr_in_value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\rb\r\n\r\n", Refusal::kBadRequest},
    {"nul_in_value", literal("GET / HTTP/1.1\r\nHost: a\r\nX: a\0b\r\n\r\n"), Refusal::kBadRequest},
    {"control_in_value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\x01z\r\n\r\n", Refusal::kBadRequest},
    {"nul_in_name", literal("GET / HTTP/1.1\r\nHost: a\r\nX\0Y: b\r\n\r\n"), Refusal::kBadRequest},
    {"space_before_colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", Refusal::kBadRequest},
    {"empty_name", "GET / HTTP/1.1\r\nHost: a\r\n: b\r\n\r\n", Refusal::kBadRequest},
    {"chunk_size_17_digits",
     "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffff\r\n",
     Refusal::kBadRequest},
    {"chunk_size_beyond_int64",
     "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n8000000000000000\r\n",
     Refusal::kBadRequest},
    {"chunk_size_negative",
     "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\n",
     Refusal::kBadRequest},
    {"chunk_size_not_hex", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
     Refusal::kBadRequest},
    {"chunk_without_crlf",
     "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n0\r\n\r\n",
     Refusal::kBadRequest},
    {"method_with_slash", "GE/T / HTTP/1.1\r\nHost: a\r\n\r\n", Refusal::kBadRequest},
    {"control_in_target", "GET /a\x01 HTTP/1.1\r\nHost: a\r\n\r\n", Refusal::kBadRequest},
};

class ParserRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ParserRefusals, RefusesOrAcceptsAsExpected) {
  Parsed parsed = parseWhole(GetParam().raw);
  EXPECT_EQ(parsed.refusal, GetParam().refusal);
  // A parser still waiting for bytes also reports kNone, so acceptance needs headDone as well.
  if (GetParam().refusal == Refusal::kNone) {
    EXPECT_TRUE(parsed.headDone);
  }
}

// Tries each two-piece split and then single bytes. A cut between CR and LF, for instance, must
// not be taken for a bare CR, and a fault must be found even when its bytes arrive apart.
TEST_P(ParserRefusals, SameAtEverySplit) {
  const std::string& raw = GetParam().raw;
  for (std::size_t cut = 1; cut < raw.size(); ++cut) {
    EXPECT_EQ(parsePieces({raw.substr(0, cut), raw.substr(cut)}).refusal, GetParam().refusal)
        << "cut at " << cut;
  }
  std::vector<std::string> bytes;
  for (char ch : raw) bytes.emplace_back(1, ch);
  EXPECT_EQ(parsePieces(bytes).refusal, GetParam().refusal);
}

// The lambda makes the row's name the suffix of the test name, so names must be unique within a
// table and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(All, ParserRefusals, ::testing::ValuesIn(kRefusalCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ParserLimits, HeadOverTheLimitIsTooLarge) {
  // The head is 2032 bytes long: 16 for the request line, 9 for Host, 2003 for the X field up to
  // its line end, and 4 for the closing line breaks. That is over 1024 and under 4096.
  std::string raw = "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(2000, 'v') + "\r\n\r\n";
  EXPECT_EQ(parseWhole(raw, 1024).refusal, Refusal::kHeaderTooLarge);
  EXPECT_EQ(parseWhole(raw, 4096).refusal, Refusal::kNone);
}

TEST(ParserLimits, HeadOverTheLimitIsSeenBeforeItEnds) {
  // A head that never ends must not be buffered without bound.
  std::string raw = "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(2000, 'v');
  // These 2028 bytes have no closing empty line, so the refusal must come from the amount seen so
  // far. A check made only on finished heads would leave kNone here.
  EXPECT_EQ(parseWhole(raw, 1024).refusal, Refusal::kHeaderTooLarge);
}

// The expected request. fields is in the form fieldsOf gives and leaves Host out, since the parser
// moves that into host; minor is the digit after "HTTP/1.".
struct FieldCase {
  const char* name;
  std::string raw;
  std::string method, host, path, rawQuery, fields;
  int minor;
};

// Only the path is decoded: "/a%20b/%2Fc%41" becomes "/a b//cA", with the decoded slash kept
// beside the real one, while the query keeps even "%zz", which a path would be refused for. An
// absolute target overrides the Host field and loses its "u:p@" part. CONNECT takes its host from
// the target and needs no Host field even in HTTP/1.1. Fields whose names differ only in case stay
// separate and in order.
const FieldCase kFieldCases[] = {
    {"origin_form", "GET /a/b?x=1&y HTTP/1.1\r\nHost: h:1\r\nAccept: */*\r\n\r\n", "GET", "h:1",
     "/a/b", "x=1&y", "Accept=*/*;", 1},
    {"decoded_path", "GET /a%20b/%2Fc%41 HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "h", "/a b//cA", "",
     "", 1},
    {"plus_stays", "GET /a+b HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "h", "/a+b", "", "", 1},
    {"query_not_decoded", "GET /p?q=%41%zz HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "h", "/p",
     "q=%41%zz", "", 1},
    {"absolute_form_wins", "GET http://127.0.0.1:18760/x?q HTTP/1.1\r\nHost: other\r\n\r\n", "GET",
     "127.0.0.1:18760", "/x", "q", "", 1},
    {"absolute_without_path", "GET http://a:1 HTTP/1.1\r\nHost: b\r\n\r\n", "GET", "a:1", "", "",
     "", 1},
    {"absolute_userinfo_dropped", "GET http://u:p@a:1/ HTTP/1.1\r\nHost: b\r\n\r\n", "GET", "a:1",
     "/", "", "", 1},
    {"http10_without_host", "GET / HTTP/1.0\r\n\r\n", "GET", "", "/", "", "", 0},
    {"empty_host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", "GET", "", "/", "", "", 1},
    {"connect_authority", "CONNECT a:443 HTTP/1.1\r\n\r\n", "CONNECT", "a:443", "", "", "", 1},
    {"values_trimmed", "GET / HTTP/1.1\r\nHost: \th \t\r\nX-A:  one two \t\r\n\r\n", "GET", "h",
     "/", "", "X-A=one two;", 1},
    {"order_kept_host_removed",
     "GET / HTTP/1.1\r\nB: 1\r\nHost: h\r\nOrigin: o\r\nb: 2\r\norigin: p\r\n\r\n", "GET", "h", "/",
     "", "B=1;Origin=o;b=2;origin=p;", 1},
    {"lower_case_method_kept", "get / HTTP/1.1\r\nHost: h\r\n\r\n", "get", "h", "/", "", "", 1},
    {"host_extra_characters", "GET / HTTP/1.1\r\nHost: [::1]:8_0~!$&'()*+,;=%\r\n\r\n", "GET",
     "[::1]:8_0~!$&'()*+,;=%", "/", "", "", 1},
};

class ParserFields : public ::testing::TestWithParam<FieldCase> {};

TEST_P(ParserFields, FillsTheRequest) {
  const FieldCase& c = GetParam();
  Parsed parsed = parseWhole(c.raw);
  // Stops here on a refusal, since the request may then be only partly filled and the comparisons
  // below would add noise.
  ASSERT_EQ(parsed.refusal, Refusal::kNone);
  ASSERT_TRUE(parsed.headDone);
  EXPECT_EQ(parsed.request.method, c.method);
  EXPECT_EQ(parsed.request.host, c.host);
  EXPECT_EQ(parsed.request.path, c.path);
  EXPECT_EQ(parsed.request.rawQuery, c.rawQuery);
  EXPECT_EQ(fieldsOf(parsed.request), c.fields);
  EXPECT_EQ(parsed.request.versionMinor, c.minor);
}

// Compares with the unsplit run, not with the table, so it shows only that splitting changes
// nothing; FillsTheRequest ties the unsplit run to the expected values.
TEST_P(ParserFields, SplitAtEveryByteParsesTheSame) {
  const FieldCase& c = GetParam();
  Parsed whole = parseWhole(c.raw);
  for (std::size_t cut = 1; cut < c.raw.size(); ++cut) {
    Parsed split = parsePieces({c.raw.substr(0, cut), c.raw.substr(cut)});
    ASSERT_EQ(split.refusal, whole.refusal) << "cut at " << cut;
    // The table has no column for target, so this is the one place where it is compared.
    EXPECT_EQ(split.request.target, whole.request.target) << "cut at " << cut;
    EXPECT_EQ(fieldsOf(split.request), fieldsOf(whole.request)) << "cut at " << cut;
    EXPECT_EQ(split.request.host, whole.request.host) << "cut at " << cut;
  }
  std::vector<std::string> bytes;
  for (char ch : c.raw) bytes.emplace_back(1, ch);
  Parsed trickle = parsePieces(bytes);
  EXPECT_EQ(fieldsOf(trickle.request), fieldsOf(whole.request));
  EXPECT_EQ(trickle.request.path, whole.request.path);
}

INSTANTIATE_TEST_SUITE_P(All, ParserFields, ::testing::ValuesIn(kFieldCases),
                         [](const auto& info) { return std::string(info.param.name); });

// bodyBytes counts payload only, without chunk sizes, extensions, line ends or trailers. A row
// with complete false is an unfinished body, not a refused one.
struct BodyCase {
  const char* name;
  std::string raw;
  bool complete;
  std::uint64_t bodyBytes;
};

// In chunked_body the chunks "abc" and "de" give 3 + 2 = 5, and the extension ";x=y" adds nothing.
// Payload counts as it arrives: chunked_truncated has 2 of the 3 bytes of its chunk and reports 2.
// Equal Content-Length lines are accepted, whereas differing ones are refused in kRefusalCases.
// "Chunked" with a capital shows that the coding's name is matched without regard to case.
const BodyCase kBodyCases[] = {
    {"no_body", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", true, 0},
    {"length_body", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello", true, 5},
    {"length_body_short", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhel", false, 3},
    {"same_lengths_twice",
     "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nhi", true, 2},
    {"chunked_body",
     "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0"
     "\r\n\r\n",
     true, 5},
    {"chunked_with_trailer",
     "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\n\r\n1\r\na\r\n0\r\nHost: "
     "x\r\n\r\n",
     true, 1},
    {"chunked_truncated", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab",
     false, 2},
};

class ParserBodies : public ::testing::TestWithParam<BodyCase> {};

TEST_P(ParserBodies, CountsAndEndsTheBody) {
  const BodyCase& c = GetParam();
  Parsed whole = parseWhole(c.raw);
  ASSERT_EQ(whole.refusal, Refusal::kNone);
  EXPECT_EQ(whole.complete, c.complete);
  EXPECT_EQ(whole.bodyBytes, c.bodyBytes);
  // Trailer fields never join the head, so a Host there cannot count as a second one.
  EXPECT_EQ(whole.request.host, "a");
  std::vector<std::string> bytes;
  for (char ch : c.raw) bytes.emplace_back(1, ch);
  // Now the size lines and their line ends arrive in fragments too, and the count has to add up
  // over many parseBody calls.
  Parsed trickle = parsePieces(bytes);
  EXPECT_EQ(trickle.complete, c.complete);
  EXPECT_EQ(trickle.bodyBytes, c.bodyBytes);
}

INSTANTIATE_TEST_SUITE_P(All, ParserBodies, ::testing::ValuesIn(kBodyCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct ReplyCase {
  const char* name;
  Refusal refusal;
  std::string_view reply;
};

// The replies carry no Content-Length, so the end of the connection marks the end of the body;
// that is why each one says "Connection: close". The text after the status code appears again in
// the body and must match there too.
const ReplyCase kReplyCases[] = {
    {"plain_400", Refusal::kBadRequest,
     "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
     "close\r\n\r\n400 Bad Request"},
    {"missing_host", Refusal::kMissingHost,
     "HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: text/plain; "
     "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request: missing required Host header"},
    {"malformed_host", Refusal::kMalformedHost,
     "HTTP/1.1 400 Bad Request: malformed Host header\r\nContent-Type: text/plain; "
     "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request: malformed Host header"},
    {"too_large", Refusal::kHeaderTooLarge,
     "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
     "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large"},
};

class RefusalReplies : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(RefusalReplies, AreByteExact) {
  EXPECT_EQ(refusalReply(GetParam().refusal), GetParam().reply);
}

INSTANTIATE_TEST_SUITE_P(All, RefusalReplies, ::testing::ValuesIn(kReplyCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vesnaro::http
