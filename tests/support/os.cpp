/*
 * Opens sockets and pipes that do not leak into programs started later, and asks the system about
 * processes. Each public function has a macOS body and another for Linux, picked at compile time;
 * the Linux queries about a pid read /proc, whose entries vanish with the process, and then return
 * nullopt.
 */
#include "tests/support/os.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#ifdef __APPLE__
#include <libproc.h>
#include <sys/sysctl.h>

#include <vector>
#endif

namespace vesnaro::testing {

namespace {

#ifdef __APPLE__
// No atomic flags here; the tests start no child between socket() and this.
bool setCloseOnExec(int fd, bool nonBlocking) {
  // The current flags are read first so that O_NONBLOCK is added to them and does not replace
  // them.
  int flags = ::fcntl(fd, F_GETFL);
  return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0 && flags >= 0 &&
         (!nonBlocking || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0);
}
#else
// The first value of a /proc/PID/status field ("SigCgt:", "VmRSS:"), as text.
std::optional<std::string> statusField(pid_t pid, std::string_view name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The text returned still has its leading blanks, which the number parsers of the callers
    // skip.
    if (line.starts_with(name)) return line.substr(name.size());
  }
  return std::nullopt;
}
#endif

}  // namespace

UniqueFd openStreamSocket(bool nonBlocking) {
#ifdef __APPLE__
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  if (fd && !setCloseOnExec(fd.get(), nonBlocking)) fd.reset();
  return fd;
#else
  return UniqueFd(
      ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0));
#endif
}

bool openPipe(int fds[2]) {
#ifdef __APPLE__
  if (::pipe(fds) != 0) return false;
  if (setCloseOnExec(fds[0], false) && setCloseOnExec(fds[1], false)) return true;
  ::close(fds[0]);
  ::close(fds[1]);
  return false;
#else
  return ::pipe2(fds, O_CLOEXEC) == 0;
#endif
}

std::optional<bool> catchesSignal(pid_t pid, int signal) {
#ifdef __APPLE__
  int name[] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
  kinfo_proc info{};
  std::size_t size = sizeof info;
  if (::sysctl(name, 4, &info, &size, nullptr, 0) != 0 || size == 0) return std::nullopt;
  return (info.kp_proc.p_sigcatch & (1u << (signal - 1))) != 0;
#else
  std::optional<std::string> mask = statusField(pid, "SigCgt:");
  if (!mask) return std::nullopt;
  // The mask is hexadecimal with signal n at bit n - 1: SIGTERM, 15, is bit 14, or 4000 in the
  // mask.
  return (std::stoull(*mask, nullptr, 16) & (1ull << (signal - 1))) != 0;
#endif
}

std::optional<long> residentKiB(pid_t pid) {
#ifdef __APPLE__
  proc_taskinfo info{};
  if (::proc_pidinfo(pid, PROC_PIDTASKINFO, 0, &info, sizeof info) != sizeof info) {
    return std::nullopt;
  }
  return static_cast<long>(info.pti_resident_size / 1024);
#else
  std::optional<std::string> kib = statusField(pid, "VmRSS:");
  if (!kib) return std::nullopt;
  // Parsing stops at the unit, so "5120 kB" gives 5120.
  return std::stol(*kib);
#endif
}

std::optional<int> openDescriptorCount(pid_t pid) {
#ifdef __APPLE__
  // Without a buffer the call only tells how much room is needed. The 16 spare entries allow for
  // descriptors opened before the second call, whose result is the one counted.
  int bytes = ::proc_pidinfo(pid, PROC_PIDLISTFDS, 0, nullptr, 0);
  if (bytes <= 0) return std::nullopt;
  std::vector<proc_fdinfo> fds(static_cast<std::size_t>(bytes) / sizeof(proc_fdinfo) + 16);
  bytes = ::proc_pidinfo(pid, PROC_PIDLISTFDS, 0, fds.data(),
                         static_cast<int>(fds.size() * sizeof(proc_fdinfo)));
  if (bytes <= 0) return std::nullopt;
  return static_cast<int>(static_cast<std::size_t>(bytes) / sizeof(proc_fdinfo));
#else
  std::error_code error;
  std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", error);
  if (error) return std::nullopt;
  int count = 0;
  // When pid is the calling process, the descriptor that the iterator holds on the directory is
  // counted too.
  for ([[maybe_unused]] const auto& entry : entries) ++count;
  return count;
#endif
}

long peakResidentKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
#ifdef __APPLE__
  return static_cast<long>(usage.ru_maxrss / 1024);  // bytes here, KiB on Linux
#else
  return usage.ru_maxrss;
#endif
}

}  // namespace vesnaro::testing
