// The status server on Beast. One coroutine accepts; each connection is one
// coroutine that reads requests and answers them in turn, and turns into an
// update stream when it asks for "/events". Every wait for a client has its
// time limit set right before it, on the connection's stream.
#include "app/status/status_server.h"

#include <array>
#include <exception>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "app/config/bridge_config.h"
#include "app/status/http_address.h"
#include "app/status/request_framing.h"
#include "app/status/status_host.h"
#include "app/status/status_json.h"
#include "app/status/status_metrics.h"
#include "app/status/status_origin.h"
#include "core/base/log_priority.h"
#include "app/status/status_page_html.h"
#include "core/base/error_text.h"

namespace pyx {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// The page and its script only talk to this server; nothing may frame the
// page (a framed "Start Bridge" could be clicked through a disguise).
constexpr std::string_view kPagePolicy =
    "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// How long, and how much, a connection closed after a bad request is still
// read: unread input at close makes the kernel send a reset, which can
// destroy the error response before the client has read it.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 64 * 1024;

std::string hostPort(const tcp::endpoint& endpoint) {
  const std::string url = httpUrl(endpoint);
  return url.substr(7, url.size() - 8);  // between "http://" and the final "/"
}

// One client connection.
struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)), wake(stream.get_executor()) {}

  void close() {
    closed = true;
    stream.close();
    wake.cancel();
  }

  beast::tcp_stream stream;
  asio::steady_timer wake;  // an update stream's wait: new values, a close, or the keep-alive
  bool eventClient = false;
  bool dirty = false;  // values changed since the last snapshot was sent
  bool closed = false;
  std::array<char, 1> probe{};  // an update stream's read, which only ends when the viewer goes
};

}  // namespace

struct StatusServerShared {
  StatusServerShared(asio::any_io_executor executor, AppView& view, LogSink sink, StatusServerLimits bounds,
                     std::vector<std::string> names)
      : loop(executor),
        app(&view),
        log(std::move(sink)),
        limits(bounds),
        hostNames(std::move(names)),
        acceptor(executor) {}

  // New values for every update stream; a stream that is still writing the
  // previous snapshot sends the latest one after it, never a queue of them.
  void notifyEventClients() {
    for (auto& [id, weak] : connections) {
      const std::shared_ptr<Connection> connection = weak.lock();
      if (!connection || !connection->eventClient) continue;
      connection->dirty = true;
      connection->wake.cancel();
    }
  }

  asio::any_io_executor loop;
  AppView* app;  // null once stopped
  LogSink log;
  StatusServerLimits limits;
  std::vector<std::string> hostNames;
  std::optional<StatusHostRule> hosts;  // set once bound
  tcp::acceptor acceptor;
  tcp::endpoint endpoint;
  std::optional<std::uint64_t> watchId;
  std::uint64_t nextConnectionId = 0;
  std::map<std::uint64_t, std::weak_ptr<Connection>> connections;
  std::size_t eventClients = 0;
  bool stopped = false;
};

namespace {

using Shared = StatusServerShared;

// Takes a connection off the server's books when its coroutine ends, however
// it ends.
struct ConnectionEntry {
  ConnectionEntry(std::shared_ptr<Shared> s, std::shared_ptr<Connection> c, std::uint64_t i)
      : shared(std::move(s)), connection(std::move(c)), id(i) {}
  ~ConnectionEntry() {
    if (connection->eventClient) --shared->eventClients;
    shared->connections.erase(id);
    connection->close();
  }
  ConnectionEntry(const ConnectionEntry&) = delete;
  ConnectionEntry& operator=(const ConnectionEntry&) = delete;

