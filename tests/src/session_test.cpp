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

Served serveSession(http::Request request, RecordingWriter::Options options,
                    Context service = Context::withCancel()) {
  auto next = std::make_shared<NextHandler>();
  auto handler = sessionHandler(next, service, 1ms);
  RecordingWriter writer(std::move(options));
  testing::runTask(handler->serve(writer, request));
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

TEST(SessionStream, ReadyEventThenOneFlushedHeartbeatPerTick) {
  http::Request request = requestFor("GET", "/__vesnaro/session");
  Context client = request.context;
  RecordingWriter::Options options;
  options.onFlush = [client](RecordingWriter& writer) {
    if (writer.flushes() == 4) client.cancel();  // the client goes away
  };
  Served served = serveSession(request, options);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.headers.get("Content-Type"), "text/event-stream");
  EXPECT_EQ(served.headers.get("Cache-Control"), "no-store");
  EXPECT_FALSE(served.headers.has("Content-Length"));
  EXPECT_EQ(served.body, "data: vesnaro-session-ready\n\n: alive\n\n: alive\n\n: alive\n\n");
  // Each event reached the client on its own flush, right after its write.
  EXPECT_EQ(served.flushedAt, (std::vector<std::size_t>{29, 38, 47, 56}));
}

TEST(SessionStream, ServiceContextEndsTheStream) {
  Context service = Context::withCancel();
  RecordingWriter::Options options;
  options.onFlush = [service](RecordingWriter& writer) {
    if (writer.flushes() == 2) service.cancel();
  };
  Served served = serveSession(requestFor("GET", "/__vesnaro/session"), options, service);
  EXPECT_EQ(served.body, "data: vesnaro-session-ready\n\n: alive\n\n");
}

TEST(SessionStream, AfterShutdownBeganStillSendsReadyEventThenEnds) {
  Context service = Context::withCancel();
  service.cancel();
  Served served = serveSession(requestFor("GET", "/__vesnaro/session"), {}, service);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "data: vesnaro-session-ready\n\n");
  EXPECT_EQ(served.flushedAt, (std::vector<std::size_t>{29}));
}

TEST(SessionStream, FailedWritesEndTheStream) {
  // The ready event cannot be written: nothing is flushed.
  RecordingWriter::Options failReady;
  failReady.failAfterBytes = 10;
  Served early = serveSession(requestFor("GET", "/__vesnaro/session"), failReady);
  EXPECT_TRUE(early.flushedAt.empty());
  // The second heartbeat cannot be written: the stream ends without waiting on.
  RecordingWriter::Options failSecond;
  failSecond.failAfterBytes = 40;
  Served late = serveSession(requestFor("GET", "/__vesnaro/session"), failSecond);
  EXPECT_EQ(late.body, "data: vesnaro-session-ready\n\n: alive\n\n");
  EXPECT_EQ(late.flushedAt, (std::vector<std::size_t>{29, 38}));
}

}  // namespace
}  // namespace vesnaro::launcher
