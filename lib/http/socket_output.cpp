#include "socket_output.hpp"

#include <signal.h>
#include <unistd.h>
#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <vector>

#include "../fs/read_at.hpp"
#include "../routes.hpp"
#if VESNARO_LINUX_ROUTES
#include <sys/sendfile.h>
#endif

namespace vesnaro::http {

namespace asio = boost::asio;

namespace {

constexpr std::uint64_t kMaxSendfileChunk = std::uint64_t{1} << 30;
constexpr std::size_t kCopyChunk = 64 * 1024;

// macOS's SDKs define MSG_NOSIGNAL too; its sockets also carry SO_NOSIGPIPE (refuseSigpipe).
#if defined(_WIN32)
constexpr int kSendFlags = 0;  // no SIGPIPE there; the socket itself is non-blocking
#elif defined(MSG_NOSIGNAL)
constexpr int kSendFlags = MSG_NOSIGNAL | MSG_DONTWAIT;
#else
constexpr int kSendFlags = MSG_DONTWAIT;
#endif

bool isFull(int code) { return code == EAGAIN || code == EWOULDBLOCK; }

#ifdef _WIN32
// WSASend is Windows' sendmsg; a full socket answers WSAEWOULDBLOCK, given here as EWOULDBLOCK.
ssize_t sendMessage(SOCKET sock, iovec* iov, int count, int flags) {
  constexpr int kMaxPieces = 64;
  WSABUF pieces[kMaxPieces];
  int used = std::min(count, kMaxPieces);
  for (int i = 0; i < used; ++i) {
    pieces[i].buf = static_cast<char*>(iov[i].iov_base);
    pieces[i].len = static_cast<ULONG>(std::min<std::size_t>(iov[i].iov_len, 1u << 30));
  }
  DWORD sent = 0;
  if (::WSASend(sock, pieces, static_cast<DWORD>(used), &sent, static_cast<DWORD>(flags), nullptr,
                nullptr) == 0) {
    return static_cast<ssize_t>(sent);
  }
  int code = ::WSAGetLastError();
  return code == WSAEWOULDBLOCK ? -EWOULDBLOCK : -code;
}
#else
ssize_t sendMessage(int sock, iovec* iov, int count, int flags) {
  msghdr message{};
  message.msg_iov = iov;
  message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(count);
  while (true) {
    ssize_t n = ::sendmsg(sock, &message, flags);
    if (n >= 0) return n;
    if (errno != EINTR) return -errno;
  }
}
#endif

// Linux's sendfile(2) raises SIGPIPE on a reset peer for the calling thread; the event-loop
// threads block it, so it waits here as a pending signal and is taken away before it can reach
// the process. XNU raises SIGPIPE for the process instead, so macOS relies on SO_NOSIGPIPE.
void discardPendingSigpipe() {
#ifdef _WIN32
  return;  // no SIGPIPE there
#else
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  sigset_t pending;
  while (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
#if VESNARO_LINUX_ROUTES
    timespec zero{0, 0};
    if (sigtimedwait(&pipe, nullptr, &zero) < 0) break;
#else
    int taken = 0;
    if (sigwait(&pipe, &taken) != 0) break;
#endif
  }
#endif
}

struct SendfileStep {
  std::uint64_t sent;
  int code;    // errno of a failed call, else 0
  bool atEnd;  // the file ended before want
};

// One sendfile(2) of up to want bytes from *position, which moves past what was sent. The one
// place the systems differ in how they splice a file into a socket.
SendfileStep sendfileChunk(Socket::native_handle_type sock, int fd, off_t* position,
                           std::uint64_t want) {
#if VESNARO_LINUX_ROUTES
  ssize_t n = ::sendfile(sock, fd, position, want);
  return {n > 0 ? static_cast<std::uint64_t>(n) : 0, n < 0 ? errno : 0, n == 0};
#elif defined(__APPLE__)
  off_t length = static_cast<off_t>(want);
  int r = ::sendfile(fd, sock, *position, &length, nullptr, 0);
  std::uint64_t sent = length > 0 ? static_cast<std::uint64_t>(length) : 0;
  *position += static_cast<off_t>(sent);
  return {sent, r < 0 ? errno : 0, r == 0 && sent == 0};
#else
  // No sendfile on this route: every file goes the way one on a volume without it goes.
  (void)sock, (void)fd, (void)position, (void)want;
  return {0, ENOSYS, false};
#endif
}

// macOS reports a file system without sendfile as ENOTSUP, which is not EOPNOTSUPP there.
bool sendfileRefuses(int code) {
  return code == EINVAL || code == ENOSYS || code == ENOTSOCK || code == EOPNOTSUPP ||
         code == ENOTSUP;
}

}  // namespace

void skipSent(iovec*& iov, int& count, std::size_t bytes) {
  while (count > 0 && bytes >= iov->iov_len) {
    bytes -= iov->iov_len;
    ++iov;
    --count;
  }
  if (count > 0) {
    iov->iov_base = static_cast<char*>(iov->iov_base) + bytes;
    iov->iov_len -= bytes;
  }
}

const Error& fileEndedEarly() {
  static const Error error = Error::make("http: file ended before the length to send");
  return error;
}

void SocketOutput::refuseSigpipe() {
#if defined(SO_NOSIGPIPE)
  int one = 1;
  ::setsockopt(socket_->native_handle(), SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
}

Error SocketOutput::sendFailed(int code) { return Error::wrap("write", Error::fromErrno(code)); }

ssize_t SocketOutput::sendOnce(iovec* iov, int count) {
  return sendMessage(socket_->native_handle(), iov, count, kSendFlags);
}

Task<bool> SocketOutput::waitWritable() {
  if (!socket_->is_open()) co_return false;
  auto [ec] = co_await socket_->async_wait(Socket::wait_write, asio::as_tuple(asio::use_awaitable));
  co_return !ec && socket_->is_open();
}

Result<bool> SocketOutput::sendNow(iovec*& iov, int& count) {
  while (count > 0) {
    ssize_t n = sendOnce(iov, count);
    if (n < 0) {
      auto code = static_cast<int>(-n);
      if (isFull(code)) return false;
      return sendFailed(code);
    }
    skipSent(iov, count, static_cast<std::size_t>(n));
  }
  return true;
}

Task<Status> SocketOutput::sendAll(iovec* iov, int count) {
  Result<bool> done = sendNow(iov, count);
  if (!done) co_return done.error();
  if (*done) co_return Status{};
  co_return co_await sendRest(iov, count);
}

Task<Status> SocketOutput::sendRest(iovec* iov, int count) {
  while (true) {
    if (!co_await waitWritable()) co_return sendFailed(ECANCELED);
    Result<bool> done = sendNow(iov, count);
    if (!done) co_return done.error();
    if (*done) co_return Status{};
  }
}

Task<Status> SocketOutput::sendAll(std::string_view bytes) {
  iovec iov = toIovec(bytes);
  co_return co_await sendAll(&iov, 1);
}

Result<SocketOutput::FileProgress> SocketOutput::sendFileNow(int fd, std::uint64_t& offset,
                                                             std::uint64_t& length) {
  auto position = static_cast<off_t>(offset);
  while (length > 0) {
    SendfileStep step =
        sendfileChunk(socket_->native_handle(), fd, &position, std::min(length, kMaxSendfileChunk));
    length -= step.sent;
    offset = static_cast<std::uint64_t>(position);
    if (step.sent > 0 && step.code == 0) continue;
    if (step.atEnd) return fileEndedEarly();
    if (step.code == EINTR || (step.sent > 0 && isFull(step.code))) continue;
    if (isFull(step.code)) return FileProgress::kFull;
    if (sendfileRefuses(step.code)) return FileProgress::kRefused;
    if (step.code == EPIPE) discardPendingSigpipe();
    return sendFailed(step.code);
  }
  return FileProgress::kSent;
}

Task<Status> SocketOutput::sendFileRest(int fd, std::uint64_t offset, std::uint64_t length,
                                        FileProgress progress) {
  while (true) {
    switch (progress) {
      case FileProgress::kSent:
        co_return Status{};
      case FileProgress::kRefused:
        co_return co_await copyFile(fd, offset, length);
      case FileProgress::kFull:
        if (!co_await waitWritable()) co_return sendFailed(ECANCELED);
        break;
    }
    Result<FileProgress> next = sendFileNow(fd, offset, length);
    if (!next) co_return next.error();
    progress = *next;
  }
}

// For descriptors the kernel cannot send from directly (pipes, some file systems).
Task<Status> SocketOutput::copyFile(int fd, std::uint64_t offset, std::uint64_t length) {
  std::vector<char> chunk(kCopyChunk);
  while (length > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, chunk.size()));
    Result<std::size_t> read = fs::readFullAt(fd, chunk.data(), want, offset);
    if (!read) co_return Error::wrap("write", read.error());
    if (*read == 0) co_return fileEndedEarly();
    Status sent = co_await sendAll(std::string_view(chunk.data(), *read));
    if (!sent) co_return sent;
    offset += *read;
    length -= *read;
  }
  co_return Status{};
}

}  // namespace vesnaro::http
