// The libmosquitto link on its own, against peers that are not brokers: a
// port nobody listens on, and a listener that takes the connection and
// never answers. Connect attempts end with the reason, once, and a link
// destroyed mid-attempt calls nothing back. Also the texts made of the
// library's outcomes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mosquitto.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "mqtt/mosquitto_errors.h"
#include "mqtt/mosquitto_link.h"
#include "peers/process.h"
#include "support/run_loop.h"

namespace pyx {
namespace {

// A TCP listener on loopback that completes handshakes in the kernel and
// never reads: a broker whose path swallows everything after the connect.
struct SilentListener {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  std::uint16_t port = 0;
  SilentListener() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd, 4);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd); }
};

MqttConfig loopback(std::uint16_t port) { return MqttConfig{"127.0.0.1", port, "bridge", "secret", "pyx-link-test"}; }

TEST(MosquittoLink, AConnectAttemptEndsOnceWithItsReason) {
  const SilentListener silent;
  struct Case {
    std::string name;
    std::uint16_t port;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"nobody listening", test::freeTcpPort(), "connection refused or reset"},
      {"nothing answered", silent.port, "not accepted by the broker within 10 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    MosquittoLink link(io.get_executor(), loopback(c.port), MqttTlsOptions{}, 8);
    std::vector<std::optional<std::string>> outcomes;
    link.connect([&](std::optional<std::string> error) { outcomes.push_back(std::move(error)); });
    ASSERT_TRUE(runUntil(io, [&] { return !outcomes.empty(); }));
    EXPECT_EQ(outcomes[0], c.error);
    EXPECT_FALSE(link.isLive());
    // Nothing more arrives, and the link refuses work without a connection.
    settle(io);
    EXPECT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(link.publish({"pyx/t", "{}", false, 0}, 0, [](auto) { ADD_FAILURE() << "completed"; }), "not connected");
    std::optional<std::string> subscribed;
    link.subscribe("pyx/#", 1, [&](std::optional<std::string> error) { subscribed = std::move(error); });
    EXPECT_EQ(subscribed, "not connected");
  }
}

TEST(MosquittoLink, DestroyedMidAttemptItCallsNothingBack) {
  const SilentListener silent;
  asio::io_context io;
  bool called = false;
  {
    MosquittoLink link(io.get_executor(), loopback(silent.port), MqttTlsOptions{}, 8);
    link.connect([&](std::optional<std::string>) { called = true; });
    // Part-way: the start may still run on its own thread.
    io.run_for(std::chrono::milliseconds(50));
  }
  drain(io);
  EXPECT_FALSE(called);
}

TEST(MosquittoErrors, LibraryOutcomesReadAsClauses) {
  struct Case {
    std::string got;
    std::string want;
  };
  const std::vector<Case> cases = {
      {libraryError(MOSQ_ERR_CONN_LOST, 0), "the connection was lost"},
      {libraryError(MOSQ_ERR_TLS, 0), "a TLS error occurred"},
      {libraryError(MOSQ_ERR_ERRNO, ECONNREFUSED), "connection refused"},
      {libraryError(MOSQ_ERR_EAI, 0), "host name lookup failed"},
      {connackRefusal(0x86), "connection refused: bad user name or password"},
      {connackRefusal(0x87), "connection refused: not authorized"},
      {reasonText(0x97), "quota exceeded"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);

  EXPECT_EQ(loggedReason("OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed"),
            "certificate verify failed");
  EXPECT_EQ(loggedReason("Error: host name verification failed."), "host name verification failed");
  EXPECT_EQ(loggedReason("Client pyx sending CONNECT"), std::nullopt);
  EXPECT_EQ(loggedReason("Error: "), std::nullopt);
}

}  // namespace
}  // namespace pyx
