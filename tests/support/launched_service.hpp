// LaunchedService: the built launcher started with -no-browser on a work directory, up to its
// ready line, so end-to-end tests talk to the real program over loopback.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace vesnaro::testing {

class LaunchedService {
 public:
  // Starts VESNARO_LAUNCHER_PATH; ready() is false when no ready line came within the wait.
  explicit LaunchedService(const std::string& root, std::vector<std::string> extraArgs = {},
                           std::chrono::milliseconds wait = std::chrono::milliseconds(10'000));

  bool ready() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  const std::string& address() const { return address_; }  // "127.0.0.1:PORT"
  Process& process() { return *process_; }

  // SIGINT, then the exit report within the wait.
  ExitOutcome interrupt(std::chrono::milliseconds wait = std::chrono::seconds(10));

 private:
  std::optional<Process> process_;
  std::uint16_t port_ = 0;
  std::string address_;
};

}  // namespace vesnaro::testing
