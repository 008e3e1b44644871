// The listener as Windows makes it, under Wine: held for itself alone and never inherited.
#include <gtest/gtest.h>
#include <winsock2.h>

#include <string>

#include "lib/net/listener.hpp"

namespace vesnaro::net {
namespace {

int socketOption(int fd, int name) {
  int value = -1;
  int size = sizeof value;
  if (::getsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, name, reinterpret_cast<char*>(&value),
                   &size) != 0) {
    return -::WSAGetLastError();
  }
  return value;
}

TEST(WindowsListener, HoldsItsPortAloneAndIsNeverInherited) {
  Result<Listener> first = listenTcp("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(first) << first.error().message();
  const std::string& address = first->localAddress();
  ASSERT_TRUE(address.starts_with("127.0.0.1:")) << address;
  ASSERT_NE(address, "127.0.0.1:0");

  // SO_REUSEADDR would let another program bind the port we hold on Windows.
  EXPECT_EQ(socketOption(first->fd(), SO_EXCLUSIVEADDRUSE), 1);
  EXPECT_EQ(socketOption(first->fd(), SO_REUSEADDR), 0);
  Result<Listener> second = listenTcp("tcp4", address);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "listen tcp4 " + address + ": bind: address already in use");

  DWORD flags = 0;
  ASSERT_TRUE(
      ::GetHandleInformation(reinterpret_cast<HANDLE>(static_cast<SOCKET>(first->fd())), &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);

  ASSERT_TRUE(first->close());
  Result<Listener> again = listenTcp("tcp4", address);
  EXPECT_TRUE(again) << again.error().message();
}

}  // namespace
}  // namespace vesnaro::net
