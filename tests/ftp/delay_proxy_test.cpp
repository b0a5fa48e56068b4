// The delaying proxy the FTP and SFTP benchmarks put in front of their
// servers: bytes arrive whole and in order both ways, a half close travels
// through, a round trip costs at least the two delays, and a refused target
// closes the client's connection. Plain blocking sockets against a small
// echo server on 127.0.0.1.
#include "peers/delay_proxy.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "peers/process.h"

namespace pyx {
namespace {

using namespace std::chrono_literals;

constexpr auto kDelay = 25ms;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int connectTo(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in address = loopback(port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    throw std::runtime_error("cannot connect to the proxy");
  }
  return fd;
}

bool sendAll(int fd, std::string_view bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads `count` bytes, or up to the end when count is npos.
std::string receive(int fd, std::size_t count = std::string::npos) {
  std::string bytes;
  char buffer[65536];
  while (bytes.size() < count) {
    const std::size_t want = std::min(sizeof buffer, count - bytes.size());
    const ssize_t n = recv(fd, buffer, want, 0);
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

// Accepts one connection and sends back everything it reads; after the
// client's end it ends its side too.
class EchoServer {
 public:
  EchoServer() : listener_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("echo server cannot listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      char buffer[65536];
      for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        if (!sendAll(fd, std::string_view(buffer, static_cast<std::size_t>(n)))) break;
      }
      shutdown(fd, SHUT_WR);
      close(fd);
    });
  }
  ~EchoServer() {
    shutdown(listener_, SHUT_RDWR);  // wakes an accept still waiting
    thread_.join();
    close(listener_);
  }
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  int listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(DelayProxy, CarriesBytesBothWaysInOrderAndEachRoundTripTakesBothDelays) {
  EchoServer echo;
  test::DelayProxy proxy("127.0.0.1", echo.port(), kDelay);
  const int client = connectTo(proxy.port());

  // Past the handshake, one small round trip.
  ASSERT_TRUE(sendAll(client, "ping"));
  ASSERT_EQ(receive(client, 4), "ping");
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(sendAll(client, "pong"));
  ASSERT_EQ(receive(client, 4), "pong");
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 2 * kDelay);

  // Megabytes in many chunks, sent while the echo comes back, then the
  // client's end: all of it returns in order, followed by the echo's end.
  std::string bulk(6 << 20, '\0');
  for (std::size_t i = 0; i < bulk.size(); ++i) bulk[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::thread writer([&] {
    const std::string_view all(bulk);
    for (std::size_t at = 0; at < all.size(); at += 100000) {
      if (!sendAll(client, all.substr(at, 100000))) break;
    }
    shutdown(client, SHUT_WR);
  });
  const std::string back = receive(client);
  writer.join();
  close(client);
  EXPECT_EQ(back.size(), bulk.size());
  EXPECT_TRUE(back == bulk) << "the echo differs from what was sent";
  EXPECT_EQ(proxy.accepted(), 1u);
}

TEST(DelayProxy, ARefusedTargetClosesTheClientsConnection) {
  test::DelayProxy proxy("127.0.0.1", test::freeTcpPort(), kDelay);
  const int client = connectTo(proxy.port());
  EXPECT_EQ(receive(client), "");
  close(client);
}

}  // namespace
}  // namespace pyx
