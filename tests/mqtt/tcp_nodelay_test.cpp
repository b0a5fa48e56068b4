// Nagle's algorithm turned off on the process's connections to one port,
// and only on those.
#include "mqtt/tcp_nodelay.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pyx {
namespace {

// Checks that disableNagleTowards sets TCP_NODELAY only on sockets connected to the given port.
// The test opens two loopback listeners, connects one client to each, then calls the function with
// the first listener's port. Socket owns one descriptor and closes it on destruction, loopback
// builds the address, listenOn reports the port the system bound, and noDelay reads the option
// back.
struct Socket {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ~Socket() { ::close(fd); }
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// A listener on a port the system picks.
std::uint16_t listenOn(const Socket& listener) {
  // Port 0 lets bind pick a free port, which getsockname then reads back.
  sockaddr_in address = loopback(0);
  EXPECT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(listener.fd, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

void connectTo(const Socket& client, std::uint16_t port) {
  const sockaddr_in address = loopback(port);
  ASSERT_EQ(::connect(client.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
}

int noDelay(const Socket& socket) {
  // Starting at -1 makes a failed getsockopt read as neither off nor on.
  int value = -1;
  socklen_t length = sizeof value;
  ::getsockopt(socket.fd, IPPROTO_TCP, TCP_NODELAY, &value, &length);
  return value;
}

TEST(TcpNoDelay, OnlyConnectionsToThePortAreChanged) {
  const Socket broker, other, toBroker, toOther;
  const std::uint16_t brokerPort = listenOn(broker);
  connectTo(toBroker, brokerPort);
  connectTo(toOther, listenOn(other));
  // A new connection starts with Nagle on, so a change by the call below shows up.
  ASSERT_EQ(noDelay(toBroker), 0);

  // One socket is expected to change, since toBroker is the only one whose peer is brokerPort.
  EXPECT_EQ(disableNagleTowards(brokerPort), 1);
  EXPECT_NE(noDelay(toBroker), 0);
  EXPECT_EQ(noDelay(toOther), 0);
  EXPECT_EQ(noDelay(broker), 0);  // a listener has no peer
}

}  // namespace
}  // namespace pyx
