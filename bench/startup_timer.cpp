// startup_timer: exec of a server to the moment it is usable, repeated; the clock starts right
// before the spawn, so both servers pay the same fork and exec.
//
//   startup_timer --mode ready --runs N [--stop-signal 2] -- launcher args...
//     until the ready line is read from the child's standard output;
//   startup_timer --mode answer --port P --runs N [--stop-signal 3] -- nginx args...
//     until the first answer to GET / (connect retried every 50 us while refused).
// After each run the child gets the stop signal and is waited for, so the port is free for the
// next. Prints {"ns":[...],"exitStatuses":[...]}; exits 1 when a run fails.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "bench_io.hpp"

extern char** environ;

namespace {

constexpr int64_t kRunLimitNs = 10'000'000'000;

pid_t runningChild = -1;  // killed on a failed run's exit, so no server outlives the timer

void killRunningChild() {
  if (runningChild <= 0) return;
  ::kill(runningChild, SIGKILL);
  ::waitpid(runningChild, nullptr, 0);
}

struct Child {
  pid_t pid = -1;
  int stdoutFd = -1;  // read end of the child's standard output, or -1
};

Child spawnChild(char** argv, bool isPipingStdout) {
  int pipeFds[2] = {-1, -1};
  if (isPipingStdout && ::pipe2(pipeFds, O_CLOEXEC) != 0) bench::failErrno("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (isPipingStdout) {
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // A timer started from a background job inherits SIGINT ignored; the server would then miss a
  // stop that lands before it installs its own handler, where a terminal's would end it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  Child child;
  int rc = posix_spawn(&child.pid, argv[0], &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    errno = rc;
    bench::failErrno(std::string("spawn ") + argv[0]);
  }
  runningChild = child.pid;
  if (isPipingStdout) {
    ::close(pipeFds[1]);
    child.stdoutFd = pipeFds[0];
  }
  return child;
}

// Returns the time the first line ("VESNARO_WEB_URL=...") was complete.
int64_t awaitReadyLine(const Child& child, int64_t limit) {
  std::string seen;
  char buffer[4096];
  while (bench::nowNs() < limit) {
    pollfd pfd{child.stdoutFd, POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    ssize_t n = ::read(child.stdoutFd, buffer, sizeof buffer);
    int64_t at = bench::nowNs();
    if (n <= 0) bench::fail("standard output closed before the ready line");
    seen.append(buffer, static_cast<size_t>(n));
    if (seen.find('\n') == std::string::npos) continue;
    if (seen.rfind("VESNARO_WEB_URL=http://127.0.0.1:", 0) != 0) bench::fail("not a ready line");
    return at;
  }
  bench::fail("no ready line in time");
}

// True once a complete response head with status 200 was read.
bool isAnswering(uint16_t port) {
  int fd = bench::connectLoopback(port);
  if (fd < 0) {
    if (errno != ECONNREFUSED) bench::failErrno("connect");
    return false;
  }
  bench::setReceiveTimeout(fd, 5);
  std::string request =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  bench::ResponseReader reader(fd, 64 * 1024);
  bench::ResponseHead head;
  bool isOk = bench::writeAll(fd, request) && reader.readHead(head) && head.status == 200;
  ::close(fd);
  return isOk;
}

int64_t awaitAnswer(const Child& child, uint16_t port, int64_t limit) {
  while (bench::nowNs() < limit) {
    if (isAnswering(port)) return bench::nowNs();
    int status = 0;
    if (::waitpid(child.pid, &status, WNOHANG) == child.pid) {
      runningChild = -1;
      bench::fail("server exited early");
    }
    timespec pause{0, 50'000};
    ::nanosleep(&pause, nullptr);
  }
  bench::fail("no answer in time");
}

int stopChild(const Child& child, int signal) {
  ::kill(child.pid, signal);
  int64_t limit = bench::nowNs() + kRunLimitNs;
  int status = 0;
  while (::waitpid(child.pid, &status, WNOHANG) == 0) {
    if (bench::nowNs() > limit) {
      bench::fail("server did not stop within 10 s");
    }
    timespec pause{0, 1'000'000};
    ::nanosleep(&pause, nullptr);
  }
  runningChild = -1;
  if (child.stdoutFd >= 0) ::close(child.stdoutFd);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
  bench::Args args(argc, argv);
  std::atexit(killRunningChild);
  std::string mode = args.text("mode");
  int64_t runs = args.number("runs");
  auto port = static_cast<uint16_t>(args.number("port", 0));
  auto signal = static_cast<int>(args.number("stop-signal", SIGINT));
  if (args.rest[0] == nullptr) bench::fail("missing command after --");
  if (mode != "ready" && mode != "answer") bench::fail("mode is ready or answer");
  bool isReadyMode = mode == "ready";

  std::vector<int64_t> times;
  std::vector<int> statuses;
  for (int64_t i = 0; i < runs; ++i) {
    int64_t start = bench::nowNs();
    Child child = spawnChild(args.rest, isReadyMode);
    int64_t at = isReadyMode ? awaitReadyLine(child, start + kRunLimitNs)
                             : awaitAnswer(child, port, start + kRunLimitNs);
    times.push_back(at - start);
    statuses.push_back(stopChild(child, signal));
  }
  std::printf("{\"ns\":[");
  for (size_t i = 0; i < times.size(); ++i) {
    std::printf("%s%lld", i ? "," : "", static_cast<long long>(times[i]));
  }
  std::printf("],\"exitStatuses\":[");
  for (size_t i = 0; i < statuses.size(); ++i) std::printf("%s%d", i ? "," : "", statuses[i]);
  std::printf("]}\n");
  return 0;
}
