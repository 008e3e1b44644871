/*
 * Walks a fixed port range upwards through a caller-supplied listen function and returns the first
 * listener that opens, or one error built from all the attempts.
 */
#include "src/ports.hpp"

#include <fmt/format.h>

#include <vector>

namespace vesnaro::launcher {

Result<net::Listener> listenLocalPorts(const net::ListenFn& listen) {
  std::vector<Error> failures;
  for (int port = kFirstPort; port <= kLastPort; ++port) {
    std::string address = fmt::format("127.0.0.1:{}", port);
    Result<net::Listener> listener = listen("tcp4", address);
    if (listener) return listener;
    // The address is wrapped in so that each joined failure names its port.
    failures.push_back(Error::wrap(address, listener.error()));
  }
  return Error::wrap(fmt::format("cannot bind any local playback port ({}-{}); close other local "
                                 "playback windows or free a port and retry",
                                 kFirstPort, kLastPort),
                     Error::join(failures));
}

}  // namespace vesnaro::launcher
