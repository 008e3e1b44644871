// Raw loopback sockets for tests: a listening socket on an ephemeral port, and a client that
// sends exact bytes and reads with a deadline, so a test sees the wire as it is.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/unique_fd.hpp"

namespace vesnaro::testing {

struct LoopbackListener {
  UniqueSocket fd;      // bound to 127.0.0.1, listening, non-blocking, close-on-exec
  std::uint16_t port;   // chosen by the system
  std::string address;  // "127.0.0.1:PORT"
};

// Aborts the test (ADD_FAILURE and an empty fd) when the system refuses.
LoopbackListener listenLoopback();

// A response as read off the wire.
struct WireResponse {
  std::string head;  // status line and fields, without the empty line
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;                     // decoded when chunked
  std::string rawBody;                  // as sent
  std::vector<std::size_t> chunkSizes;  // chunked only, the final 0 included

  // First value of a field, case-insensitive; nullopt when absent.
  std::optional<std::string> field(std::string_view name) const;
};

class LoopbackClient {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kDefaultWait{5'000};

  // Connects to 127.0.0.1:port; isOpen() is false when that fails.
  explicit LoopbackClient(std::uint16_t port);

  bool isOpen() const { return fd_.isOpen(); }
  int fd() const { return fd_.get(); }

  bool send(std::string_view bytes);
  // Half-closes: the server sees end of stream while this side may still read.
  void shutdownWrite();
  void close() { fd_.reset(); }

  // Reads until the peer closes or the wait passes; what arrived either way.
  std::string readUntilClose(std::chrono::milliseconds wait = kDefaultWait);
  // Reads until at least n bytes have arrived (more may be kept for later reads).
  std::string readBytes(std::size_t n, std::chrono::milliseconds wait = kDefaultWait);
  // Hands up to n bytes to sink as they arrive, keeping none; returns how many came. Gives up
  // once nothing has arrived for stallLimit, so a slow machine is not taken for a stall.
  std::uint64_t readInto(std::uint64_t n, std::chrono::milliseconds stallLimit,
                         const std::function<void(std::string_view)>& sink);
  // True when the peer has closed (end of stream seen) within the wait.
  bool waitForClose(std::chrono::milliseconds wait = kDefaultWait);
  // Reads one response: the head, then a body framed by Content-Length or chunked coding, or
  // everything up to the close when neither is present and withoutBody is false.
  std::optional<WireResponse> readResponse(bool withoutBody = false,
                                           std::chrono::milliseconds wait = kDefaultWait);

 private:
  // Appends what arrives to pending_; false on close, error or deadline.
  bool fill(Clock::time_point deadline);
  std::optional<std::string> takeLine(Clock::time_point deadline);
  std::optional<std::string> takeBytes(std::size_t n, Clock::time_point deadline);

  UniqueSocket fd_;
  std::string pending_;  // received, not yet handed out
  bool closed_ = false;  // end of stream seen
};

// Parses "HTTP/1.1 200 OK\r\nName: value\r\n..." (no empty line) into status and fields.
bool parseResponseHead(std::string_view head, WireResponse& out);

}  // namespace vesnaro::testing
