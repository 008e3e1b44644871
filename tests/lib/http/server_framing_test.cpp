// How the server frames handler responses on the wire: lengths, chunks, close-delimited
// bodies, HEAD, keep-alive, and the zero-copy file path.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/sendfile.h>
#endif

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lib/async_wait.hpp"
#include "tests/support/masked_date.hpp"
#include "tests/support/os.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_file.hpp"
#include "tests/support/test_server.hpp"

namespace vesnaro::http::testing {
namespace {

using vesnaro::testing::maskDate;
using vesnaro::testing::pattern;
using vesnaro::testing::TempFile;
using vesnaro::testing::wireLength;

// Picks a framing scenario by path. A path with no branch, such as "/empty", falls through with
// nothing written, which is how the tables below get an empty 200. Each branch differs in what the
// server knows when the head must go out: the whole body, a declared length, or neither.
Task<void> serveFraming(ResponseWriter& writer, Request& request) {
  const std::string& path = request.path;
  if (path == "/small") {
    (void)co_await writer.write("hello");
  } else if (path == "/flushed") {
    (void)co_await writer.write("abc");
    // Flushing while the handler is still running forces the head out before the body length is
    // known. That is why HTTP/1.1 gets a chunk of 3 and a chunk of 4 here, while HTTP/1.0 gets
    // bare bytes ended by the close.
    co_await writer.flusher()->flush();
    (void)co_await writer.write("defg");
    co_await writer.flusher()->flush();
  } else if (path == "/large") {
    (void)co_await writer.write(std::string(5000, 'x'));
  } else if (path == "/declared") {
    // With the length declared up front, the flush after "hel" can send a complete head, so the
    // two writes arrive as one plain five-byte body and not as chunks.
    writer.header().set("Content-Length", "5");
    (void)co_await writer.write("hel");
    co_await writer.flusher()->flush();
    (void)co_await writer.write("lo");
  } else if (path == "/short") {
    // Promises ten bytes and delivers three. The connection cannot be used again after that,
    // because the client would count the start of the next response as the seven bytes still owed.
    writer.header().set("Content-Length", "10");
    (void)co_await writer.write("abc");
  } else if (path == "/nocontent") {
    writer.writeStatus(204);
  } else if (path == "/status") {
    writer.writeStatus(404);
    // The second status has no effect on the wire, since the case expects 404. The Content-Type
    // set after both calls still reaches the head, so choosing a status does not send it.
    writer.writeStatus(500);
    writer.header().set("Content-Type", "text/plain");
    (void)co_await writer.write("nope");
  } else if (path == "/flush-only") {
    co_await writer.flusher()->flush();
  }
}

// One request sent verbatim and the exact bytes expected back, with the order of the header fields
// included in the comparison. keepsConnection decides how the end of the response is checked.
struct FramingCase {
  const char* name;
  std::string request;
  std::string response;  // with "Date: *"
  bool keepsConnection;
};

// Builds a request without a body. Anything in extra must be whole field lines, each with its own
// CRLF, because the blank line that ends the head is appended straight after it.
std::string get(const std::string& path, const std::string& version = "1.1",
                const std::string& extra = "") {
  return "GET " + path + " HTTP/" + version + "\r\nHost: h\r\n" + extra + "\r\n";
}

// Chunk sizes are hexadecimal, so the 5000 bytes of "/large" appear as 1388. The request bodies
// probe how much unread input the server takes in to keep a connection: 3 bytes on a POST and 4096
// on "OPTIONS *" are absorbed, while 300000 and 10000 make it answer with "Connection: close". An
// HTTP/1.0 keep-alive is honoured only where the response has a length; the flushed one ends by
// closing.
const FramingCase kFramingCases[] = {
    {"small_gets_length", get("/small"),
     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nDate: *\r\n\r\nhello", true},
    {"flushes_are_chunks", get("/flushed"),
     "HTTP/1.1 200 OK\r\nDate: *\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n4\r\ndefg\r\n0"
     "\r\n\r\n",
     true},
    {"overflow_is_one_chunk", get("/large"),
     "HTTP/1.1 200 OK\r\nDate: *\r\nTransfer-Encoding: chunked\r\n\r\n1388\r\n" +
         std::string(5000, 'x') + "\r\n0\r\n\r\n",
     true},
    {"declared_length_never_chunks", get("/declared"),
     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nDate: *\r\n\r\nhello", true},
    {"short_body_closes", get("/short"),
     "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nDate: *\r\n\r\nabc", false},
    {"no_content_has_no_length", get("/nocontent"), "HTTP/1.1 204 No Content\r\nDate: *\r\n\r\n",
     true},
    {"first_status_wins", get("/status"),
     "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 4\r\nDate: "
     "*\r\n\r\nnope",
     true},
    {"nothing_written_is_empty", get("/empty"),
     "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: *\r\n\r\n", true},
    {"flush_alone_sends_head", get("/flush-only"),
     "HTTP/1.1 200 OK\r\nDate: *\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", true},
    {"close_requested", get("/small", "1.1", "Connection: close\r\n"),
     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\nDate: *\r\n\r\nhello", false},
    {"close_among_tokens", get("/small", "1.1", "Connection: foo, Close\r\n"),
     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\nDate: *\r\n\r\nhello", false},
    {"http10_small", get("/small", "1.0"),
     "HTTP/1.0 200 OK\r\nContent-Length: 5\r\nDate: *\r\n\r\nhello", false},
    {"http10_keep_alive", get("/small", "1.0", "Connection: keep-alive\r\n"),
     "HTTP/1.0 200 OK\r\nContent-Length: 5\r\nConnection: keep-alive\r\nDate: *\r\n\r\nhello",
     true},
    {"http10_flushed_until_close", get("/flushed", "1.0"),
     "HTTP/1.0 200 OK\r\nDate: *\r\n\r\nabcdefg", false},
    {"http10_keep_alive_unframed_closes", get("/flushed", "1.0", "Connection: keep-alive\r\n"),
     "HTTP/1.0 200 OK\r\nDate: *\r\n\r\nabcdefg", false},
    {"head_small_keeps_length", "HEAD /small HTTP/1.1\r\nHost: h\r\n\r\n",
     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nDate: *\r\n\r\n", true},
    {"head_flushed_no_framing", "HEAD /flushed HTTP/1.1\r\nHost: h\r\n\r\n",
     "HTTP/1.1 200 OK\r\nDate: *\r\n\r\n", true},
    {"head_large_no_framing", "HEAD /large HTTP/1.1\r\nHost: h\r\n\r\n",
     "HTTP/1.1 200 OK\r\nDate: *\r\n\r\n", true},
    {"head_empty_no_length", "HEAD /empty HTTP/1.1\r\nHost: h\r\n\r\n",
     "HTTP/1.1 200 OK\r\nDate: *\r\n\r\n", true},
    {"options_star", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n",
     "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: *\r\n\r\n", true},
    {"options_star_small_body_dropped",
     "OPTIONS * HTTP/1.1\r\nHost: h\r\nContent-Length: 4096\r\n\r\n" + std::string(4096, 'b'),
     "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: *\r\n\r\n", true},
    {"options_star_large_body_closes",
     "OPTIONS * HTTP/1.1\r\nHost: h\r\nContent-Length: 10000\r\n\r\n" + std::string(10000, 'b'),
     "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\nDate: *\r\n\r\n", false},
    {"post_body_drained", "POST /small HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc",
     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nDate: *\r\n\r\nhello", true},
    {"chunked_body_drained",
     "POST /small HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nDate: *\r\n\r\nhello", true},
    {"body_over_drain_bound_closes",
     "POST /small HTTP/1.1\r\nHost: h\r\nContent-Length: 300000\r\n\r\n" + std::string(300000, 'b'),
     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\nDate: *\r\n\r\nhello", false},
    {"unread_continue_body_closes",
     "POST /small HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n",
     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\nDate: *\r\n\r\nhello", false},
};

class Framing : public ::testing::TestWithParam<FramingCase> {
 protected:
  // Each test gets its own server, so a case that ends in a closed connection leaves nothing
  // behind for the next.
  TestServer server_{handlerOf(serveFraming)};
};

// Checks two things per case: the bytes of the response, and whether the connection outlives it. A
// wrong length or an undrained request body shows up in the second exchange even when the first
// looks right.
TEST_P(Framing, ResponseBytesAndConnectionFate) {
  const FramingCase& c = GetParam();
  LoopbackClient client(server_.port());
  ASSERT_TRUE(client.send(c.request));
  if (!c.keepsConnection) {
    // Reading to the close means that stray bytes after the expected response would also break the
    // comparison.
    EXPECT_EQ(maskDate(client.readUntilClose()), c.response);
    return;
  }
  // The number of bytes to wait for cannot be c.response.size(), because the table holds "*" where
  // the wire has a full date. A date in the usual HTTP form takes 29 characters, so the two differ
  // by 28.
  EXPECT_EQ(maskDate(client.readBytes(wireLength(c.response))), c.response);
  // The same connection answers again, so the first response ended where it said it would.
  ASSERT_TRUE(client.send(c.request));
  EXPECT_EQ(maskDate(client.readBytes(wireLength(c.response))), c.response);
}

// The name of each case becomes part of the test name, so it has to be unique in the table and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(All, Framing, ::testing::ValuesIn(kFramingCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Pipelining needs a connection that survives each response. After a closing case the second and
// third copies would get no answer, so those cases are left out.
std::vector<FramingCase> keptAliveCases() {
  std::vector<FramingCase> out;
  for (const FramingCase& c : kFramingCases) {
    if (c.keepsConnection) out.push_back(c);
  }
  return out;
}

// A separate suite, so that it can be instantiated with the filtered cases while still inheriting
// the server. Adding the test to Framing would run it on the closing cases too.
class PipelinedFraming : public Framing {};

TEST_P(PipelinedFraming, CopiesAnswerInOrder) {
  const FramingCase& c = GetParam();
  LoopbackClient client(server_.port());
  // All three copies go in one send, so the server may read parts of later requests along with the
  // first. It must keep those bytes and consume exactly one request body at a time, or the next
  // request would be parsed from the wrong place.
  ASSERT_TRUE(client.send(c.request + c.request + c.request));
  EXPECT_EQ(maskDate(client.readBytes(3 * wireLength(c.response))),
            c.response + c.response + c.response);
}

INSTANTIATE_TEST_SUITE_P(KeptAlive, PipelinedFraming, ::testing::ValuesIn(keptAliveCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ExpectContinue, OptionsStarGetsContinueBeforeItsBody) {
  TestServer server(handlerOf(serveFraming));
  LoopbackClient client(server.port());
  ASSERT_TRUE(client.send(
      "OPTIONS * HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
  // The interim response is 25 bytes: 21 for the status line and 4 for the two line ends. The
  // client holds the body back until it arrives, so a server that waited for the body first would
  // stall here.
  EXPECT_EQ(client.readBytes(25), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(client.send("abc"));
  auto response = client.readResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->field("Content-Length"), "0");
}

TEST(HandlerFailure, ThrowingHandlerCostsOnlyItsConnection) {
  // The log callback runs on the server's side while the test reads the same vector, hence the
  // mutex. Both are declared before the server, so they outlive it and the callback never touches
  // a destroyed object.
  std::vector<std::string> lines;
  std::mutex mutex;
  ServerOptions options = testOptions();
  options.log = [&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  };
  TestServer server(handlerOf([](ResponseWriter& writer, Request& request) -> Task<void> {
                      // Thrown before anything is written, so no head has gone out and the client
                      // sees a close with no bytes at all.
                      if (request.path == "/boom") throw std::runtime_error("boom");
                      (void)co_await writer.write("fine");
                    }),
                    options);
  LoopbackClient thrower(server.port());
  ASSERT_TRUE(thrower.send(get("/boom")));
  EXPECT_EQ(thrower.readUntilClose(), "");
  // A fresh connection shows that the exception ended only the one it happened on.
  LoopbackClient next(server.port());
  ASSERT_TRUE(next.send(get("/ok")));
  auto response = next.readResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "fine");
  // The server is still running, so the lines are compared under the lock. Being declared last,
  // the lock is released before the server is destroyed, and a late log call cannot deadlock
  // against it.
  std::lock_guard lock(mutex);
  EXPECT_EQ(lines, (std::vector<std::string>{"http: panic serving /boom: boom"}));
}

// ---- files

struct FileCase {
  const char* name;
  std::string request;
  // When false, the handler declares nothing and the framing follows from the request: chunked for
  // HTTP/1.1, close-delimited for HTTP/1.0.
  bool setsLength;
  std::uint64_t offset, length;
  // How the client should find the end of the body. "none" is the HEAD case, where the head
  // carries the length but no body follows.
  const char* framing;  // "length", "chunked", "close" or "none"
};

// The file is 300000 bytes long. The range case sends bytes 1000 up to, but not including, 71000,
// so both ends fall inside the file and a mix-up of offset and length would show.
const FileCase kFileCases[] = {
    {"whole_with_length", get("/f"), true, 0, 300000, "length"},
    {"range_with_length", get("/f"), true, 1000, 70000, "length"},
    {"whole_chunked", get("/f"), false, 0, 300000, "chunked"},
    {"whole_http10", get("/f", "1.0"), false, 0, 300000, "close"},
    {"head_with_length", "HEAD /f HTTP/1.1\r\nHost: h\r\n\r\n", true, 0, 300000, "none"},
};

class Files : public ::testing::TestWithParam<FileCase> {};

TEST_P(Files, SendTheRequestedBytes) {
  const FileCase& c = GetParam();
  const std::string content = pattern(300000);
  TempFile file(content);
  // The handler uses the case and the file by reference. The server is declared after both, so it
  // is destroyed first and no handler can outlive what it reads from.
  TestServer server(handlerOf([&](ResponseWriter& writer, Request&) -> Task<void> {
    if (c.setsLength) writer.header().set("Content-Length", std::to_string(c.length));
    Status sent = co_await writer.writeFile(file.fd(), c.offset, c.length);
    // EXPECT and not ASSERT, because a failing ASSERT executes a plain return, which a coroutine
    // may not contain.
    EXPECT_TRUE(sent) << sent.error().message();
  }));
  LoopbackClient client(server.port());
  ASSERT_TRUE(client.send(c.request));
  std::string framing = c.framing;
  // Passing true makes the client stop after the head. For a HEAD request it must, since
  // Content-Length announces 300000 bytes that will not come.
  auto response = client.readResponse(framing == "none");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->field("Transfer-Encoding").has_value(), framing == "chunked");
  if (framing == "none") {
    EXPECT_EQ(response->field("Content-Length"), std::to_string(c.length));
    // Waits a short while for a byte that should not arrive. An empty result means the file was
    // not sent after the head.
    EXPECT_TRUE(client.readBytes(1, std::chrono::milliseconds(100)).empty());
    return;
  }
  EXPECT_EQ(response->body, content.substr(c.offset, c.length));
  if (framing == "chunked") {
    // The file goes out as a single chunk whatever number of writes it takes, since its length is
    // known when the chunk header is written. The 0 is the terminating chunk.
    EXPECT_EQ(response->chunkSizes, (std::vector<std::size_t>{300000, 0}));
  }
}

INSTANTIATE_TEST_SUITE_P(All, Files, ::testing::ValuesIn(kFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FilesEdge, BufferedBytesGoFirstAsTheirOwnChunk) {
  const std::string content = pattern(10000);
  TempFile file(content);
  TestServer server(handlerOf([&](ResponseWriter& writer, Request&) -> Task<void> {
    (void)co_await writer.write("head-");
    (void)co_await writer.writeFile(file.fd(), 0, content.size());
    (void)co_await writer.write("-tail");
  }));
  LoopbackClient client(server.port());
  ASSERT_TRUE(client.send(get("/")));
  auto response = client.readResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "head-" + content + "-tail");
  // The five bytes written before the file are still in the buffer when writeFile starts. They
  // have to leave first, as a chunk of their own, or the file would overtake them.
  EXPECT_EQ(response->chunkSizes, (std::vector<std::size_t>{5, 10000, 5, 0}));
}

TEST(FilesEdge, FileShorterThanLengthFailsAndClosesTheConnection) {
  TempFile file("0123456789");
  Context done = Context::withCancel();
  std::string failure;
  bool cancelled = false;
  TestServer server(handlerOf([&](ResponseWriter& writer, Request& request) -> Task<void> {
    // Declares twenty bytes for a file that holds ten, so the shortfall is found only once part of
    // the body may already be on its way. Closing is then the only way to tell the client that the
    // body is incomplete.
    writer.header().set("Content-Length", "20");
    Status sent = co_await writer.writeFile(file.fd(), 0, 20);
    failure = sent ? "sent" : sent.error().message();
    cancelled = request.context.isDone();
    // Signalled last: the test reads failure and cancelled only after waiting on done, so both
    // must be set before this line.
    done.cancel();
  }));
  LoopbackClient client(server.port());
  ASSERT_TRUE(client.send(get("/")));
  std::string raw = client.readUntilClose();
  ASSERT_TRUE(done.waitFor(std::chrono::seconds(2)));
  EXPECT_EQ(failure, "http: file ended before the length to send");
  EXPECT_TRUE(cancelled);
  // The ten bytes that do exist still reach the client ahead of the close.
  EXPECT_EQ(raw.substr(raw.size() - 10), "0123456789");
}

#ifdef __linux__
// A process's environment under /proc reads like a file but cannot be spliced, so sendfile
// refuses it with EINVAL; the body then goes by copy, whole and in order, and the connection
// answers again. Longer than the bodies that go in the head's own write.
TEST(FilesEdge, DescriptorThatSendfileRefusesIsCopied) {
  using vesnaro::testing::Process;
  using vesnaro::testing::SpawnOptions;
  // Two variables, as the system limits each one to 128 KiB.
  const std::vector<std::string> variables = {"A=" + pattern(100000), "B=" + pattern(100001)};
  SpawnOptions options;
  // The process only has to stay alive with the chosen environment while its /proc entry is being
  // read. Sixty seconds leaves ample room.
  options.program = "/bin/sleep";
  options.args = {"sleep", "60"};
  options.env = variables;
  Result<Process> holder = Process::spawn(options);
  ASSERT_TRUE(holder) << holder.error().message();
  UniqueFd environment(::open(fmt::format("/proc/{}/environ", holder->pid()).c_str(), O_RDONLY));
  ASSERT_TRUE(environment) << std::strerror(errno);
  // The kernel ends each variable with a NUL, the last one included. That gives 100003 bytes for A
  // and 100004 for B, 200007 in all.
  const std::string content = variables[0] + '\0' + variables[1] + '\0';
  {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    UniqueFd in(pair[0]), out(pair[1]);
    off_t position = 0;
    // Confirms on a throwaway socket pair that this kernel really refuses the descriptor;
    // otherwise the test could pass without reaching the copy path. The explicit position keeps
    // the descriptor's own offset where it was.
    ASSERT_EQ(::sendfile(in.get(), environment.get(), &position, 1), -1) << "the premise";
    ASSERT_EQ(errno, EINVAL);
  }
  TestServer server(handlerOf([&](ResponseWriter& writer, Request& request) -> Task<void> {
    if (request.path == "/again") {
      (void)co_await writer.write("again");
      co_return;
    }
    // Starts at 3, past "A=" and the first pattern byte, so a copy that ignored the offset would
    // be caught. The body is 200007 - 3 = 200004 bytes.
    writer.header().set("Content-Length", std::to_string(content.size() - 3));
    Status sent = co_await writer.writeFile(environment.get(), 3, content.size() - 3);
    EXPECT_TRUE(sent) << sent.error().message();
  }));
  LoopbackClient client(server.port());
  // The second request is sent along with the first. If the copied body were a byte too short or
  // too long, the client would lose its place and fail to read "again".
  ASSERT_TRUE(client.send(get("/") + get("/again")));
  auto response = client.readResponse();
  ASSERT_TRUE(response);
  // Compared inside EXPECT_TRUE so that a mismatch reports the size and does not print two 200 KB
  // strings.
  EXPECT_TRUE(response->body == content.substr(3)) << response->body.size() << " bytes";
  auto again = client.readResponse();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "again");
}
#endif

TEST(FilesEdge, LargeSparseFileStreamsInFlatMemory) {
  // 1 GiB. The file is only extended to this size, never written, so it reads as zeros and takes
  // next to no disk space.
  constexpr off_t kSize = off_t{1} << 30;
  TempFile file;
  file.resize(kSize);
  TestServer server(handlerOf([&](ResponseWriter& writer, Request&) -> Task<void> {
    writer.header().set("Content-Length", std::to_string(kSize));
    Status sent = co_await writer.writeFile(file.fd(), 0, kSize);
    EXPECT_TRUE(sent) << sent.error().message();
  }));
  // Peak memory never goes down, so the difference between two readings bounds what the transfer
  // added. Client and server share this process, and so the client also has to avoid collecting
  // the body.
  long before = vesnaro::testing::peakResidentKiB();
  LoopbackClient client(server.port());
  ASSERT_TRUE(client.send(get("/")));
  auto head = client.readResponse(true);
  ASSERT_TRUE(head);
  ASSERT_EQ(head->field("Content-Length"), std::to_string(kSize));
  bool allZero = true;
  std::uint64_t received =
      client.readInto(kSize, std::chrono::seconds(30), [&](std::string_view piece) {
        // Looks at each piece as it arrives and keeps only a flag, which leaves the memory
        // measurement to the server's behaviour.
        allZero = allZero && piece.find_first_not_of('\0') == std::string_view::npos;
      });
  EXPECT_EQ(received, static_cast<std::uint64_t>(kSize));
  EXPECT_TRUE(allZero);
  long after = vesnaro::testing::peakResidentKiB();
  ASSERT_GT(before, 0);
  // 32 MiB against a 1 GiB body: enough slack for buffers and allocator noise, but far too little
  // for a server that reads the file into memory.
  EXPECT_LT(after - before, 32 * 1024) << "KiB of peak growth";
}

// ---- streaming and cancellation

TEST(Streaming, EachWriteThenFlushIsOneChunk) {
  Context release = Context::withCancel();
  // Besides release, the handler waits on the request's own context. If an assertion fails early,
  // the client's disconnect then wakes it, and the server can be torn down without a stuck
  // handler.
  TestServer server(handlerOf([&](ResponseWriter& writer, Request& request) -> Task<void> {
    writer.header().set("Content-Type", "text/event-stream");
    (void)co_await writer.write("data: vesnaro-session-ready\n\n");
    co_await writer.flusher()->flush();
    (void)co_await awaitAny(contextsOf(release, request.context));
    (void)co_await writer.write(": alive\n\n");
    co_await writer.flusher()->flush();
  }));
  LoopbackClient client(server.port());
  ASSERT_TRUE(client.send(get("/s")));
  auto head = client.readResponse(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->field("Transfer-Encoding"), "chunked");
  EXPECT_EQ(head->field("Content-Length"), std::nullopt);
  // "1d" is 29, the length of the event text. With 4 bytes of chunk header and 2 of trailing line
  // end, that makes 35. They arrive while the handler is still blocked, which shows that the flush
  // sent them.
  EXPECT_EQ(client.readBytes(35), "1d\r\ndata: vesnaro-session-ready\n\n\r\n");
  release.cancel();
  // 14 bytes for the nine-byte chunk with its framing, then 5 for the terminating chunk that
  // follows once the handler returns.
  EXPECT_EQ(client.readBytes(19), "9\r\n: alive\n\n\r\n0\r\n\r\n");
}

TEST(Streaming, Http10StreamIsUnframedAndEndsWithTheConnection) {
  // HTTP/1.0 has no chunked encoding, so with no declared length the body can only be ended by
  // closing the connection.
  TestServer server(handlerOf([&](ResponseWriter& writer, Request&) -> Task<void> {
    (void)co_await writer.write("data: vesnaro-session-ready\n\n");
    co_await writer.flusher()->flush();
    (void)co_await writer.write(": alive\n\n");
    co_await writer.flusher()->flush();
  }));
  LoopbackClient client(server.port());
  ASSERT_TRUE(client.send(get("/s", "1.0")));
  EXPECT_EQ(maskDate(client.readUntilClose()),
            "HTTP/1.0 200 OK\r\nDate: *\r\n\r\ndata: vesnaro-session-ready\n\n: alive\n\n");
}

// The descriptor of this process that holds the server's end of client's connection, or -1.
int serverEndOf(const LoopbackClient& client) {
  sockaddr_in mine{};
  socklen_t length = sizeof mine;
  // The client's own address and port are what the server's socket reports as its peer, so they
  // identify the matching descriptor.
  if (::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&mine), &length) != 0) return -1;
  // Client and server run in one process, so the server's socket is somewhere in this descriptor
  // table. getpeername fails on closed numbers and on descriptors that are not connected sockets,
  // and those are passed over.
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in peer{};
    // getpeername overwrites the length with the size it used, so it is set again before each
    // call.
    length = sizeof peer;
    if (fd != client.fd() && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
        peer.sin_family == AF_INET && peer.sin_port == mine.sin_port &&
        peer.sin_addr.s_addr == mine.sin_addr.s_addr) {
      return fd;
    }
  }
  return -1;
}

// Whether the end of stream (or a reset) has reached fd within the wait; reads nothing, so the
// server's own read still sees it. The request was read whole, so nothing else is pending.
bool endReached(int fd, std::chrono::milliseconds wait) {
  pollfd entry{fd, POLLIN, 0};
  // poll returns 1 when the descriptor is ready, 0 on timeout and -1 on error, so only a real
  // event counts. A wait of zero just checks the present state.
  return ::poll(&entry, 1, static_cast<int>(wait.count())) == 1;
}

struct VanishCase {
  const char* name;
  bool halfClose;   // shutdown(SHUT_WR) instead of a full close
  bool beforeLook;  // gone while the handler waits on something else, before it first looks
};

const VanishCase kVanishCases[] = {{"full_close", false, false},
                                   {"half_close", true, false},
                                   {"full_close_before_the_handler_looks", false, true},
                                   {"half_close_before_the_handler_looks", true, true}};

class ClientGoesAway : public ::testing::TestWithParam<VanishCase> {};

// Either the handler has looked, and the read its look started is pending, when the end of
// stream comes; or the end of stream is already in the server's socket when the handler looks.
TEST_P(ClientGoesAway, CancelsTheRequestContext) {
  // Three signals fix the order of events: the handler cancels entered once it is in position, the
  // test cancels release to let it go on, and the handler cancels ended after storing how.
  Context entered = Context::withCancel();
  Context release = Context::withCancel();
  Context ended = Context::withCancel();
  // In the cases where the handler looks first there is nothing to hold it back, so release is
  // cancelled in advance and the wait on it passes at once.
  if (!GetParam().beforeLook) release.cancel();
  std::string how;
  TestServer server(handlerOf([&](ResponseWriter& writer, Request& request) -> Task<void> {
    co_await writer.flusher()->flush();
    if (!GetParam().beforeLook) {
      (void)request.context.isDone();  // the first look posts the read to this loop...
      co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                 boost::asio::use_awaitable);  // ...and it has started
    }
    entered.cancel();
    (void)co_await awaitAny(contextsOf(release));
    // The deadline turns a missed disconnect into the text "timed out", where the handler would
    // otherwise wait for good.
    auto woke = co_await awaitAny(contextsOf(request.context),
                                  Context::Clock::now() + std::chrono::seconds(10));
    how = woke ? request.context.err()->message() : "timed out";
    ended.cancel();
  }));
  LoopbackClient client(server.port());
  ASSERT_TRUE(client.send(get("/wait")));
  ASSERT_TRUE(entered.waitFor(std::chrono::seconds(2)));
  int serverEnd = serverEndOf(client);
  ASSERT_GE(serverEnd, 0);
  // Confirms that the end has not arrived yet, so that whatever wakes the handler is caused by the
  // shutdown or close below.
  ASSERT_FALSE(endReached(serverEnd, std::chrono::milliseconds(0)));
  if (GetParam().halfClose) {
    client.shutdownWrite();
  } else {
    client.close();
  }
  if (GetParam().beforeLook) {
    // Holds the handler until the end of stream is in the server's socket. Releasing it earlier
    // would let its first look race with the client's departure, and the case would no longer be
    // the one it names.
    ASSERT_TRUE(endReached(serverEnd, std::chrono::seconds(5))) << "the server never saw the end";
    release.cancel();
  }
  // Hang guard only: the wake-up comes from the server seeing the end of stream.
  ASSERT_TRUE(ended.waitFor(std::chrono::seconds(5)));
  EXPECT_EQ(how, "context canceled");
}

INSTANTIATE_TEST_SUITE_P(All, ClientGoesAway, ::testing::ValuesIn(kVanishCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ClientGoesAwayEdge, PipelinedBytesDuringTheHandlerAreKept) {
  Context entered = Context::withCancel();
  Context release = Context::withCancel();
  TestServer server(handlerOf([&](ResponseWriter& writer, Request& request) -> Task<void> {
    if (request.path == "/first") {
      // Waiting on its own cancellation too, the handler has the server watch for the end.
      (void)request.context.isDone();
      co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                 boost::asio::use_awaitable);
      // Signalled only after the post has given the watching read a chance to start, so "/second"
      // reaches a connection that is already being read for its end.
      entered.cancel();
      (void)co_await awaitAny(contextsOf(release, request.context));
    }
    (void)co_await writer.write(request.path);
  }));
  LoopbackClient client(server.port());
  ASSERT_TRUE(client.send(get("/first")));
  ASSERT_TRUE(entered.waitFor(std::chrono::seconds(2)));
  // These bytes reach the watch for end-of-stream, and must not be lost.
  ASSERT_TRUE(client.send(get("/second")));
  // Released only after the second request is sent. The handler for "/first" is thus still running
  // while those bytes are on their way.
  release.cancel();
  auto first = client.readResponse();
  auto second = client.readResponse();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "/first");
  EXPECT_EQ(second->body, "/second");
}

// The watch that a first look starts gives back what is no longer needed; fields set before it
// have not been sent yet and stay.
TEST(ClientGoesAwayEdge, FieldsSetBeforeTheFirstLookReachTheHead) {
  TestServer server(handlerOf([](ResponseWriter& writer, Request& request) -> Task<void> {
    writer.header().set("X-Set-Before", "kept");
    (void)request.context.isDone();
    // Yields to the loop so that the read started by the look above runs before the first write.
    // The field must still be there when the head is finally built.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                               boost::asio::use_awaitable);
    (void)co_await writer.write("ok");
  }));
  LoopbackClient client(server.port());
  ASSERT_TRUE(client.send(get("/")));
  auto response = client.readResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->field("X-Set-Before"), std::optional<std::string>("kept"));
  EXPECT_EQ(response->body, "ok");
}

// A context that nothing saw serves the connection's next request as well; none of that may
// show: a kept copy still ends with its request, and a context that was looked at or cancelled
// is never handed on.
TEST(RequestContexts, EachRequestSeesOnlyItsOwnEnd) {
  // A placeholder until "/keep" replaces it with a copy of its request's context. The copy
  // outlives that request, so "/check" can ask whether it ended.
  Context kept = Context::withCancel();
  std::vector<std::string> seen;
  TestServer server(handlerOf([&](ResponseWriter& writer, Request& request) -> Task<void> {
    if (request.path == "/keep") kept = request.context;
    if (request.path == "/check") seen.push_back(kept.isDone() ? "kept done" : "kept running");
    if (request.path == "/check" || request.path == "/look") {
      seen.push_back(request.path + (request.context.isDone() ? " done" : " running"));
    }
    (void)co_await writer.write("ok");
  }));
  LoopbackClient client(server.port());
  // Each response is read before the next request goes out, so the handlers run one after another
  // and seen needs no lock. The "/quiet" requests never touch their context and so allow reuse;
  // "/look" and "/keep" do touch theirs, and the requests after them must still start with a
  // running one.
  for (const char* path : {"/quiet", "/quiet", "/look", "/keep", "/check", "/look", "/quiet"}) {
    ASSERT_TRUE(client.send(get(path)));
    ASSERT_TRUE(client.readResponse()) << path;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"/look running", "kept done", "/check running",
                                            "/look running"}));
}

// Parked at once on a single loop, a connection reads its request into the exchange another one
// gave back; the context left there watches that other connection's socket, not this one's.
TEST(RequestContexts, NeverOneLeftByAnotherConnection) {
  ServerOptions options = testOptions();
  // With one thread both connections live on the same loop, which is what lets the second pick up
  // what the first gave back.
  options.threads = 1;
  options.idleAwakeLimit = 0;
  Context entered = Context::withCancel();
  Context ended = Context::withCancel();
  std::string how;
  TestServer server(handlerOf([&](ResponseWriter& writer, Request& request) -> Task<void> {
                      if (request.path != "/wait") {
                        (void)co_await writer.write("ok");
                        co_return;
                      }
                      co_await writer.flusher()->flush();
                      entered.cancel();
                      auto woke =
                          co_await awaitAny(contextsOf(request.context),
                                            Context::Clock::now() + std::chrono::seconds(5));
                      how = woke ? request.context.err()->message() : "timed out";
                      ended.cancel();
                    }),
                    options);
  LoopbackClient first(server.port());
  ASSERT_TRUE(first.send(get("/quiet")));
  ASSERT_TRUE(first.readResponse());
  // The first connection stays open during all of this. If the second were given a context tied to
  // the first one's socket, closing the second would go unnoticed and the handler would report
  // "timed out".
  LoopbackClient second(server.port());
  ASSERT_TRUE(second.send(get("/wait")));
  ASSERT_TRUE(entered.waitFor(std::chrono::seconds(2)));
  second.close();
  // Longer than the handler's own five-second deadline, so a missed disconnect fails on the text
  // in how and not on this wait.
  ASSERT_TRUE(ended.waitFor(std::chrono::seconds(10)));
  EXPECT_EQ(how, "context canceled");
}

TEST(ClientGoesAwayEdge, VanishingMidFileEndsTheWriteWithAnError) {
  // 256 MiB, far more than the socket buffers hold, so the server is still in the middle of the
  // file when the client leaves.
  constexpr off_t kSize = off_t{256} << 20;
  TempFile file;
  file.resize(kSize);
  Context ended = Context::withCancel();
  bool failed = false;
  bool cancelled = false;
  TestServer server(handlerOf([&](ResponseWriter& writer, Request& request) -> Task<void> {
    if (request.path == "/ping") {
      (void)co_await writer.write("pong");
      co_return;
    }
    writer.header().set("Content-Length", std::to_string(kSize));
    Status sent = co_await writer.writeFile(file.fd(), 0, kSize);
    failed = !sent;
    cancelled = request.context.isDone();
    // Comes after both results are stored, because the test reads them as soon as this wakes it.
    ended.cancel();
  }));
  {
    LoopbackClient client(server.port());
    ASSERT_TRUE(client.send(get("/")));
    ASSERT_TRUE(client.readResponse(true));
    // Takes some of the body first, so the close happens once the file transfer has begun.
    EXPECT_FALSE(client.readBytes(100000).empty());
  }  // closing with unread data resets the connection under the server's sendfile
  ASSERT_TRUE(ended.waitFor(std::chrono::seconds(5)));
  EXPECT_TRUE(failed);
  EXPECT_TRUE(cancelled);
  // The process survived the reset (no SIGPIPE) and still serves.
  LoopbackClient again(server.port());
  // Uses a new connection and a path that avoids the file, so an answer depends only on the server
  // having survived.
  ASSERT_TRUE(again.send(get("/ping")));
  auto pong = again.readResponse();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->body, "pong");
}

}  // namespace
}  // namespace vesnaro::http::testing
