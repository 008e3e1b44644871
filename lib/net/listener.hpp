// Listener: a bound, listening TCP socket and the local address it reports, plus the
// platform TCP listen that makes one.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "../error.hpp"
#include "../unique_fd.hpp"

namespace vesnaro::net {

class Listener {
 public:
  Listener(UniqueSocket fd, std::string localAddress)
      : fd_(std::move(fd)), localAddress_(std::move(localAddress)) {}

  // As read back from the system: "127.0.0.1:18760".
  const std::string& localAddress() const { return localAddress_; }
  int fd() const { return fd_.get(); }
  bool isOpen() const { return fd_.isOpen(); }
  // Hands the socket to its new owner (the server); close() is then a no-op.
  UniqueSocket release() { return std::move(fd_); }
  Status close();

 private:
  UniqueSocket fd_;           // listening, non-blocking, close-on-exec; empty once released
  std::string localAddress_;  // fixed at creation
};

// network, address -> listener; the shape that listenLocalPorts takes.
using ListenFn =
    std::function<Result<Listener>(std::string_view network, std::string_view address)>;

// IPv4 only ("tcp4"), a literal "A.B.C.D:PORT" address. Failures read
// "listen tcp4 ADDR: STEP: description".
Result<Listener> listenTcp(std::string_view network, std::string_view address);

}  // namespace vesnaro::net
