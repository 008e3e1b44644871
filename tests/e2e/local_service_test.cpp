// The gate and the session stream as a browser meets them: the real launcher over loopback.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <string>

#include "tests/support/launched_service.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/temp_tree.hpp"

namespace vesnaro::launcher {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackClient;
using Clock = std::chrono::steady_clock;

// Whole chunks as they cross the wire, framing included. The size is hexadecimal: 1d is 29, the 27
// characters of the data line plus two line feeds.
constexpr std::string_view kReadyChunk = "1d\r\ndata: vesnaro-session-ready\n\n\r\n";
constexpr std::string_view kHeartbeatChunk = "9\r\n: alive\n\n\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";

class LocalService : public ::testing::Test {
 protected:
  // Declared before the service, which needs its root: members are built in this order and
  // destroyed in reverse, so the tree outlives the service.
  testing::TempTree work{"index.html=<!doctype html><title>work</title>",
                         "index.json={\"name\":\"work\"}"};
  testing::LaunchedService service{work.root()};

  std::string sessionRequest() const {
    return "GET /__vesnaro/session HTTP/1.1\r\nHost: " + service.address() + "\r\n\r\n";
  }
  // Opens a stream and reads its head and ready event; the rest of the wire is left unread.
  void openStream(LoopbackClient& client) {
    ASSERT_TRUE(client.send(sessionRequest()));
    std::string head = readHead(client);
    EXPECT_NE(head.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
    // Takes exactly the ready chunk, so the next bytes the caller reads are the first heartbeat.
    EXPECT_EQ(client.readBytes(kReadyChunk.size()), kReadyChunk);
  }
  static std::string readHead(LoopbackClient& client) {
    std::string head;
    // One byte at a time, so nothing behind the blank line is swallowed and the caller can count
    // body bytes from there. An empty read ends the loop with whatever part of the head had come.
    while (head.find("\r\n\r\n") == std::string::npos) {
      std::string byte = client.readBytes(1);
      if (byte.empty()) break;
      head += byte;
    }
    return head;
  }
};

struct GateWireCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table capture nothing; the address is an
  // argument because it is known only once a service runs.
  std::string (*request)(const std::string& address);
  int status;
};

const GateWireCase kGateWireCases[] = {
    {"absolute_form_wins_over_host_field",
     [](const std::string& a) {
       return "GET http://" + a + "/index.json HTTP/1.1\r\nHost: localhost\r\n\r\n";
     },
     200},
    {"absolute_form_naming_localhost",
     [](const std::string& a) {
       return "GET http://localhost:" + a.substr(a.find(':') + 1) +
              "/index.json HTTP/1.1\r\nHost: " + a + "\r\n\r\n";
     },
     403},
    {"empty_host_field",
     [](const std::string&) { return std::string("GET /index.json HTTP/1.1\r\nHost:\r\n\r\n"); },
     403},
    {"http10_without_host",
     [](const std::string&) { return std::string("GET /index.json HTTP/1.0\r\n\r\n"); }, 403},
    {"second_origin_never_read",
     [](const std::string& a) {
       // The first Origin matches and the lower-case second one does not, yet 200 is expected: the
       // second has no say.
       return "GET /index.json HTTP/1.1\r\nHost: " + a + "\r\nOrigin: http://" + a +
              "\r\norigin: http://evil.example\r\n\r\n";
     },
     200},
    {"foreign_origin_on_session_path",
     [](const std::string& a) {
       // Sharing the loopback host is not enough for an origin: the port counts too, and the
       // stream path refuses like a file path.
       return "GET /__vesnaro/session HTTP/1.1\r\nHost: " + a +
              "\r\nOrigin: http://127.0.0.1:8080\r\n\r\n";
     },
     403},
    {"post_passes_gate_then_405",
     [](const std::string& a) {
       // The Host fits, so the method is what gets refused: 405 and not 403.
       return "POST /index.json HTTP/1.1\r\nHost: " + a + "\r\nContent-Length: 0\r\n\r\n";
     },
     405},
};

TEST_F(LocalService, GateOverTheWire) {
  ASSERT_TRUE(service.ready());
  for (const GateWireCase& c : kGateWireCases) {
    SCOPED_TRACE(c.name);
    LoopbackClient client(service.port());
    ASSERT_TRUE(client.send(c.request(service.address())));
    auto response = client.readResponse();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(response->body, "Local origin required\n");  // 22 bytes, and never a stream
      EXPECT_EQ(response->field("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  EXPECT_EQ(service.interrupt(), testing::exitedWith(0));
}

TEST_F(LocalService, StreamSendsReadyChunkThenHeartbeatAboutTwoSecondsLater) {
  ASSERT_TRUE(service.ready());
  LoopbackClient client(service.port());
  openStream(client);
  // Taken after the ready chunk was read, so the measured gap can fall somewhat short of the real
  // one; 1500ms leaves room for that under a tick of about two seconds, and the 5s read limit
  // bounds it from above.
  auto opened = Clock::now();
  EXPECT_EQ(client.readBytes(kHeartbeatChunk.size(), 5s), kHeartbeatChunk);
  EXPECT_GE(Clock::now() - opened, 1500ms);  // a tick, not a burst
}

TEST_F(LocalService, StreamsAreIndependentAndAllEndAtInterrupt) {
  ASSERT_TRUE(service.ready());
  LoopbackClient leaving(service.port());
  LoopbackClient first(service.port());
  LoopbackClient second(service.port());
  openStream(leaving);
  openStream(first);
  openStream(second);
  leaving.close();  // its stream ends; the others go on
  EXPECT_EQ(first.readBytes(kHeartbeatChunk.size(), 5s), kHeartbeatChunk);
  EXPECT_EQ(second.readBytes(kHeartbeatChunk.size(), 5s), kHeartbeatChunk);

  // A file request on another connection still works meanwhile.
  LoopbackClient files(service.port());
  ASSERT_TRUE(files.send("GET /index.json HTTP/1.1\r\nHost: " + service.address() + "\r\n\r\n"));
  auto response = files.readResponse();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->body, "{\"name\":\"work\"}");

  auto report = service.interrupt(5s);
  EXPECT_EQ(report, testing::exitedWith(0));
  EXPECT_EQ(service.process().stderrText(), "");
  // Heartbeats may have arrived before the stop, so only the tail is compared. The size check
  // comes first because the unsigned subtraction would wrap round for a shorter rest.
  for (LoopbackClient* client : {&first, &second}) {
    std::string rest = client->readUntilClose(2s);
    ASSERT_GE(rest.size(), kLastChunk.size());
    EXPECT_EQ(rest.substr(rest.size() - kLastChunk.size()), kLastChunk);
  }
}

TEST_F(LocalService, StreamOverHttp10IsUnframedAndClosedAtStop) {
  ASSERT_TRUE(service.ready());
  LoopbackClient client(service.port());
  ASSERT_TRUE(client.send("GET /__vesnaro/session?tab=2 HTTP/1.0\r\nHost: " + service.address() +
                          "\r\n\r\n"));
  std::string head = readHead(client);
  EXPECT_NE(head.find(" 200 OK\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
  // The same 29 bytes that the chunked form announces as 1d, here with no size line.
  EXPECT_EQ(client.readBytes(29), "data: vesnaro-session-ready\n\n");
  // Has to come before the first heartbeat is due, or the rest read below would not be empty.
  EXPECT_EQ(service.interrupt(5s), testing::exitedWith(0));
  EXPECT_EQ(client.readUntilClose(2s), "");  // nothing after the events, then the close
}

// Raises this process's descriptor limit (the launcher inherits it) for many streams.
bool raiseDescriptorLimit(rlim_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  // Without privileges the soft limit can rise only to the hard one. With a hard limit of 2048 and
  // 4000 wanted, the soft limit becomes 2048 and the result is false.
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  return setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= wanted;
}

TEST(LocalServiceLoad, AThousandStreamsAllBeatAndAllEndPromptlyAtInterrupt) {
  constexpr int kStreams = 1000;
  // Room for 4000 descriptors, raised before the launch because a child takes over its limits when
  // it is created.
  ASSERT_TRUE(raiseDescriptorLimit(4 * kStreams)) << "descriptor limit too low";
  testing::TempTree work{"index.html=<!doctype html>"};
  testing::LaunchedService service(work.root());
  ASSERT_TRUE(service.ready());
  std::string request =
      "GET /__vesnaro/session HTTP/1.1\r\nHost: " + service.address() + "\r\n\r\n";
  std::vector<std::unique_ptr<LoopbackClient>> clients;
  for (int i = 0; i < kStreams; ++i) {
    clients.push_back(std::make_unique<LoopbackClient>(service.port()));
    ASSERT_TRUE(clients.back()->send(request)) << i;
  }
  int beating = 0;
  for (auto& client : clients) {
    std::string seen = client->readUntilClose(0ms);  // drain what is there
    // The drain may have stopped in the middle of a heartbeat; adding single bytes completes it.
    // Five seconds without a byte give the stream up, and it is then missing from the count.
    while (seen.find(kHeartbeatChunk) == std::string::npos) {
      std::string more = client->readBytes(1, 5s);
      if (more.empty()) break;
      seen += more;
    }
    if (seen.find(kReadyChunk) != std::string::npos &&
        seen.find(kHeartbeatChunk) != std::string::npos) {
      ++beating;
    }
  }
  EXPECT_EQ(beating, kStreams);

  auto stopAt = Clock::now();
  // Only signals; the exit is awaited further down, after the end of each stream has been read.
  ASSERT_TRUE(service.process().signal(SIGINT).ok());
  int ended = 0;
  for (auto& client : clients) {
    std::string rest = client->readUntilClose(3s);
    // compare throws when its start lies beyond the end of the string, hence the size check before
    // it.
    if (rest.size() >= kLastChunk.size() &&
        rest.compare(rest.size() - kLastChunk.size(), kLastChunk.size(), kLastChunk) == 0) {
      ++ended;
    }
  }
  auto allEnded = Clock::now() - stopAt;
  EXPECT_EQ(ended, kStreams);
  EXPECT_EQ(service.process().wait(5s), testing::exitedWith(0));
  EXPECT_EQ(service.process().stderrText(), "");
  RecordProperty(
      "all_streams_ended_ms",
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(allEnded).count()));
  std::printf("all %d streams ended %lld ms after SIGINT\n", kStreams,
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(allEnded).count()));
}

}  // namespace
}  // namespace vesnaro::launcher