  std::shared_ptr<Shared> shared;
  std::shared_ptr<Connection> connection;
  std::uint64_t id;
};

void setCommonHeaders(Response& response) {
  response.set(http::field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
}

Response textResponse(unsigned version, bool keepAlive, http::status status, std::string_view contentType,
                      std::string body) {
  Response response(status, version);
  response.set(http::field::content_type, contentType);
  setCommonHeaders(response);
  response.body() = std::move(body);
  response.keep_alive(keepAlive);
  response.prepare_payload();
  return response;
}

Response textResponse(const Request& request, http::status status, std::string_view contentType,
                      std::string body) {
  return textResponse(request.version(), request.keep_alive(), status, contentType, std::move(body));
}

// A short plain-text answer; the connection closes after it.
Response closingResponse(unsigned version, http::status status, std::string_view text) {
  return textResponse(version, false, status, "text/plain; charset=utf-8", std::string(text) + "\n");
}

Response plainResponse(const Request& request, http::status status, std::string_view text) {
  return textResponse(request, status, "text/plain; charset=utf-8", std::string(text) + "\n");
}

Response methodNotAllowed(const Request& request, std::string_view allowed) {
  Response response = plainResponse(request, http::status::method_not_allowed, "method not allowed");
  response.set(http::field::allow, allowed);
  return response;
}

// The one value of a header, none when absent; false in `single` when it
// was sent more than once, which a browser never does.
std::optional<std::string_view> headerValue(const Request& request, std::string_view name, bool& single) {
  const auto [first, last] = request.equal_range(name);
  if (first == last) return std::nullopt;
  if (std::next(first) != last) single = false;
  return first->value();
}

Response startBridge(Shared& shared, const Request& request) {
  bool single = true;
  const OriginHeaders headers{
      .origin = headerValue(request, "Origin", single),
      .secFetchSite = headerValue(request, "Sec-Fetch-Site", single),
      .host = headerValue(request, "Host", single),
  };
  if (!single || !isSameOriginRequest(headers)) {
    return plainResponse(request, http::status::forbidden, "cross-site request refused");
  }
  shared.log("PYXHTTP start requested");
  shared.app->start();
  if (shared.app == nullptr) return plainResponse(request, http::status::service_unavailable, "stopping");
  return textResponse(request, http::status::ok, "application/json", healthJson(shared.app->state()) + "\n");
}

std::string_view targetPath(std::string_view target) { return target.substr(0, target.find('?')); }

// The answer to every request but a GET of "/events". HEAD is answered as
// GET would be; the caller then sends the head alone.
Response respond(Shared& shared, const Request& request) {
  const std::string_view path = targetPath(request.target());
  const http::verb method = request.method();
  const bool get = method == http::verb::get || method == http::verb::head;
  if (path == "/") {
    if (!get) return methodNotAllowed(request, "GET, HEAD");
    Response response =
        textResponse(request, http::status::ok, "text/html; charset=utf-8", std::string(statusPageHtml()));
    response.set("Content-Security-Policy", kPagePolicy);
    return response;
  }
  if (path == "/start") {
    if (method != http::verb::post) return methodNotAllowed(request, "POST");
    return startBridge(shared, request);
  }
  if (path == "/healthz") {
    if (!get) return methodNotAllowed(request, "GET, HEAD");
    const AppState& state = shared.app->state();
    return textResponse(request, isHealthy(state) ? http::status::ok : http::status::service_unavailable,
                        "application/json", healthJson(state) + "\n");
  }
  if (path == "/metrics") {
    if (!get) return methodNotAllowed(request, "GET, HEAD");
    return textResponse(request, http::status::ok, kMetricsContentType, metricsText(shared.app->currentState()));
  }
  if (path == "/events") {
    if (!get) return methodNotAllowed(request, "GET, HEAD");
    // The head of an update stream, which has no length and ends with the
    // connection.
    Response head(http::status::ok, request.version());
    head.set(http::field::content_type, "text/event-stream; charset=utf-8");
    setCommonHeaders(head);
    head.keep_alive(false);
    return head;
  }
  return plainResponse(request, http::status::not_found, "not found");
}

// The answer to a request that could not be read, none when the client
// simply went away or was too slow.
std::optional<http::status> statusForReadError(const error_code& error) {
  if (error == http::error::end_of_stream || error == http::error::partial_message) return std::nullopt;
  if (error == http::error::header_limit || error == http::error::buffer_overflow) {
    return http::status::request_header_fields_too_large;
  }
  if (error == http::error::body_limit) return http::status::payload_too_large;
  if (error.category() == http::make_error_code(http::error::bad_target).category())
    return http::status::bad_request;
  return std::nullopt;
}

// Closes after an error answer: the client is told nothing more is coming,
// and what it still sends is read away for a moment so the answer arrives.
asio::awaitable<void> lingerAndClose(std::shared_ptr<Connection> connection) {
  error_code ignored;
  connection->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  connection->stream.expires_after(kLingerTime);
  std::array<char, 4096> sink;
  std::size_t drained = 0;
  while (!connection->closed && drained < kLingerBytes) {
    const auto [error, bytes] = co_await connection->stream.async_read_some(asio::buffer(sink), kAwait);
    if (error) break;
    drained += bytes;
  }
  connection->close();
}

// Marks an update stream closed as soon as its viewer goes away (or sends
// anything, which a viewer never does), instead of at the next write.
void watchForClose(const std::shared_ptr<Connection>& connection) {
  connection->stream.async_read_some(asio::buffer(connection->probe), [connection](error_code, std::size_t) {
    connection->closed = true;
    connection->wake.cancel();
  });
}

// Serves "/events": a snapshot at once, then one after every change of the
// model (the latest values only, however many changes a slow viewer missed),
// and a keep-alive comment when nothing changes.
asio::awaitable<void> streamEvents(std::shared_ptr<Shared> shared, std::shared_ptr<Connection> connection,
                                   unsigned version) {
  const StatusServerLimits& limits = shared->limits;
  if (shared->eventClients >= limits.maxEventClients) {
    Response busy = closingResponse(version, http::status::service_unavailable, "too many live viewers");
    connection->stream.expires_after(limits.writeTimeout);
    static_cast<void>(co_await http::async_write(connection->stream, busy, kAwait));
    co_return;
  }
  ++shared->eventClients;
  connection->eventClient = true;

  http::response<http::empty_body> head(http::status::ok, version);
  head.set(http::field::content_type, "text/event-stream; charset=utf-8");
  head.set(http::field::cache_control, "no-store");
  head.set("X-Content-Type-Options", "nosniff");
  // The stream ends with the connection: no length, no chunking.
  head.keep_alive(false);
  http::response_serializer<http::empty_body> serializer(head);
  connection->stream.expires_after(limits.writeTimeout);
  const auto [headError, headBytes] =
      co_await http::async_write_header(connection->stream, serializer, kAwait);
  if (headError) co_return;

  // The close watch is started with no time limit; later limits then bound
  // the writes alone.
  connection->stream.expires_never();
  watchForClose(connection);

  std::string chunk = "retry: 3000\n";
  bool sendValues = true;
  while (!shared->stopped && !connection->closed) {
    if (sendValues) {
      connection->dirty = false;
      chunk += "data: " + statusSnapshotJson(shared->app->state(), shared->app->autoStart()) + "\n\n";
    } else {
      chunk = ": keep-alive\n\n";
    }
    connection->stream.expires_after(limits.writeTimeout);
    const auto [writeError, written] =
        co_await asio::async_write(connection->stream, asio::buffer(chunk), kAwait);
    if (writeError) break;
    chunk.clear();
    if (!connection->dirty && !shared->stopped && !connection->closed) {
      connection->wake.expires_after(limits.keepAliveInterval);
      static_cast<void>(co_await connection->wake.async_wait(kAwait));
    }
    // Woken for new values, or the keep-alive is due.
    sendValues = connection->dirty;
  }
}

// Answers a request that is refused as a whole and closes the connection:
// nothing after it on the connection is read as a request.
// The answer to a HEAD request carries no body: a client reads none, and
// would take the text for the start of the next answer.
asio::awaitable<void> refuse(std::shared_ptr<Shared> shared, std::shared_ptr<Connection> connection,
                             http::status status, std::string_view text, bool headRequest) {
  Response refusal = closingResponse(11, status, text);
  if (headRequest) {
    refusal.body().clear();
    refusal.prepare_payload();
  }
  connection->stream.expires_after(shared->limits.writeTimeout);
  const auto [writeError, written] = co_await http::async_write(connection->stream, refusal, kAwait);
  if (!writeError) co_await lingerAndClose(connection);
}

// Why a request whose head has arrived is refused before anything else is
// read: framing another reader could take differently, or a Host this
// server does not go by.
std::optional<std::pair<http::status, std::string_view>> headProblem(const Shared& shared,
                                                                     const http::request_header<>& head,
                                                                     const asio::ip::address& arrivedOn) {
  if (const std::optional<std::string_view> framing = requestFramingProblem(head)) {
    return std::pair{http::status::bad_request, *framing};
  }
  const auto [first, last] = head.equal_range(http::field::host);
  if (first == last || std::next(first) != last) return std::pair{http::status::bad_request, "one Host required"};
  if (!shared.hosts || !shared.hosts->allows(first->value(), arrivedOn)) {
    return std::pair{http::status::misdirected_request, "this server does not serve that host"};
  }
  return std::nullopt;
}

asio::awaitable<void> serveConnection(std::shared_ptr<Shared> shared, std::shared_ptr<Connection> connection,
                                      std::uint64_t id) {
  const ConnectionEntry entry(shared, connection, id);
  const StatusServerLimits& limits = shared->limits;
  error_code localError;
  const asio::ip::address arrivedOn = connection->stream.socket().local_endpoint(localError).address();
  beast::flat_buffer buffer(limits.maxHeaderBytes + limits.maxBodyBytes + 1024);
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.maxHeaderBytes));
    parser.body_limit(limits.maxBodyBytes);
    connection->stream.expires_after(limits.requestTimeout);
    auto [readError, readBytes] = co_await http::async_read_header(connection->stream, buffer, parser, kAwait);
    if (shared->stopped || connection->closed) co_return;
    if (!readError) {
      const auto problem = headProblem(*shared, parser.get().base(), arrivedOn);
      if (problem) {
        const bool head = parser.get().method() == http::verb::head;
        co_await refuse(shared, connection, problem->first, problem->second, head);
        co_return;
      }
      if (!parser.is_done()) {
        const auto [bodyError, bodyBytes] = co_await http::async_read(connection->stream, buffer, parser, kAwait);
        if (shared->stopped || connection->closed) co_return;
        readError = bodyError;
      }
    }
    if (readError) {
      const std::optional<http::status> status = statusForReadError(readError);
      if (!status) co_return;
      const bool head = parser.is_header_done() && parser.get().method() == http::verb::head;
      co_await refuse(shared, connection, *status, http::obsolete_reason(*status), head);
      co_return;
    }
    const Request request = parser.release();
    const bool head = request.method() == http::verb::head;
    if (targetPath(request.target()) == "/events" && request.method() == http::verb::get) {
      co_await streamEvents(shared, connection, request.version());
      co_return;
    }
    Response response = respond(*shared, request);
    if (shared->stopped) co_return;
    connection->stream.expires_after(limits.writeTimeout);
    if (head) {
      // The head a GET would get, Content-Length included, and no body.
      http::response_serializer<http::string_body> serializer(response);
      const auto [writeError, written] = co_await http::async_write_header(connection->stream, serializer, kAwait);
      if (writeError || !response.keep_alive()) break;
      continue;
    }
    const auto [writeError, written] = co_await http::async_write(connection->stream, response, kAwait);
    if (writeError || !response.keep_alive()) break;
  }
  error_code ignored;
  connection->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

