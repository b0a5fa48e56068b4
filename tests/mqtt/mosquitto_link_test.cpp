// The libmosquitto link on its own, against peers that are not brokers: a
// port nobody listens on, a listener that takes the connection and never
// answers, and a scripted TLS server that answers CONNECTs as a broker
// speaking only MQTT 3.1.1 does. Connect attempts end with the reason, once;
// a link destroyed mid-attempt calls nothing back; a refusal for the MQTT
// version makes the link speak 3.1.1. Also the texts made of the library's
// outcomes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mosquitto.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "mqtt/mosquitto_errors.h"
#include "mqtt/mosquitto_link.h"
#include "peers/mosquitto_peer.h"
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

// A broker that speaks only MQTT 3.1.1, as far as a CONNECT goes, over TLS
// with the real broker's certificate: a CONNECT of protocol level 5 gets the
// 3.1.1 refusal (return code 1, unacceptable protocol version) and the
// connection is closed; level 4 is accepted and the connection held. Keeps
// the levels it saw, in order. A thread of its own.
class Mqtt311OnlyBroker {
 public:
  explicit Mqtt311OnlyBroker(const test::MosquittoBroker& certificates) : ctx_(SSL_CTX_new(TLS_server_method())) {
    SSL_CTX_use_certificate_chain_file(ctx_, certificates.serverCertFile().c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, certificates.serverKeyFile().c_str(), SSL_FILETYPE_PEM);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~Mqtt311OnlyBroker() {
    thread_.request_stop();
    thread_.join();
    for (SSL* held : held_) {
      ::close(SSL_get_fd(held));
      SSL_free(held);
    }
    SSL_CTX_free(ctx_);
  }

  std::uint16_t port() const { return listener_.port; }
  std::vector<int> levels() const {
    const std::lock_guard lock(mutex_);
    return levels_;
  }

 private:
  void serve(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd ready{listener_.fd, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      const int fd = ::accept(listener_.fd, nullptr, nullptr);
      if (fd < 0) continue;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      const std::optional<int> level = SSL_accept(ssl) == 1 ? connectLevel(ssl) : std::nullopt;
      if (level) {
        const std::lock_guard lock(mutex_);
        levels_.push_back(*level);
      }
      const unsigned char connack[] = {0x20, 0x02, 0x00, static_cast<unsigned char>(level == 4 ? 0 : 1)};
      if (level) SSL_write(ssl, connack, sizeof connack);
      if (level == 4) {
        held_.push_back(ssl);
        continue;
      }
      SSL_shutdown(ssl);
      ::close(fd);
      SSL_free(ssl);
    }
  }

  // The protocol level of the CONNECT the client sends first.
  static std::optional<int> connectLevel(SSL* ssl) {
    unsigned char byte = 0;
    if (SSL_read(ssl, &byte, 1) != 1 || byte != 0x10) return std::nullopt;
    std::size_t length = 0;
    for (int shift = 0; shift < 28; shift += 7) {
      if (SSL_read(ssl, &byte, 1) != 1) return std::nullopt;
      length |= std::size_t{byte & 0x7Fu} << shift;
      if ((byte & 0x80) == 0) break;
    }
    std::vector<unsigned char> body(length);
    for (std::size_t got = 0; got < length;) {
      const int n = SSL_read(ssl, body.data() + got, static_cast<int>(length - got));
      if (n <= 0) return std::nullopt;
      got += static_cast<std::size_t>(n);
    }
    // The protocol name "MQTT" with its two length bytes, then the level.
    if (length < 7) return std::nullopt;
    return body[6];
  }

  SilentListener listener_;  // a listener nobody answers, until this one does
  SSL_CTX* ctx_;
  std::vector<SSL*> held_;  // the serving thread's until it is joined
  mutable std::mutex mutex_;
  std::vector<int> levels_;
  std::jthread thread_;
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

TEST(MosquittoLink, ABrokerThatRefusesMqtt5IsSpokenTo311) {
  const test::MosquittoBroker certificates;
  Mqtt311OnlyBroker broker(certificates);
  asio::io_context io;
  MosquittoLink link(io.get_executor(), loopback(broker.port()), MqttTlsOptions{certificates.caFile()}, 8);
  std::vector<std::optional<std::string>> outcomes;
  const auto connect = [&] {
    link.connect([&](std::optional<std::string> error) { outcomes.push_back(std::move(error)); });
    return runUntil(io, [&, before = outcomes.size()] { return outcomes.size() > before; });
  };
  ASSERT_TRUE(connect());
  EXPECT_EQ(outcomes.back(), "connection refused: unsupported protocol version");
  ASSERT_TRUE(connect());
  EXPECT_EQ(outcomes.back(), std::nullopt);
  EXPECT_TRUE(link.isLive());
  EXPECT_EQ(broker.levels(), (std::vector<int>{5, 4}));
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
