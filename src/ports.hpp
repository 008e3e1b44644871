// listenLocalPorts: the first free port of the playback range on the IPv4 loopback address.
#pragma once

#include "lib/error.hpp"
#include "lib/net/listener.hpp"

namespace vesnaro::launcher {

inline constexpr int kFirstPort = 18760;
inline constexpr int kLastPort = 18769;

// Tries each port of kFirstPort..kLastPort once, in order, with listen("tcp4", "127.0.0.1:PORT").
// When all fail, the error names the range and carries every port's failure, one per line.
Result<net::Listener> listenLocalPorts(const net::ListenFn& listen);

}  // namespace vesnaro::launcher
