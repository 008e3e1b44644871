// Connections spread over the event loops as they are accepted, each served on its own loop for
// its whole life; the count of loops the server makes unless told.
#include <gtest/gtest.h>
#include <sched.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/routes.hpp"
#include "tests/support/test_server.hpp"

namespace vesnaro::http::testing {
namespace {

std::string threadName() {
  return std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
}

// Answers with the name of the thread that served the request.
HandlerPtr threadReporter() {
  return handlerOf([](ResponseWriter& writer, Request&) -> Task<void> {
    (void)co_await writer.write(threadName());
  });
}

// One request; the thread that answered it, empty if the answer was wrong.
std::string ask(LoopbackClient& client) {
  if (!client.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n")) return "";
  auto response = client.readResponse();
  return response && response->status == 200 ? response->body : "";
}

// Six connections on three loops: two on each, taken in turn as they come, and every request of
// a connection answered by the thread that answered its first, parked between requests or not.
class FixedLoops : public ::testing::TestWithParam<Waiting> {};

TEST_P(FixedLoops, ConnectionsTakeTheLoopsInTurnAndStayOnTheirOwn) {
  ServerOptions options = waitingOptions(testOptions(), GetParam());
  options.threads = 3;
  TestServer server(threadReporter(), options);
  std::vector<std::unique_ptr<LoopbackClient>> clients;
  std::vector<std::string> home;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(std::make_unique<LoopbackClient>(server.port()));
    home.push_back(ask(*clients.back()));
    ASSERT_FALSE(home.back().empty());
  }
  EXPECT_EQ(std::set<std::string>(home.begin(), home.begin() + 3).size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(home[i + 3], home[i]) << "connection " << i + 3;
  for (int round = 0; round < 20; ++round) {
    for (std::size_t i = 0; i < clients.size(); ++i) {
      ASSERT_EQ(ask(*clients[i]), home[i]) << "connection " << i << ", round " << round;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(All, FixedLoops, ::testing::ValuesIn(kWaitings),
                         [](const auto& info) { return std::string(info.param.name); });

#if VESNARO_LINUX_ROUTES
// The count follows the CPU set the process runs in, not the machine's count of cores.
TEST(DefaultLoops, OneForEveryTwoCpusOfTheSetAtMostThree) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) cpus.push_back(cpu);
  }
  const unsigned expected[] = {1, 1, 2, 2, 3, 3, 3};
  for (unsigned want = 1; want <= 7 && want <= cpus.size(); ++want) {
    cpu_set_t some;
    CPU_ZERO(&some);
    for (unsigned i = 0; i < want; ++i) CPU_SET(cpus[i], &some);
    ASSERT_EQ(::sched_setaffinity(0, sizeof some, &some), 0);
    EXPECT_EQ(defaultLoopCount(), expected[want - 1]) << want << " CPUs";
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
}
#endif

}  // namespace
}  // namespace vesnaro::http::testing
