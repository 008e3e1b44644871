/*
 * Fills the buffer by repeated positioned reads, each starting at offset plus what is already
 * filled, until length is reached or a read yields nothing. An error part-way returns the error
 * alone, without the count read so far.
 */
#include "read_at.hpp"

#include <sys/types.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>

#include <algorithm>
#endif

#include <cerrno>

namespace vesnaro::fs {

Result<std::size_t> readFullAt(int fd, char* out, std::size_t length, std::uint64_t offset) {
  std::size_t filled = 0;
#ifdef _WIN32
  // ReadFile at an offset of its own is Windows' pread.
  auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) return Error::fromErrno(EBADF);
  while (filled < length) {
    std::uint64_t at = offset + filled;
    OVERLAPPED position{};
    // The offset travels in two 32-bit halves: 0x100000002 becomes Offset 2 and OffsetHigh 1.
    position.Offset = static_cast<DWORD>(at);
    position.OffsetHigh = static_cast<DWORD>(at >> 32);
    // A DWORD holds 32 bits, so larger requests go in pieces of at most 1 GiB.
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(length - filled, 1u << 30));
    DWORD n = 0;
    if (!::ReadFile(handle, out + filled, want, &n, &position)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      return Error::fromErrno(::GetLastError() == ERROR_INVALID_FUNCTION ? ESPIPE : EIO);
    }
    if (n == 0) break;
    filled += n;
  }
#else
  while (filled < length) {
    ssize_t n = ::pread(fd, out + filled, length - filled, static_cast<off_t>(offset + filled));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::fromErrno(errno);
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
#endif
  return filled;
}

}  // namespace vesnaro::fs
