// Reachability probes against loopback endpoints: one that accepts, one that
// refuses, and one that never answers (a listener whose accept queue is
// full drops new connection requests, so the probe can only time out).
#include "app/device/tcp_probe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

#include "support/run_loop.h"

namespace pyx {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

const tcp::endpoint kLoopbackAnyPort(asio::ip::make_address("127.0.0.1"), 0);

// A listener on 127.0.0.1 that accepts nothing and holds one connection in
// its accept queue, which is then full: the kernel drops further SYNs.
class SilentListener {
 public:
  explicit SilentListener(asio::io_context& io) : acceptor_(io), filler_(io) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(kLoopbackAnyPort);
    acceptor_.listen(0);
    filler_.connect(acceptor_.local_endpoint());
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  tcp::acceptor& acceptor() { return acceptor_; }

 private:
  tcp::acceptor acceptor_;
  tcp::socket filler_;
};

TEST(TcpProbeTest, ReachableEndpointIsTrueAndTheConnectionClosedAtOnce) {
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    asio::io_context io;
    tcp::acceptor acceptor(io, kLoopbackAnyPort);
    std::optional<tcp::socket> accepted;
    acceptor.async_accept([&](const boost::system::error_code& error, tcp::socket socket) {
      if (!error) accepted.emplace(std::move(socket));
    });

    EXPECT_TRUE(complete(io, probe(io.get_executor(), host, acceptor.local_endpoint().port(), 5s))) << host;

    ASSERT_TRUE(runUntil(io, [&] { return accepted.has_value(); })) << host;
    char byte = 0;
    boost::system::error_code readError;
    asio::read(*accepted, asio::buffer(&byte, 1), readError);
    EXPECT_EQ(readError, asio::error::eof) << host;
  }
}

TEST(TcpProbeTest, RefusedOrUnusableEndpointIsFalse) {
  asio::io_context io;
  std::uint16_t closedPort = 0;
  {
    tcp::acceptor acceptor(io, kLoopbackAnyPort);
    closedPort = acceptor.local_endpoint().port();
  }
  EXPECT_FALSE(complete(io, probe(io.get_executor(), "127.0.0.1", closedPort, 5s)));
  EXPECT_FALSE(complete(io, probe(io.get_executor(), "127.0.0.1", 0, 5s)));
  EXPECT_FALSE(complete(io, probe(io.get_executor(), "", 80, 5s)));
}

TEST(TcpProbeTest, EndpointThatNeverAnswersIsFalseAtTheTimeOut) {
  asio::io_context io;
  SilentListener listener(io);
  EXPECT_FALSE(complete(io, probe(io.get_executor(), "127.0.0.1", listener.port(), 300ms)));

  // The same port answers once the queue has room again: the false above
  // was the time-out, not a refusal.
  tcp::socket taken(io);
  listener.acceptor().accept(taken);
  EXPECT_TRUE(complete(io, probe(io.get_executor(), "127.0.0.1", listener.port(), 5s)));
}

TEST(TcpProbeTest, CancelledProbeAnswersFalseWithoutWaitingForItsTimeOut) {
  asio::io_context io;
  SilentListener listener(io);
  asio::cancellation_signal signal;
  std::optional<bool> result;
  asio::co_spawn(io, probe(io.get_executor(), "127.0.0.1", listener.port(), std::chrono::hours(1)),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr error, bool reachable) {
                   ASSERT_FALSE(error);
                   result = reachable;
                 }));
  settle(io);
  signal.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(runUntil(io, [&] { return result.has_value(); }));
  EXPECT_FALSE(*result);
}

}  // namespace
}  // namespace pyx
