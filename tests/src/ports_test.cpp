/*
 * Checks how listenLocalPorts walks ports 18760 to 18769: in order, once each, stopping at the
 * first that binds, with one combined error when none does. The listen step is passed in as a
 * callable, so FakeListen can play it without opening a socket, failing by port number and
 * recording each call. The Bind table compares those calls and the outcome, and the last test pins
 * the full error text and the causes beneath it.
 */
#include "src/ports.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

namespace vesnaro::launcher {
namespace {

// Stands in for the platform listen: the ports in `taken` fail as a bound port does, the one
// in `exhausted` as a process out of descriptors does, every other port succeeds.
struct FakeListen {
  std::set<int> taken;
  // 0 means no such port, as the ports tried start at 18760.
  int exhausted = 0;
  std::vector<std::string> calls;  // "network address", in call order

  Result<net::Listener> operator()(std::string_view network, std::string_view address) {
    calls.push_back(fmt::format("{} {}", network, address));
    int port = std::stoi(std::string(address.substr(address.rfind(':') + 1)));
    std::string context = fmt::format("listen {} {}", network, address);
    // Tested before taken, so a port in both reports EMFILE; all_fail_mixed and the error text
    // test rely on that.
    if (port == exhausted) {
      return Error::wrap(context, Error::wrap("socket", Error::fromErrno(EMFILE)));
    }
    if (taken.count(port) != 0) {
      return Error::wrap(context, Error::wrap("bind", Error::fromErrno(EADDRINUSE)));
    }
    // The socket is empty; the tests read back only the address.
    return net::Listener(UniqueSocket(), std::string(address));
  }
};

// Both ends are included: portsFrom(18760, 18768) leaves just 18769 free.
std::set<int> portsFrom(int first, int last) {
  std::set<int> ports;
  for (int p = first; p <= last; ++p) ports.insert(p);
  return ports;
}

// The full call list expected when the walk ends at last: callsUpTo(18762) holds three entries,
// for 18760, 18761 and 18762.
std::vector<std::string> callsUpTo(int last) {
  std::vector<std::string> calls;
  for (int p = 18760; p <= last; ++p) calls.push_back(fmt::format("tcp4 127.0.0.1:{}", p));
  return calls;
}

struct BindCase {
  const char* name;
  std::set<int> taken;
  int exhausted;
  const char* boundTo;  // nullptr when nothing binds
  // The bound port on success, or 18769 when the whole range fails.
  int lastTried;
};

const BindCase kBindCases[] = {
    {"first_free", {}, 0, "127.0.0.1:18760", 18760},
    {"first_taken", {18760}, 0, "127.0.0.1:18761", 18761},
    {"only_last_free", portsFrom(18760, 18768), 0, "127.0.0.1:18769", 18769},
    {"other_failure_moves_on", {18760}, 18761, "127.0.0.1:18762", 18762},
    {"all_taken", portsFrom(18760, 18769), 0, nullptr, 18769},
    {"all_fail_mixed", portsFrom(18760, 18769), 18765, nullptr, 18769},
};

class Bind : public testing::TestWithParam<BindCase> {};

TEST_P(Bind, TriesEachPortOnceInOrderAndStopsAtTheFirstSuccess) {
  const BindCase& c = GetParam();
  FakeListen fake{c.taken, c.exhausted, {}};
  // The lambda refers to fake instead of handing it over, so the calls are recorded in the object
  // inspected below and not in a copy.
  Result<net::Listener> listener =
      listenLocalPorts([&fake](std::string_view n, std::string_view a) { return fake(n, a); });
  // Comparing whole lists checks the order, the absence of repeats and that nothing is tried after
  // a success, all at once.
  EXPECT_EQ(fake.calls, callsUpTo(c.lastTried));
  if (c.boundTo != nullptr) {
    ASSERT_TRUE(listener) << listener.error().message();
    EXPECT_EQ(listener->localAddress(), c.boundTo);
  } else {
    ASSERT_FALSE(listener);
  }
}

INSTANTIATE_TEST_SUITE_P(All, Bind, testing::ValuesIn(kBindCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(ListenLocalPorts, AllFailingGivesTheTenLineError) {
  FakeListen fake{portsFrom(18760, 18769), 18763, {}};
  Result<net::Listener> listener =
      listenLocalPorts([&fake](std::string_view n, std::string_view a) { return fake(n, a); });
  ASSERT_FALSE(listener);
  // One line per port, joined by newlines with none at the end. Each address shows twice: first as
  // the line's label, then inside the context that FakeListen adds.
  EXPECT_EQ(listener.error().message(),
            "cannot bind any local playback port (18760-18769); close other local playback "
            "windows or free a port and retry: "
            "127.0.0.1:18760: listen tcp4 127.0.0.1:18760: bind: address already in use\n"
            "127.0.0.1:18761: listen tcp4 127.0.0.1:18761: bind: address already in use\n"
            "127.0.0.1:18762: listen tcp4 127.0.0.1:18762: bind: address already in use\n"
            "127.0.0.1:18763: listen tcp4 127.0.0.1:18763: socket: too many open files\n"
            "127.0.0.1:18764: listen tcp4 127.0.0.1:18764: bind: address already in use\n"
            "127.0.0.1:18765: listen tcp4 127.0.0.1:18765: bind: address already in use\n"
            "127.0.0.1:18766: listen tcp4 127.0.0.1:18766: bind: address already in use\n"
            "127.0.0.1:18767: listen tcp4 127.0.0.1:18767: bind: address already in use\n"
            "127.0.0.1:18768: listen tcp4 127.0.0.1:18768: bind: address already in use\n"
            "127.0.0.1:18769: listen tcp4 127.0.0.1:18769: bind: address already in use");
  // The system errors underneath stay visible through both layers of wrapping.
  EXPECT_TRUE(listener.error().is(Error::fromErrno(EADDRINUSE)));
  // Only 18763 failed this way, neither first nor last, so the search has to reach every port's
  // error.
  EXPECT_TRUE(listener.error().is(Error::fromErrno(EMFILE)));
}

}  // namespace
}  // namespace vesnaro::launcher
