// What the stress runs share: a work directory with a secret beside it, the launcher as a child
// process (ready line, descriptors, resident size), a blocking loopback HTTP client, figures.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/unique_fd.hpp"

namespace vesnaro::stress {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// base/secret.txt and base/outside/f.txt hold the secret; base/work is served.
struct Work {
  static constexpr std::size_t kBigSize = 2 << 20;
  std::string base;
  std::string root;
  std::string secret;   // one distinctive text, in every outside file
  std::string allowed;  // assets/allowed.txt and static/f.txt
  std::string big;      // assets/big.bin, kBigSize bytes

  Work();
  ~Work();
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;
  // True when bytes holds any 8-byte window of the secret.
  bool holdsSecret(std::string_view bytes) const;
};

class Launcher {
 public:
  // Starts path -no-browser -root root, with the descriptor limit lowered to fdLimit when
  // given, and waits up to 15 s for the ready line. Throws on failure.
  Launcher(const std::string& path, const std::string& root, std::optional<int> fdLimit = {});
  ~Launcher();
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  int port() const { return port_; }
  const std::string& host() const { return host_; }  // "127.0.0.1:PORT"
  pid_t pid() const { return pid_; }
  bool alive();
  int openDescriptors() const;
  long residentKiB() const;
  std::string stderrText() const;
  // Ctrl+C and the exit status (or 128 + signal); kills after 10 s.
  int stop();

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string host_;
  std::string stderrPath_;
  std::optional<int> exitStatus_;
};

struct Response {
  int status = 0;
  std::string head;
  std::string body;
};

// One keep-alive connection with blocking I/O under a per-call time limit.
class Client {
 public:
  static std::optional<Client> open(int port,
                                    std::chrono::milliseconds limit = std::chrono::seconds(5));
  bool send(std::string_view bytes);
  // The next response; for HEAD pass isHead. nullopt on a broken or timed-out connection.
  std::optional<Response> receive(bool isHead = false);
  // Reads until marker has arrived (what was read stays in the buffer); false on EOF or time.
  bool receiveUntil(std::string_view marker);
  int fd() const { return fd_.get(); }

 private:
  explicit Client(UniqueFd fd) : fd_(std::move(fd)) {}
  bool fill();
  std::optional<std::string> takeLine();
  bool takeBody(std::size_t length, std::string& body);
  bool takeChunked(std::string& body);

  UniqueFd fd_;
  std::string buffer_;
  std::size_t scanned_ = 0;
};

std::string getRequest(const std::string& host, std::string_view path,
                       std::string_view extraHeaders = {});

// Latency samples in microseconds.
struct Latencies {
  std::vector<double> micros;
  double percentile(double p) const;
};

// Raises this process's descriptor limit to at least want (up to the hard limit, or beyond it
// as root); returns the soft limit in force afterwards.
long raiseDescriptorLimit(long want);

// Waits until the launcher's descriptor count is at most target or limit passes; the count.
int settleDescriptors(Launcher& launcher, int target, Seconds limit);

}  // namespace vesnaro::stress
