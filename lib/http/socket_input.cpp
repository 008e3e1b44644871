#include "socket_input.hpp"

#include <boost/version.hpp>

#include "../routes.hpp"

// The mark is cleared only on the Boost release whose reactor internals were read for it; any
// other release takes the public route, where every read tries the socket first.
#if VESNARO_LINUX_ROUTES && defined(BOOST_ASIO_HAS_EPOLL) && \
    !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) && BOOST_VERSION == 108100
#define VESNARO_MARKS_DRAINED_READS 1
#include <sys/epoll.h>

#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/reactive_socket_service.hpp>
#include <cstdint>
#else
#define VESNARO_MARKS_DRAINED_READS 0
#endif

namespace vesnaro::http {

#if VESNARO_MARKS_DRAINED_READS
namespace {

// Asio's epoll reactor keeps a flag per descriptor and operation: whether the next one tries the
// call before it waits. It sets the flag on every readiness event and clears it only after a read
// that returns nothing, which is the end of a stream; no public call clears it. The flag, and
// what else deciding to clear it takes, are private, and are reached the one way C++ allows,
// through explicit instantiations. To take another Boost release here, check what each means
// there first, and the order the completion below relies on.

namespace asio = boost::asio;
using Reactor = asio::detail::epoll_reactor;
using Descriptor = Reactor::descriptor_state;
using Operation = asio::detail::scheduler_operation;
using SocketBase = asio::basic_socket<asio::ip::tcp, asio::io_context::executor_type>;
using SocketImpl =
    asio::detail::io_object_impl<asio::detail::reactive_socket_service<asio::ip::tcp>,
                                 asio::io_context::executor_type>;

struct TryFirstFlags {
  using type = bool (Descriptor::*)[Reactor::max_ops];
  friend type member(TryFirstFlags);
};
struct RegisteredEvents {
  using type = std::uint32_t Descriptor::*;
  friend type member(RegisteredEvents);
};
// The events of the descriptor's latest readiness, kept until the next.
struct LatestEvents {
  using type = unsigned int Operation::*;
  friend type member(LatestEvents);
};
struct EpollFd {
  using type = int Reactor::*;
  friend type member(EpollFd);
};
struct SocketImplementation {
  using type = SocketImpl SocketBase::*;
  friend type member(SocketImplementation);
};
template <class Tag, typename Tag::type Member>
struct Reach {
  friend typename Tag::type member(Tag) { return Member; }
};
template struct Reach<TryFirstFlags, &Descriptor::try_speculative_>;
template struct Reach<RegisteredEvents, &Descriptor::registered_events_>;
template struct Reach<LatestEvents, &Operation::task_result_>;
template struct Reach<EpollFd, &Reactor::epoll_fd_>;
template struct Reach<SocketImplementation, &SocketBase::impl_>;

// A short read does not empty the socket when the peer's close came before it: the end of the
// stream is still to read, and no later event will announce it. The reactor's events say so only
// with EPOLLRDHUP, which Asio does not ask for: true once they do, and the first call asks.
bool reportsPeerClose(Socket& socket, Descriptor& descriptor) {
  std::uint32_t& registered = descriptor.*member(RegisteredEvents{});
  if (registered & EPOLLRDHUP) return true;
  Reactor& reactor = asio::use_service<Reactor>(socket.get_executor().context());
  epoll_event event{};
  event.events = registered | EPOLLRDHUP;
  event.data.ptr = &descriptor;
  if (::epoll_ctl(reactor.*member(EpollFd{}), EPOLL_CTL_MOD, socket.native_handle(), &event) == 0) {
    registered = event.events;
  }
  return false;  // a close before now was not reported
}

}  // namespace

// Safe on one thread: an event for bytes that come after the short read reaches the loop's queue
// behind this completion, so it sets the flag again after this clears it. The descriptor is
// Asio's base operation by a private base, which only a C-style cast reaches.
void noteRead(Socket& socket, std::size_t read, std::size_t room) {
  if (read == 0 || read >= room) return;
  Descriptor* descriptor =
      (socket.*member(SocketImplementation{})).get_implementation().reactor_data_;
  if (!descriptor || !reportsPeerClose(socket, *descriptor)) return;
  const unsigned int latest = ((Operation*)descriptor)->*member(LatestEvents{});
  if (latest & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) return;
  (descriptor->*member(TryFirstFlags{}))[Reactor::read_op] = false;
}
#else
void noteRead(Socket&, std::size_t, std::size_t) {}
#endif

bool marksDrainedReads() { return VESNARO_MARKS_DRAINED_READS; }

}  // namespace vesnaro::http