void logFailure(const LogSink& log, std::string_view what, std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    log(logWarning("PYXHTTP " + std::string(what) + " failed: " + errorText(e)));
  } catch (...) {
    log(logWarning("PYXHTTP " + std::string(what) + " failed"));
  }
}

asio::awaitable<void> acceptConnections(std::shared_ptr<Shared> shared) {
  asio::steady_timer pause(shared->loop);
  while (!shared->stopped) {
    auto [error, socket] = co_await shared->acceptor.async_accept(kAwait);
    if (shared->stopped) break;
    if (error) {
      // Out of file descriptors, or a connection that died in the backlog:
      // try again shortly instead of spinning on the loop.
      pause.expires_after(std::chrono::milliseconds(100));
      static_cast<void>(co_await pause.async_wait(kAwait));
      continue;
    }
    if (shared->connections.size() >= shared->limits.maxConnections) {
      error_code ignored;
      socket.close(ignored);
      continue;
    }
    auto connection = std::make_shared<Connection>(std::move(socket));
    const std::uint64_t id = shared->nextConnectionId++;
    shared->connections.emplace(id, connection);
    asio::co_spawn(shared->loop, serveConnection(shared, std::move(connection), id),
                   [log = shared->log](std::exception_ptr e) { logFailure(log, "connection", e); });
  }
}

}  // namespace

