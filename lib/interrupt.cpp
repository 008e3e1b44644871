/*
 * Turns SIGINT into a context's cancellation by way of a pipe, so that the handler only has to
 * write one byte. arm() starts a watcher thread on the read end before it installs the handler;
 * the watcher cancels the target for each interrupt byte and stops at a quit byte. release() puts
 * the earlier disposition back first, then sends the quit byte and joins the watcher. The pipe is
 * shared by successive registrations, which is why arm() empties it.
 */
#include "interrupt.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vesnaro {

namespace {

constexpr char kInterruptByte = 'i';
constexpr char kQuitByte = 'q';

struct WakePipe {
  int readFd = -1;
  int writeFd = -1;
};

// The handler may still be writing after the disposition has been restored, so the pipe is
// never closed: it lives as long as the process.
int gWakeWriteFd = -1;

extern "C" void onInterrupt(int) {
  // The signal may land between a failed call and the check of its errno, which the write below
  // could overwrite.
  int saved = errno;
  ssize_t ignored = ::write(gWakeWriteFd, &kInterruptByte, 1);  // full pipe: already pending
  (void)ignored;
  errno = saved;
}

Result<WakePipe> openWakePipe() {
  int fds[2];
  if (::pipe(fds) != 0) return Error::wrap("pipe", Error::fromErrno(errno));
  // Both ends are non-blocking: the handler cannot stall on a full pipe, and drain() stops at an
  // empty one.
  for (int fd : fds) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
        ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
      Error failed = Error::wrap("pipe", Error::fromErrno(errno));
      ::close(fds[0]);
      ::close(fds[1]);
      return failed;
    }
  }
  return WakePipe{fds[0], fds[1]};
}

const Result<WakePipe>& wakePipe() {
  static const Result<WakePipe> pipe = openWakePipe();
  return pipe;
}

// Bytes left by an earlier registration's late interrupts must not cancel this one's target.
void drain(int fd) {
  char buffer[256];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
}

void writeQuit(int fd) {
  // Unlike the handler's byte, this one may not be dropped, or join() would wait forever; a full
  // pipe is waited out until the watcher has read from it.
  while (::write(fd, &kQuitByte, 1) != 1) {
    if (errno != EAGAIN && errno != EINTR) return;
    pollfd entry{fd, POLLOUT, 0};
    ::poll(&entry, 1, -1);
  }
}

}  // namespace

Result<std::shared_ptr<InterruptRegistration>> InterruptRegistration::arm(Context target) {
  const Result<WakePipe>& pipe = wakePipe();
  if (!pipe) return Error::wrap("watch interrupts", pipe.error());
  drain(pipe->readFd);
  gWakeWriteFd = pipe->writeFd;
  std::shared_ptr<InterruptRegistration> reg(new InterruptRegistration());
  reg->target_ = std::move(target);
  try {
    // A shared_ptr captured here would keep the registration alive, so its destructor could not
    // run to stop the thread.
    reg->watcher_ = std::thread([raw = reg.get(), fd = pipe->readFd] { raw->watch(fd); });
  } catch (const std::system_error& e) {
    // Keeps the destructor from restoring previous_, which sigaction has not filled in yet.
    reg->released_ = true;
    return Error::wrap("watch interrupts", Error::fromErrno(e.code().value()));
  }
  struct sigaction action{};
  action.sa_handler = onInterrupt;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGINT, &action, &reg->previous_) != 0) {
    Error failed = Error::wrap("watch interrupts: sigaction", Error::fromErrno(errno));
    reg->released_ = true;
    // release() is now disabled, so the running watcher has to be stopped here.
    writeQuit(pipe->writeFd);
    reg->watcher_.join();
    return failed;
  }
  return reg;
}

InterruptRegistration::~InterruptRegistration() { release(); }

void InterruptRegistration::release() {
  if (released_.exchange(true)) return;
  ::sigaction(SIGINT, &previous_, nullptr);
  writeQuit(wakePipe()->writeFd);
  if (!watcher_.joinable()) return;
  // Reached when the last reference goes or release() is called on the watcher itself; a thread
  // cannot join itself.
  if (watcher_.get_id() == std::this_thread::get_id()) {
    watcher_.detach();
  } else {
    watcher_.join();
  }
}

void InterruptRegistration::watch(int wakeFd) {
  char buffer[64];
  while (true) {
    pollfd entry{wakeFd, POLLIN, 0};
    if (::poll(&entry, 1, -1) < 0 && errno != EINTR) return;
    ssize_t n = ::read(wakeFd, buffer, sizeof buffer);
    // Bytes count in order: "iiq" cancels twice, then ends the thread. A failed read gives -1 and
    // skips the loop.
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] == kQuitByte) return;
      target_.cancel();
    }
  }
}

}  // namespace vesnaro
