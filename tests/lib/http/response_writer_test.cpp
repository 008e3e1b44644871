// The server's writer alone, over a local datagram socket pair, so every send it makes arrives as
// one piece: framing, the head's fields, what goes in one write, and the connection's fate.
#include "lib/http/response_writer.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/support/masked_date.hpp"
#include "tests/support/socket_pair.hpp"
#include "tests/support/temp_file.hpp"

namespace vesnaro::http::testing {
namespace {

using vesnaro::testing::maskDate;
using vesnaro::testing::SocketPair;
using vesnaro::testing::TempFile;

// In the first ten bytes the digit equals its offset, so a wrong offset shows at once: file(2, 5)
// must send "23456".
constexpr std::string_view kFileContent = "0123456789abcdefghij";

// Plays the part of the connection that owns the writer. The closing state is fixed at
// construction, and cancelRequest only counts, so a play carries on after a failed send and its
// later writes can be observed.
class HostStub final : public WriterHost {
 public:
  explicit HostStub(bool closing) : closing_(closing) {}
  bool isClosing() const override { return closing_; }
  void cancelRequest() override { ++cancels; }
  int cancels = 0;

 private:
  bool closing_;
};

// What a handler does to the writer, one call a step.
struct Step {
  // The kind decides which members count: kStatus reads code, kField reads name and value, kWrite
  // reads value, and kFile reads offset and length. The helpers below fill the members by
  // position, so their order must not change; file() passes 0 for code to reach offset.
  enum class Kind { kStatus, kField, kWrite, kFlush, kFile } kind;
  std::string name, value;  // the field, or value alone: the bytes written
  int code = 0;
  std::uint64_t offset = 0, length = 0;  // of kFileContent
};
Step status(int code) { return {Step::Kind::kStatus, "", "", code}; }
Step field(std::string name, std::string value) {
  return {Step::Kind::kField, std::move(name), std::move(value)};
}
Step write(std::string bytes) { return {Step::Kind::kWrite, "", std::move(bytes)}; }
Step flush() { return {Step::Kind::kFlush, "", ""}; }
Step file(std::uint64_t offset, std::uint64_t length) {
  return {Step::Kind::kFile, "", "", 0, offset, length};
}

// Turns each result into text, so that the outcomes of a whole play compare as one string, such as
// "ok|ok".
std::string outcome(const Status& status) { return status ? "ok" : status.error().message(); }

// Attaches the writer to the pair's near end and begins the response to one request.
void beginResponse(ServerWriter& writer, SocketPair& pair, HostStub& host,
                   const char* method = "GET", int minorVersion = 1, bool mustClose = false) {
  // attach comes first, so the writer has its output and host when begin starts the response. The
  // request is local and gone before the first step is played.
  writer.attach(pair.output(), host);
  Request request;
  request.method = method;
  request.versionMinor = minorVersion;
  writer.begin(request, mustClose);
}

// Plays the steps and finishes the response; each write's outcome goes to results, "|" apart.
Task<void> play(ServerWriter& writer, const std::vector<Step>& steps, int fd,
                std::string& results) {
  // The coroutine holds writer, steps and results by reference, so the caller must keep them alive
  // until the task has finished.
  for (const Step& step : steps) {
    std::string before = results.empty() ? "" : "|";
    switch (step.kind) {
      case Step::Kind::kStatus:
        writer.writeStatus(step.code);
        break;
      case Step::Kind::kField:
        writer.header().set(step.name, step.value);
        break;
      case Step::Kind::kWrite:
        results += before + outcome(co_await writer.write(step.value));
        break;
      case Step::Kind::kFlush:
        // The outcome of a flush is not recorded, so write, flush, write leaves two entries in
        // results, not three.
        co_await writer.flush();
        break;
      case Step::Kind::kFile:
        results += before + outcome(co_await writer.writeFile(fd, step.offset, step.length));
        break;
    }
  }
  // finishNow returns false when the end of the response could not be completed on the spot;
  // finishRest then waits for what remains.
  if (!writer.finishNow()) co_await writer.finishRest();
}

struct WriterCase {
  // Rows are filled by position and may stop once the remaining defaults fit. A row that sets
  // serverClosing therefore has to spell out results, method, minorVersion and mustClose before
  // it.
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> writes;  // each send, "Date: *" for the date
  bool closes;                      // the connection ends after the response
  std::string results = "ok";       // each write's outcome
  const char* method = "GET";
  int minorVersion = 1;
  bool mustClose = false;  // the request's own fields end the connection
  bool serverClosing = false;
};

// Without this GoogleTest would print a failing row as raw bytes.
void PrintTo(const WriterCase& row, std::ostream* out) { *out << row.name; }

// Strings at namespace scope are built in order of definition, so kHead11 must stay above
// kChunkedHead, and both above the tables that use them.
const std::string kHead11 = "HTTP/1.1 200 OK\r\n";
const std::string kChunkedHead = kHead11 + "Date: *\r\nTransfer-Encoding: chunked\r\n\r\n";

// Each entry in writes is one send. In overflow_is_one_chunk the 4000 bytes wait in the buffer
// until the next 1000 overflow it, and both leave with the head as one chunk of 5000, 1388 in hex.
// In small_file_chunked_after_buffered_bytes the line end after "23456" is held back and leaves
// with the final chunk. HTTP/1.0 rows never use chunks: a body of unknown length ends when the
// connection does.
const WriterCase kWriterCases[] = {
    {"small_body_gets_its_length",
     {write("hello")},
     {kHead11 + "Content-Length: 5\r\nDate: *\r\n\r\nhello"},
     false},
    {"declared_length_is_kept_across_flushes",
     {field("Content-Length", "5"), write("hel"), flush(), write("lo")},
     {kHead11 + "Content-Length: 5\r\nDate: *\r\n\r\nhel", "lo"},
     false,
     "ok|ok"},
    {"flushes_are_chunks",
     {write("abc"), flush(), write("defg"), flush()},
     {kChunkedHead + "3\r\nabc\r\n", "4\r\ndefg\r\n", "0\r\n\r\n"},
     false,
     "ok|ok"},
    {"overflow_is_one_chunk",
     {write(std::string(4000, 'x')), write(std::string(1000, 'y'))},
     {kChunkedHead + "1388\r\n" + std::string(4000, 'x') + std::string(1000, 'y') + "\r\n",
      "0\r\n\r\n"},
     false,
     "ok|ok"},
    {"http10_unframed_until_close",
     {write("abc"), flush(), write("defg")},
     {"HTTP/1.0 200 OK\r\nDate: *\r\n\r\nabc", "defg"},
     true,
     "ok|ok",
     "GET",
     0,
     true},
    {"http10_keep_alive_asked",
     {write("hello")},
     {"HTTP/1.0 200 OK\r\nContent-Length: 5\r\nConnection: keep-alive\r\nDate: *\r\n\r\nhello"},
     false,
     "ok",
     "GET",
     0},
    {"http10_keep_alive_unframed_closes",
     {write("abc"), flush()},
     {"HTTP/1.0 200 OK\r\nDate: *\r\n\r\nabc"},
     true,
     "ok",
     "GET",
     0},
    {"http10_without_keep_alive",
     {write("hello")},
     {"HTTP/1.0 200 OK\r\nContent-Length: 5\r\nDate: *\r\n\r\nhello"},
     true,
     "ok",
     "GET",
     0,
     true},
    {"close_asked_is_said",
     {write("hello")},
     {kHead11 + "Content-Length: 5\r\nConnection: close\r\nDate: *\r\n\r\nhello"},
     true,
     "ok",
     "GET",
     1,
     true},
    {"handler_close_field_kept",
     {field("Connection", "Close"), write("hello")},
     {kHead11 + "Connection: Close\r\nContent-Length: 5\r\nDate: *\r\n\r\nhello"},
     true},
    {"closing_server_ends_the_connection",
     {write("hello")},
     {kHead11 + "Content-Length: 5\r\nConnection: close\r\nDate: *\r\n\r\nhello"},
     true,
     "ok",
     "GET",
     1,
     false,
     true},
    {"head_keeps_the_length",
     {write("hello")},
     {kHead11 + "Content-Length: 5\r\nDate: *\r\n\r\n"},
     false,
     "ok",
     "HEAD"},
    {"head_large_has_no_framing",
     {write(std::string(5000, 'x'))},
     {kHead11 + "Date: *\r\n\r\n"},
     false,
     "ok",
     "HEAD"},
    {"no_content_drops_length_and_body",
     {status(204), field("Content-Length", "3"), write("x")},
     {"HTTP/1.1 204 No Content\r\nDate: *\r\n\r\n"},
     false,
     "http: request method or response status code does not allow body"},
    {"not_modified_has_no_body",
     {status(304), write("x")},
     {"HTTP/1.1 304 Not Modified\r\nDate: *\r\n\r\n"},
     false,
     "http: request method or response status code does not allow body"},
    {"content_length_exceeded",
     {field("Content-Length", "2"), write("ab"), write("c")},
     {kHead11 + "Content-Length: 2\r\nDate: *\r\n\r\nab"},
     false,
     "ok|http: wrote more than the declared Content-Length"},
    {"invalid_length_field_is_replaced",
     {field("Content-Length", "5x"), write("abc")},
     {kHead11 + "Content-Length: 3\r\nDate: *\r\n\r\nabc"},
     false},
    {"short_body_closes",
     {field("Content-Length", "10"), write("abc")},
     {kHead11 + "Content-Length: 10\r\nDate: *\r\n\r\nabc"},
     true},
    {"small_file_in_the_heads_write",
     {field("Content-Length", "10"), file(0, 10)},
     {kHead11 + "Content-Length: 10\r\nDate: *\r\n\r\n0123456789"},
     false},
    {"small_file_chunked_after_buffered_bytes",
     {write("ab"), file(2, 5)},
     {kChunkedHead + "2\r\nab\r\n5\r\n23456", "\r\n0\r\n\r\n"},
     false,
     "ok|ok"},
    {"nothing_written_is_empty", {}, {kHead11 + "Content-Length: 0\r\nDate: *\r\n\r\n"}, false, ""},
};

class WriterFraming : public ::testing::TestWithParam<WriterCase> {};

TEST_P(WriterFraming, SendsAndEndsAsFramed) {
  const WriterCase& c = GetParam();
  SocketPair pair(SOCK_DGRAM);
  HostStub host(c.serverClosing);
  TempFile content(kFileContent);
  ServerWriter writer;
  beginResponse(writer, pair, host, c.method, c.minorVersion, c.mustClose);
  std::string results;
  std::vector<std::string> writes = pair.exchange(play(writer, c.steps, content.fd(), results));
  // The date changes from run to run, so it is masked to the "Date: *" that the rows expect.
  for (std::string& sent : writes) sent = maskDate(sent);
  EXPECT_EQ(writes, c.writes);
  EXPECT_EQ(results, c.results);
  // Asked only after the play has finished, because a short body is not known earlier: with 3 of
  // 10 declared bytes sent, a kept connection would leave the client waiting for 7 more. In
  // content_length_exceeded the extra byte is never sent, the framing stays intact and the
  // connection is kept.
  EXPECT_EQ(writer.closesConnection(), c.closes);
  // Writes turned down for their size or for a status without a body are not failed sends, so they
  // must not cancel the request.
  EXPECT_EQ(host.cancels, 0);
}

INSTANTIATE_TEST_SUITE_P(All, WriterFraming, ::testing::ValuesIn(kWriterCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Through a stream socket with small buffers every large send stops part way and the writer waits
// for the reader; whichever send filled the socket (the head, a body write, the file, the end),
// the bytes arrive whole and in order.
struct FullSocketCase {
  const char* name;
  std::vector<Step> steps;  // files are of a pattern of kFullSocketFile bytes
  std::string expected;     // "Date: *" for the date
};

void PrintTo(const FullSocketCase& row, std::ostream* out) { *out << row.name; }

// Far more than the 4096 given to the socket pair, so a file send cannot finish in one go. The
// last row repeats this number as its Content-Length text, and the two must stay equal.
constexpr std::size_t kFullSocketFile = 300000;
const std::string kFilePattern = vesnaro::testing::pattern(kFullSocketFile);
// Makes the head alone overflow the socket, so its send stops part way before the file's first
// byte is due.
const std::string kBigField(100000, 'f');

// The chunk size 30d40 is 200000 in hex. One file step starts at offset 1000, so a send that
// resumed from the wrong place in the file would give different bytes.
const FullSocketCase kFullSocketCases[] = {
    {"body_write_with_its_length",
     {field("Content-Length", "200000"), write(std::string(200000, 'x'))},
     kHead11 + "Content-Length: 200000\r\nDate: *\r\n\r\n" + std::string(200000, 'x')},
    {"chunked_body_then_end",
     {write(std::string(200000, 'x'))},
     kChunkedHead + "30d40\r\n" + std::string(200000, 'x') + "\r\n0\r\n\r\n"},
    {"file_after_buffered_bytes",
     {write("ab"), file(1000, 200000)},
     kChunkedHead + "2\r\nab\r\n30d40\r\n" + kFilePattern.substr(1000, 200000) + "\r\n0\r\n\r\n"},
    {"head_too_large_for_the_socket_then_small_file",
     {field("X-Big", kBigField), field("Content-Length", "10"), file(5, 10)},
     kHead11 + "X-Big: " + kBigField + "\r\nContent-Length: 10\r\nDate: *\r\n\r\n" +
         kFilePattern.substr(5, 10)},
    {"head_too_large_for_the_socket_then_large_file",
     {field("X-Big", kBigField), field("Content-Length", "300000"), file(0, kFullSocketFile)},
     kHead11 + "X-Big: " + kBigField + "\r\nContent-Length: 300000\r\nDate: *\r\n\r\n" +
         kFilePattern},
};

class WriterThroughAFullSocket : public ::testing::TestWithParam<FullSocketCase> {};

TEST_P(WriterThroughAFullSocket, SendsEverythingInOrder) {
  const FullSocketCase& c = GetParam();
  SocketPair pair(SOCK_STREAM, 4096);
  HostStub host(false);
  TempFile content(kFilePattern);
  ServerWriter writer;
  beginResponse(writer, pair, host);
  std::string results;
  std::vector<std::string> arrived = pair.exchange(play(writer, c.steps, content.fd(), results));
  // Joined before masking, because a piece may end in the middle of the Date field, where masking
  // piece by piece would miss it.
  std::string whole = maskDate(vesnaro::testing::joined(arrived));
  EXPECT_GT(arrived.size(), 1u) << "the premise: the reader took it in more than one piece";
  EXPECT_EQ(whole.size(), c.expected.size());
  // Compared as a bool so that a failure does not print hundreds of thousands of bytes; the size
  // check above gives the first hint instead.
  EXPECT_TRUE(whole == c.expected) << "the bytes differ";
  // Error messages contain characters other than "o", "k" and "|", so finding none means that no
  // write failed.
  EXPECT_EQ(results.find_first_not_of("ok|"), std::string::npos) << results;
  EXPECT_FALSE(writer.closesConnection());
}

INSTANTIATE_TEST_SUITE_P(All, WriterThroughAFullSocket, ::testing::ValuesIn(kFullSocketCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The first failed send fails the response and cancels the request once; later writes report
// the same failure without trying again.
TEST(WriterFailure, FailedSendCancelsTheRequestOnce) {
  SocketPair pair(SOCK_STREAM);
  // Closed before the play starts, so the very first send meets a broken pipe.
  pair.closeFar();
  HostStub host(false);
  ServerWriter writer;
  beginResponse(writer, pair, host);
  // The first write below is 5000 bytes so that it is sent at once; a small one would only be
  // buffered and report "ok". No step reads a file, so -1 serves as the descriptor.
  std::string results;
  (void)pair.exchange(play(writer, {write(std::string(5000, 'x')), write("y")}, -1, results));
  // The single byte "y" would fit in the buffer, so its error can only be the remembered one from
  // the first send.
  EXPECT_EQ(results, "write: broken pipe|write: broken pipe");
  EXPECT_EQ(host.cancels, 1);
  EXPECT_TRUE(writer.closesConnection());
}

}  // namespace
}  // namespace vesnaro::http::testing
