// Many loopback connections at once on one event loop: the keep-alive crowd, the slow clients
// and the aborted downloads.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace vesnaro::stress {

struct CrowdResult {
  int served = 0;  // connections that got both of their responses right
  int failed = 0;
  int peakOpen = 0;   // connections open at once on the client side
  int serverFds = 0;  // the launcher's descriptors while all were open
};
// n connections; each sends one request, waits until every connection has its first response
// (so all are open together), then sends a second on the same connection. onAllOpen runs once
// at that moment and returns the launcher's descriptor count.
CrowdResult runKeepAliveCrowd(int port, const std::string& request, std::size_t bodySize, int n,
                              const std::function<int()>& onAllOpen);

struct SlowResult {
  int cut = 0;       // closed by the server
  int cutEarly = 0;  // closed before minCut
  int notCut = 0;    // still open at giveUp
  int connectFailed = 0;
  double firstCutSeconds = 0;
  double lastCutSeconds = 0;
};
// n clients that send a request head one byte every dribble, never finishing it. Returns once
// every one has been cut or giveUp has passed since its connect.
SlowResult runSlowClients(int port, const std::string& host, int n,
                          std::chrono::milliseconds dribble, std::chrono::milliseconds minCut,
                          std::chrono::milliseconds giveUp);

struct AbortResult {
  int issued = 0;
  int aborted = 0;   // closed by us before the end of the body
  int complete = 0;  // the random point fell past the end
  int failed = 0;    // connect failed, or a status other than 200/206
  long long bytes = 0;
};
// n downloads of path (size bytes), concurrency at a time, each cut by the client at a random
// point (half by reset, half by an orderly close); one in ten asks for a range.
AbortResult runAbortedDownloads(int port, const std::string& host, const std::string& path,
                                std::size_t size, int n, int concurrency, unsigned seed);

}  // namespace vesnaro::stress
