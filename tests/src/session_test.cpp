/*
 * Runs the session handler against a recording writer and checks what it sends, byte for byte and
 * flush by flush. serveSession builds a new next handler, session handler and writer for each
 * call, runs serve to its end and returns a snapshot, so cases share no state. Since a session
 * stream lasts until something ends it, the tests that open one arrange its end beforehand: a
 * context cancelled from the flush callback or before the start, or a writer that fails after a
 * set number of bytes.
 */
#include "src/session.hpp"

#include <gtest/gtest.h>

#include "tests/src/chain_stub.hpp"
#include "tests/support/recording_writer.hpp"

namespace vesnaro::launcher {
namespace {

using namespace std::chrono_literals;
using testing::NextHandler;
using testing::RecordingWriter;

struct Served {
  int nextCalls;
  int status;
  std::string body;
  http::Headers headers;
  std::vector<std::size_t> flushedAt;
};

// The default argument is evaluated anew on each call, so a case that passes no service context
// gets its own, which nobody cancels.
Served serveSession(http::Request request, RecordingWriter::Options options,
                    Context service = Context::withCancel()) {
  auto next = std::make_shared<NextHandler>();
  auto handler = sessionHandler(next, service, 1ms);
  RecordingWriter writer(std::move(options));
  testing::runTask(handler->serve(writer, request));
  // Read after runTask has returned, when the handler has finished with both the writer and next.
  return {next->calls, writer.status(), writer.body(), writer.sentHeaders(), writer.flushedAt()};
}

http::Request requestFor(std::string method, std::string path) {
  http::Request request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.host = "127.0.0.1:18760";
  return request;
}

struct PassCase {
  const char* name;
  const char* path;
};
// Near misses of the session path, one deviation each, plus the index: the match must be exact,
// including case and the missing final slash.
const PassCase kNotSessionPaths[] = {
    {"trailing_slash", "/__vesnaro/session/"},
    {"other_case", "/__Vesnaro/session"},
    {"prefix_only", "/__vesnaro/sessio"},
    {"index", "/"},
};
class NotSessionPath : public ::testing::TestWithParam<PassCase> {};

TEST_P(NotSessionPath, GoesToNextHandlerUntouched) {
  Served served = serveSession(requestFor("GET", GetParam().path), {});
  EXPECT_EQ(served.nextCalls, 1);
  EXPECT_EQ(served.body, "next");
  EXPECT_TRUE(served.headers.empty());
}
INSTANTIATE_TEST_SUITE_P(All, NotSessionPath, ::testing::ValuesIn(kNotSessionPaths),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SessionStream, OtherMethodsGetBare405) {
  // Lower-case "get" is in the list because method names are case-sensitive: it must be refused
  // like POST.
  for (const char* method : {"HEAD", "POST", "get", "OPTIONS"}) {
    SCOPED_TRACE(method);
    Served served = serveSession(requestFor(method, "/__vesnaro/session"), {});
    EXPECT_EQ(served.nextCalls, 0);
    EXPECT_EQ(served.status, 405);
    EXPECT_EQ(served.body, "");
    EXPECT_TRUE(served.headers.empty());
  }
}

TEST(SessionStream, WriterWithoutFlushGets500) {
  RecordingWriter::Options options;
  options.canFlush = false;
  Served served = serveSession(requestFor("GET", "/__vesnaro/session"), options);
  EXPECT_EQ(served.status, 500);
  EXPECT_EQ(served.body, "Streaming unavailable\n");
  EXPECT_EQ(served.headers.get("Content-Type"), "text/plain; charset=utf-8");
}

TEST(SessionStream, HeadMarksAnEventStreamOfUnknownLength) {
  http::Request request = requestFor("GET", "/__vesnaro/session");
  // The copy must share its cancellation with the request's own context, because request itself is
  // handed over by value.
  Context client = request.context;
  RecordingWriter::Options options;
  // Cancelling on the first flush, once the head and ready event are out, ends the stream;
  // otherwise heartbeats would go on and serveSession would not return.
  options.onFlush = [client](RecordingWriter&) { client.cancel(); };
  Served served = serveSession(request, options);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.headers.get("Content-Type"), "text/event-stream");
  EXPECT_EQ(served.headers.get("Cache-Control"), "no-store");
  EXPECT_FALSE(served.headers.has("Content-Length"));
}

// Whatever ends a stream, it ends at once: what was sent and where each flush fell.
enum class EndedBy { kClient, kService, kServiceBeforeTheStart, kFailedWrite };

struct EndCase {
  const char* name;
  EndedBy by;
  std::size_t at;  // the flush that ends it (client, service), or the bytes a writer takes
  const char* body;
  std::vector<std::size_t> flushedAt;
};

// The ready event is 29 bytes and each heartbeat 9, which gives flush offsets 29, 38, 47 and 56. A
// limit of 10 bytes cannot hold the ready event; a limit of 40 holds it and one heartbeat (38),
// but not the next (47). A change to either text shifts these offsets and limits.
const EndCase kEndCases[] = {
    {"client_goes_away",
     EndedBy::kClient,
     4,
     "data: vesnaro-session-ready\n\n: alive\n\n: alive\n\n: alive\n\n",
     {29, 38, 47, 56}},
    {"service_shuts_down",
     EndedBy::kService,
     2,
     "data: vesnaro-session-ready\n\n: alive\n\n",
     {29, 38}},
    // Shutdown already under way: the ready event still goes out, then the stream ends.
    {"service_shut_down_before_the_start",
     EndedBy::kServiceBeforeTheStart,
     0,
     "data: vesnaro-session-ready\n\n",
     {29}},
    {"ready_event_not_written", EndedBy::kFailedWrite, 10, "", {}},
    // The second heartbeat cannot be written: the stream ends without waiting on.
    {"second_heartbeat_not_written",
     EndedBy::kFailedWrite,
     40,
     "data: vesnaro-session-ready\n\n: alive\n\n",
     {29, 38}},
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class StreamEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(StreamEnd, SentAndFlushedUpToTheEnd) {
  const EndCase& c = GetParam();
  http::Request request = requestFor("GET", "/__vesnaro/session");
  Context client = request.context;
  Context service = Context::withCancel();
  RecordingWriter::Options options;
  switch (c.by) {
    case EndedBy::kClient:
    case EndedBy::kService:
      options.onFlush = [&c, ender = c.by == EndedBy::kClient ? client
                                                              : service](RecordingWriter& writer) {
        // The count includes the flush in progress, so at = 4 cancels during the fourth flush and
        // nothing may follow offset 56.
        if (static_cast<std::size_t>(writer.flushes()) == c.at) ender.cancel();
      };
      break;
    case EndedBy::kServiceBeforeTheStart:
      service.cancel();
      break;
    case EndedBy::kFailedWrite:
      options.failAfterBytes = c.at;
      break;
  }
  Served served = serveSession(request, options, service);
  EXPECT_EQ(served.body, c.body);
  // Each event reached the client on its own flush, right after its write.
  EXPECT_EQ(served.flushedAt, c.flushedAt);
}

INSTANTIATE_TEST_SUITE_P(All, StreamEnd, ::testing::ValuesIn(kEndCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vesnaro::launcher
