// Requests the server answers itself: exact replies, the connection closed after each, and
// nothing after them reaching a handler.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "tests/support/test_server.hpp"

namespace vesnaro::http::testing {
namespace {

// Sends raw request bytes over loopback connections and checks what the server does before a
// handler is involved. The refusal tests compare the full byte stream, from status line to close,
// with a text assembled by the same helper, so an extra reply or a changed header fails them.
// Handlers count their calls where a test must prove that they did not run. The split tests have
// no fixed expectation: the server's answer to a request sent in one piece becomes the reference
// for the same bytes sent in parts. A valid second request placed behind the first shows whether
// the server stopped reading or found the right boundary.
constexpr std::string_view kHeaders =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

// The status text appears twice, in the status line and as the body. For example, 400, "Bad
// Request" and "malformed Host header" give "HTTP/1.1 400 Bad Request: malformed Host header",
// then the fixed headers, then "400 Bad Request: malformed Host header". An empty reason drops the
// colon too. There is no Content-Length, so the close is what ends the body.
std::string reply(int code, std::string_view phrase, std::string_view reason = "") {
  std::string status = std::to_string(code) + " " + std::string(phrase);
  if (!reason.empty()) status += ": " + std::string(reason);
  return "HTTP/1.1 " + status + std::string(kHeaders) + status;
}

// Must stay above the case table, which copies it: objects in one source file are initialised in
// the order they are defined.
const std::string kPlain400 = reply(400, "Bad Request");
// Valid by itself, so if it goes unanswered behind a refused request, the refusal is the cause.
const std::string kFollowUp = "GET /follow-up HTTP/1.1\r\nHost: h\r\n\r\n";

struct RefusalCase {
  // Becomes part of the test's name, so it must be unique in the table and use letters, digits and
  // underscores.
  const char* name;
  std::string request;
  std::string reply;
};

// Each field in `fields` brings its own CRLF; the one added here is the blank line that ends the
// head. Nothing is computed from the body, so a case can declare a length or chunk size that
// contradicts it.
std::string post(const std::string& fields, const std::string& body = "") {
  return "POST / HTTP/1.1\r\nHost: h\r\n" + fields + "\r\n" + body;
}

// A few rows depend on exact bytes. The HEAD row expects the body text as well. The NUL row passes
// its length, 35, since a plain C string would end at the NUL. 8000000000000000 in hex is 2^63,
// one more than a signed 64-bit integer holds. In the overrun row the size is 2, so "cd" stands
// where the CRLF after the data belongs.
const RefusalCase kRefusalCases[] = {
    {"missing_host", "GET / HTTP/1.1\r\n\r\n",
     reply(400, "Bad Request", "missing required Host header")},
    {"missing_host_head", "HEAD / HTTP/1.1\r\nAccept: */*\r\n\r\n",
     reply(400, "Bad Request", "missing required Host header")},
    {"malformed_host_space", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
     reply(400, "Bad Request", "malformed Host header")},
    {"malformed_host_slash", "GET / HTTP/1.1\r\nHost: 127.0.0.1:1/x\r\n\r\n",
     reply(400, "Bad Request", "malformed Host header")},
    {"malformed_host_utf8", "GET / HTTP/1.1\r\nHost: \xe4\xb8\xad\r\n\r\n",
     reply(400, "Bad Request", "malformed Host header")},
    {"two_hosts", "GET / HTTP/1.1\r\nHost: h\r\nHost: h\r\n\r\n", kPlain400},
    {"garbage_line", "HELLO\r\n\r\n", kPlain400},
    {"bad_escape", "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", kPlain400},
    {"version_2", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", kPlain400},
    {"version_9", "GET / HTTP/9.9\r\nHost: h\r\n\r\n", kPlain400},
    {"length_and_chunked", post("Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", "abc"),
     kPlain400},
    {"chunked_and_length", post("Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", "abc"),
     kPlain400},
    {"lengths_differ", post("Content-Length: 3\r\nContent-Length: 4\r\n", "abcd"), kPlain400},
    {"length_negative", post("Content-Length: -3\r\n"), kPlain400},
    {"coding_unknown", post("Transfer-Encoding: gzip\r\n", "abc"), kPlain400},
    {"coding_not_last", post("Transfer-Encoding: chunked, gzip\r\n", "3\r\nabc\r\n0\r\n\r\n"),
     kPlain400},
    {"obs_fold", "GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n b\r\n\r\n", kPlain400},
    {"bare_lf", "GET / HTTP/1.1\nHost: h\n\n", kPlain400},
    {"bare_cr", "GET / HTTP/1.1\r\nHost: h\r\nX: a\rb\r\n\r\n", kPlain400},
    {"nul_in_value", std::string("GET / HTTP/1.1\r\nHost: h\r\nX: a\0b\r\n\r\n", 35), kPlain400},
    {"control_in_name", "GET / HTTP/1.1\r\nHost: h\r\nX\x07Y: b\r\n\r\n", kPlain400},
    {"huge_chunk", post("Transfer-Encoding: chunked\r\n", "ffffffffffffffffff\r\n"), kPlain400},
    {"chunk_beyond_int64", post("Transfer-Encoding: chunked\r\n", "8000000000000000\r\nab"),
     kPlain400},
    {"negative_chunk", post("Transfer-Encoding: chunked\r\n", "-5\r\nabcde\r\n0\r\n\r\n"),
     kPlain400},
    {"chunk_data_overruns", post("Transfer-Encoding: chunked\r\n", "2\r\nabcd\r\n0\r\n\r\n"),
     kPlain400},
};

class Refusals : public ::testing::TestWithParam<RefusalCase> {
 protected:
  // Declared before the server so that it is destroyed after it: the handler reaches it through
  // `this`. Atomic because the handler runs on a server thread while the test reads the count.
  std::atomic<int> served_{0};
  TestServer server_{handlerOf([this](ResponseWriter& writer, Request&) -> Task<void> {
    ++served_;
    (void)co_await writer.write("handled");
  })};
};

TEST_P(Refusals, ExactReplyThenClose) {
  LoopbackClient client(server_.port());
  // One send carries both requests, so the follow-up may already be in the server's buffer when
  // the first is refused.
  ASSERT_TRUE(client.send(GetParam().request + kFollowUp));
  EXPECT_EQ(client.readUntilClose(), GetParam().reply);
  EXPECT_EQ(served_.load(), 0);
}

TEST_P(Refusals, SameAfterAKeptAliveRequest) {
  LoopbackClient client(server_.port());
  ASSERT_TRUE(client.send("GET /first HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Reading the first response off the connection leaves just the refusal for the comparison
  // below; the count then stays at the 1 this request caused.
  auto first = client.readResponse();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "handled");
  ASSERT_TRUE(client.send(GetParam().request + kFollowUp));
  EXPECT_EQ(client.readUntilClose(), GetParam().reply);
  EXPECT_EQ(served_.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(All, Refusals, ::testing::ValuesIn(kRefusalCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RefusalLimits, HeadOverTheLimitGets431) {
  ServerOptions options = testOptions();
  // The head sent below is 8032 bytes long: 8000 for the value and 32 for the rest.
  options.maxHeaderBytes = 4096;
  TestServer server(handlerOf([](ResponseWriter&, Request&) -> Task<void> { co_return; }), options);
  LoopbackClient client(server.port());
  ASSERT_TRUE(
      client.send("GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(8000, 'v') + "\r\n\r\n"));
  EXPECT_EQ(client.readUntilClose(), reply(431, "Request Header Fields Too Large"));
}

TEST(RefusalLimits, DefaultLimitIsOneMebibyte) {
  TestServer server(handlerOf(
      [](ResponseWriter& writer, Request&) -> Task<void> { (void)co_await writer.write("ok"); }));
  // Brackets the limit of 1,048,576 bytes without pinning it exactly: one copy makes a head of
  // 1,000,032 bytes, two copies make 2,000,032.
  const std::string big(1000 * 1000, 'v');
  LoopbackClient under(server.port());
  ASSERT_TRUE(under.send("GET / HTTP/1.1\r\nHost: h\r\nX: " + big + "\r\n\r\n"));
  auto response = under.readResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "ok");
  LoopbackClient over(server.port());
  ASSERT_TRUE(over.send("GET / HTTP/1.1\r\nHost: h\r\nX: " + big + big + "\r\n\r\n"));
  EXPECT_EQ(over.readUntilClose(), reply(431, "Request Header Fields Too Large"));
}

TEST(RefusalEdge, TruncatedHeadAtEndOfStreamIsPlain400) {
  TestServer server(handlerOf([](ResponseWriter&, Request&) -> Task<void> { co_return; }));
  LoopbackClient client(server.port());
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: h\r\nX-Par"));
  // Closes just the sending side, so the server sees the end of the stream in the middle of a
  // field name while the client can still read the reply. A head that stalls until the time limit
  // is closed without one.
  client.shutdownWrite();
  EXPECT_EQ(client.readUntilClose(), kPlain400);
}

TEST(RefusalEdge, TruncatedChunkedBodyAtEndOfStreamIsPlain400) {
  std::atomic<int> served{0};
  TestServer server(handlerOf([&](ResponseWriter&, Request&) -> Task<void> {
    ++served;
    co_return;
  }));
  LoopbackClient client(server.port());
  // The chunk announces 5 bytes and 2 arrive. The zero count below shows that the handler is not
  // started on a body cut short like this.
  ASSERT_TRUE(client.send(post("Transfer-Encoding: chunked\r\n", "5\r\nab")));
  client.shutdownWrite();
  EXPECT_EQ(client.readUntilClose(), kPlain400);
  EXPECT_EQ(served.load(), 0);
}

TEST(RefusalEdge, SilentConnectionThatLeavesGetsNoReply) {
  TestServer server(handlerOf([](ResponseWriter&, Request&) -> Task<void> { co_return; }));
  LoopbackClient client(server.port());
  // No byte was sent, so there is no request to refuse, unlike the truncated head above.
  client.shutdownWrite();
  EXPECT_EQ(client.readUntilClose(), "");
}

// ---- split delivery

struct SplitCase {
  const char* name;
  std::string request;
};

// One request for each way a body can be framed: none, chunked and by length. The chunked one adds
// a chunk extension and a trailer, so cuts also fall inside those.
const SplitCase kSplitCases[] = {
    {"get", "GET /a%2Fb?q=1 HTTP/1.1\r\nHost: 127.0.0.1:1\r\nOrigin: http://x\r\nA: b\r\n\r\n"},
    {"chunked_post",
     "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n1;e=v\r\nd\r\n0"
     "\r\nT: v\r\n\r\n"},
    {"length_post", "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nabcd"},
};

class SplitDelivery : public ::testing::TestWithParam<SplitCase> {};

// The echo names everything the handler saw, so any difference between deliveries shows.
Task<void> echoRequest(ResponseWriter& writer, Request& request) {
  // The follow-up request gives "GET h /follow-up ? HTTP/1.1": the question mark stays with an
  // empty query, and Host shows up as request.host, not among the listed fields. The body is not
  // echoed; a misread body end shows in the answer to the request after it.
  std::string seen = request.method + " " + request.host + " " + request.path + " ?" +
                     request.rawQuery + " HTTP/1." + std::to_string(request.versionMinor);
  for (const auto& [name, value] : request.headers.fields()) seen += "|" + name + "=" + value;
  (void)co_await writer.write(seen);
}

// A new connection, or with keptAlive one that has answered a request and waits for the next.
LoopbackClient clientFor(std::uint16_t port, bool keptAlive) {
  LoopbackClient client(port);
  if (keptAlive) {
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this
    // function has to return a client. That is also why the body comparison copes with a missing
    // response.
    EXPECT_TRUE(client.send(kFollowUp));
    auto response = client.readResponse();
    EXPECT_TRUE(response);
    EXPECT_EQ(response ? response->body : "", "GET h /follow-up ? HTTP/1.1");
  }
  return client;
}

TEST_P(SplitDelivery, EveryCutAnswersLikeTheWhole) {
  const std::string& raw = GetParam().request;
  for (const Waiting& waiting : kWaitings) {
    SCOPED_TRACE(waiting.name);
    TestServer server(handlerOf(echoRequest), waitingOptions(testOptions(), waiting));
    std::string whole;
    {
      LoopbackClient client(server.port());
      ASSERT_TRUE(client.send(raw + kFollowUp));
      auto response = client.readResponse();
      ASSERT_TRUE(response);
      whole = response->body;
      auto followUp = client.readResponse();
      ASSERT_TRUE(followUp);
      EXPECT_EQ(followUp->body, "GET h /follow-up ? HTTP/1.1");
    }
    // Starting at 1 and stopping before the size keeps both parts non-empty. The 52-byte
    // length_post request gives 51 cuts, each tried on a new and on a kept-alive connection; at
    // cut 50 the body arrives as "ab" and then "cd" joined to the follow-up.
    for (std::size_t cut = 1; cut < raw.size(); ++cut) {
      for (bool keptAlive : {false, true}) {
        SCOPED_TRACE(keptAlive ? "second request" : "first request");
        LoopbackClient client = clientFor(server.port(), keptAlive);
        ASSERT_TRUE(client.send(raw.substr(0, cut)));
        // The first part may well be waiting in the server before the rest comes.
        ASSERT_TRUE(client.send(raw.substr(cut) + kFollowUp));
        auto response = client.readResponse();
        ASSERT_TRUE(response) << "cut at " << cut;
        EXPECT_EQ(response->body, whole) << "cut at " << cut;
        // A correct answer here means the server consumed exactly the first request: a byte too
        // many or too few would spoil the follow-up's request line.
        auto followUp = client.readResponse();
        ASSERT_TRUE(followUp) << "cut at " << cut;
        EXPECT_EQ(followUp->body, "GET h /follow-up ? HTTP/1.1") << "cut at " << cut;
      }
    }
  }
}

TEST_P(SplitDelivery, ByteByByteAnswersLikeTheWhole) {
  const std::string& raw = GetParam().request;
  for (const Waiting& waiting : kWaitings) {
    SCOPED_TRACE(waiting.name);
    TestServer server(handlerOf(echoRequest), waitingOptions(testOptions(), waiting));
    LoopbackClient reference(server.port());
    // Sent without a follow-up, as are the trickled copies below, so the final byte of the request
    // is also the last one the server receives.
    ASSERT_TRUE(reference.send(raw));
    auto whole = reference.readResponse();
    ASSERT_TRUE(whole);
    for (bool keptAlive : {false, true}) {
      SCOPED_TRACE(keptAlive ? "second request" : "first request");
      LoopbackClient client = clientFor(server.port(), keptAlive);
      for (char byte : raw) ASSERT_TRUE(client.send(std::string(1, byte)));
      auto response = client.readResponse();
      ASSERT_TRUE(response);
      EXPECT_EQ(response->body, whole->body);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(All, SplitDelivery, ::testing::ValuesIn(kSplitCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vesnaro::http::testing