StatusServer::StatusServer(std::shared_ptr<StatusServerShared> shared) : shared_(std::move(shared)) {}

StatusServer::~StatusServer() { stop(); }

std::expected<std::unique_ptr<StatusServer>, std::string> StatusServer::listen(asio::any_io_executor loop,
                                                                               const tcp::endpoint& endpoint,
                                                                               AppView& app, LogSink log,
                                                                               StatusServerLimits limits,
                                                                               std::vector<std::string> hostNames) {
  auto shared = std::make_shared<StatusServerShared>(loop, app, std::move(log), limits, std::move(hostNames));
  tcp::acceptor& acceptor = shared->acceptor;
  error_code error;
  acceptor.open(endpoint.protocol(), error);
  // A restarted program must not wait for the old connections' TIME_WAIT.
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (!error) shared->endpoint = acceptor.local_endpoint(error);
  if (error)
    return std::unexpected("status server cannot listen on " + hostPort(endpoint) + ": " + error.message());
  shared->hosts.emplace(shared->endpoint.address(), shared->endpoint.port(), shared->hostNames);

  shared->watchId = app.watch([weak = std::weak_ptr<StatusServerShared>(shared)] {
    if (const std::shared_ptr<StatusServerShared> strong = weak.lock()) strong->notifyEventClients();
  });
  asio::co_spawn(loop, acceptConnections(shared),
                 [log = shared->log](std::exception_ptr e) { logFailure(log, "accepting", e); });
  auto server = std::unique_ptr<StatusServer>(new StatusServer(shared));
  shared->log("PYXHTTP status page at " + server->url());
  return server;
}

