#include "write_all.hpp"

#include <unistd.h>

#include <cerrno>

namespace vesnaro {

Status writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::fromErrno(errno);
    // A write of a non-empty text that takes nothing would never end.
    if (n == 0) return Error::fromErrno(EIO);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace vesnaro
