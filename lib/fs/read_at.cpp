/*
 * Repeats positioned reads, each starting where the bytes so far end, until the length is met or a
 * read returns zero.
 */
#include "read_at.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace vesnaro::fs {

Result<std::size_t> readFullAt(int fd, char* out, std::size_t length, std::uint64_t offset) {
  std::size_t filled = 0;
  while (filled < length) {
    ssize_t n = ::pread(fd, out + filled, length - filled, static_cast<off_t>(offset + filled));
    if (n < 0 && errno == EINTR) continue;
    // An error after a partial read discards the count already filled.
    if (n < 0) return Error::fromErrno(errno);
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  return filled;
}

}  // namespace vesnaro::fs