std::expected<std::unique_ptr<StatusServer>, std::string> StatusServer::listen(asio::any_io_executor loop,
                                                                               std::string_view address,
                                                                               AppView& app, LogSink log,
                                                                               StatusServerLimits limits,
                                                                               std::vector<std::string> hostNames) {
  const auto endpoint = parseListenEndpoint(address);
  if (!endpoint) return std::unexpected(endpoint.error());
  return listen(std::move(loop), *endpoint, app, std::move(log), limits, std::move(hostNames));
}

std::expected<std::unique_ptr<StatusServer>, std::string> StatusServer::listen(asio::any_io_executor loop,
                                                                               const ListenAddress& address,
                                                                               AppView& app, LogSink log,
                                                                               StatusServerLimits limits,
                                                                               std::vector<std::string> hostNames) {
  const auto endpoint = listenEndpoint(address.host, address.port);
  if (!endpoint) return std::unexpected("status address: " + endpoint.error());
  return listen(std::move(loop), *endpoint, app, std::move(log), limits, std::move(hostNames));
}

std::string StatusServer::url() const { return httpUrl(shared_->endpoint); }

std::uint16_t StatusServer::port() const { return shared_->endpoint.port(); }

void StatusServer::stop() {
  StatusServerShared& shared = *shared_;
  if (shared.stopped) return;
  shared.stopped = true;
  error_code ignored;
  shared.acceptor.close(ignored);
  if (shared.watchId) shared.app->unwatch(*shared.watchId);
  shared.app = nullptr;
  // Closing wakes every connection's coroutine, which then ends; the
  // coroutines keep what they use alive until then.
  for (auto& [id, weak] : shared.connections) {
    if (const std::shared_ptr<Connection> connection = weak.lock()) connection->close();
  }
}

}  // namespace pyx
