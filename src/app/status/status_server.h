// The status server: serves the status page at "/", its live updates as
// server-sent events at "/events" (a fresh snapshot after every change of the
// model), POST /start, GET (and HEAD) /healthz and /metrics, with Beast on
// the bridge's loop. Only requests naming this server in Host are answered,
// and only requests framed one way (see request_framing.h). Everything is bounded: request size, connections, live
// viewers and idle time, so a bad client cannot grow memory or hold the loop.
// Built by the program after its application model, and stopped before the
// model goes away. Loop thread only: listen(), stop() and the destructor are
// called on the loop (or before it runs), and the AppView is only touched
// there.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "app/app_view.h"
#include "app/log_sink.h"

namespace pyx {

namespace asio = boost::asio;

struct ListenAddress;
struct StatusServerShared;

struct StatusServerLimits {
  std::size_t maxConnections = 64;   // beyond this, new connections are closed at once
  std::size_t maxEventClients = 16;  // live-update streams; beyond this, 503
  std::size_t maxHeaderBytes = 8 * 1024;
  std::size_t maxBodyBytes = 1024;  // no request needs a body
  // A request must arrive whole within this time, and a kept-alive
  // connection is closed after this long without one.
  std::chrono::milliseconds requestTimeout = std::chrono::seconds(15);
  // A response or an update must be taken by the client within this time;
  // a viewer that falls this far behind is dropped.
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(10);
  // A comment line on an idle update stream, so that a vanished viewer is
  // noticed and no proxy closes a quiet stream.
  std::chrono::milliseconds keepAliveInterval = std::chrono::seconds(15);
};

class StatusServer {
 public:
  // Binds `endpoint` (port 0: one the system picks), watches `app` and
  // starts serving on `loop`; logs "PYXHTTP status page at URL". An error
  // text naming the address when it cannot be bound. Requests are answered
  // for the Host names of StatusHostRule, `hostNames` (the operator's list)
  // among them; others get 421 and the connection is closed.
  static std::expected<std::unique_ptr<StatusServer>, std::string> listen(
      asio::any_io_executor loop, const asio::ip::tcp::endpoint& endpoint, AppView& app, LogSink log,
      StatusServerLimits limits = {}, std::vector<std::string> hostNames = {});
  // The same for "HOST:PORT" / "[IPv6]:PORT", or the configured address;
  // the host is an IP literal or "localhost". "off" is for the caller.
  static std::expected<std::unique_ptr<StatusServer>, std::string> listen(asio::any_io_executor loop,
                                                                          std::string_view address,
                                                                          AppView& app, LogSink log,
                                                                          StatusServerLimits limits = {},
                                                                          std::vector<std::string> hostNames = {});
  static std::expected<std::unique_ptr<StatusServer>, std::string> listen(asio::any_io_executor loop,
                                                                          const ListenAddress& address,
                                                                          AppView& app, LogSink log,
                                                                          StatusServerLimits limits = {},
                                                                          std::vector<std::string> hostNames = {});

  // stop().
  ~StatusServer();
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  // "http://HOST:PORT/" with the port actually bound.
  std::string url() const;
  std::uint16_t port() const;

  // Stops accepting, closes every connection and stops watching the model;
  // the AppView is not touched afterwards. Harmless when repeated.
  void stop();

 private:
  explicit StatusServer(std::shared_ptr<StatusServerShared> shared);

  std::shared_ptr<StatusServerShared> shared_;
};

}  // namespace pyx
