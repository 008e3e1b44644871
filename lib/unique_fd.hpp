// UniqueFd: sole owner of a file descriptor, closed on every way out of its scope; UniqueSocket
// the same for a socket, which Windows closes by another call than a file.
#pragma once

#ifdef _WIN32
#include <io.h>
#include <winsock2.h>
#else
#include <unistd.h>
#endif

#include <utility>

namespace vesnaro {

namespace detail {
#ifdef _WIN32
inline void closeFile(int fd) { ::_close(fd); }
// Windows keeps socket handles below 2^32, so a socket fits the int every descriptor here is.
inline void closeSocket(int fd) { ::closesocket(static_cast<SOCKET>(fd)); }
#else
inline void closeFile(int fd) { ::close(fd); }
#endif
}  // namespace detail

template <void (*kClose)(int)>
class BasicUniqueFd {
 public:
  BasicUniqueFd() = default;
  explicit BasicUniqueFd(int fd) : fd_(fd) {}
  BasicUniqueFd(BasicUniqueFd&& other) noexcept : fd_(other.release()) {}
  BasicUniqueFd& operator=(BasicUniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  BasicUniqueFd(const BasicUniqueFd&) = delete;
  BasicUniqueFd& operator=(const BasicUniqueFd&) = delete;
  ~BasicUniqueFd() { reset(); }

  int get() const { return fd_; }
  bool isOpen() const { return fd_ >= 0; }
  explicit operator bool() const { return isOpen(); }
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any; close errors are not reported.
  void reset(int fd = -1) {
    if (fd_ >= 0) kClose(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;  // -1 when empty
};

using UniqueFd = BasicUniqueFd<detail::closeFile>;
#ifdef _WIN32
using UniqueSocket = BasicUniqueFd<detail::closeSocket>;
#else
using UniqueSocket = UniqueFd;
#endif

}  // namespace vesnaro
