// What tests need of the system beyond POSIX, by each platform's own means: Linux has atomic
// close-on-exec flags and /proc, macOS has neither and answers through fcntl, sysctl and libproc.
// Free of GoogleTest, so the stress harness uses it as well.
#pragma once

#include <sys/types.h>

#include <optional>

#include "lib/unique_fd.hpp"

namespace vesnaro::testing {

// An IPv4 stream socket, close-on-exec, non-blocking when asked; empty (errno set) if refused.
UniqueFd openStreamSocket(bool nonBlocking = false);

// A pipe with both ends close-on-exec; false (errno set) if refused.
bool openPipe(int fds[2]);

// Facts the system keeps about a running process; nullopt where it cannot tell.
std::optional<bool> catchesSignal(pid_t pid, int signal);  // a handler is installed
std::optional<long> residentKiB(pid_t pid);                // resident memory now
std::optional<int> openDescriptorCount(pid_t pid);

// The most memory this process has had resident at once.
long peakResidentKiB();

}  // namespace vesnaro::testing
