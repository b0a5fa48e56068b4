// Fuzzes the status server's request handling: the input is all a client
// sends on one connection (several requests, or a broken one), sent to a
// server on loopback; the client then reads until the server closes.
// Properties: the server always closes the connection (it never waits for
// more than the client sent), every response in the reply is well-formed
// HTTP with one of the statuses the server gives (an answer to HEAD without
// its body), nothing follows a response that closes the connection (a
// refused request never lets the bytes after it be served), every JSON body
// parses, and the bridge is started only by a request that got a 200 JSON
// answer.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>

#include "app/status/status_fake_app_view.h"
#include "app/status/status_server.h"
#include "fuzz_check.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using pyx::fuzz::check;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

struct Server {
  Server() {
    auto listening =
        pyx::StatusServer::listen(io.get_executor(), "127.0.0.1:0", app, [](std::string_view) {}, limits());
    check(listening.has_value(), "cannot listen on loopback", listening ? "" : listening.error());
    server = std::move(*listening);
  }
  static pyx::StatusServerLimits limits() {
    pyx::StatusServerLimits limits;
    limits.maxEventClients = 1;
    return limits;
  }
  asio::io_context io;
  pyx::test::FakeAppView app;
  std::unique_ptr<pyx::StatusServer> server;
};

// Everything the server answers to `request`, until it closes.
asio::awaitable<void> exchange(std::uint16_t port, std::string_view request, std::string& reply, bool& done) {
  tcp::socket socket(co_await asio::this_coro::executor);
  const auto [connectError] = co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, kAwait);
  check(!connectError, "connecting to the status server");
  // The server may close before it has read everything (an error answer);
  // what it did send is still read below.
  static_cast<void>(co_await asio::async_write(socket, asio::buffer(request), kAwait));
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  std::array<char, 65536> chunk;
  for (;;) {
    const auto [error, n] = co_await socket.async_read_some(asio::buffer(chunk), kAwait);
    reply.append(chunk.data(), n);
    if (error) break;
  }
  done = true;
}

bool knownStatus(unsigned status) {
  switch (status) {
    case 200: case 400: case 403: case 404: case 405: case 413: case 421: case 431: case 503:
      return true;
    default:
      return false;
  }
}

// The methods of the requests in `input`, in order, as a reader with the
// server's limits splits them: which answers carry no body.
std::vector<http::verb> requestMethods(std::string_view input) {
  const pyx::StatusServerLimits limits = Server::limits();
  std::vector<http::verb> methods;
  while (!input.empty()) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.maxHeaderBytes));
    parser.body_limit(limits.maxBodyBytes);
    parser.eager(true);
    boost::system::error_code ec;
    std::size_t used = 0;
    while (!ec && !parser.is_done() && used < input.size()) {
      const std::size_t more = parser.put(asio::buffer(input.data() + used, input.size() - used), ec);
      if (more == 0) break;
      used += more;
    }
    if (!parser.is_header_done()) break;
    methods.push_back(parser.get().method());
    if (ec || !parser.is_done()) break;
    input.remove_prefix(used);
  }
  return methods;
}

// The responses in `reply`, in order; the number of 200 JSON answers.
int checkResponses(std::string_view reply, const std::vector<http::verb>& methods) {
  int jsonOks = 0;
  for (std::size_t index = 0; !reply.empty(); ++index) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(16 << 20);
    parser.eager(true);
    parser.skip(index < methods.size() && methods[index] == http::verb::head);
    boost::system::error_code ec;
    std::size_t used = parser.put(asio::buffer(reply.data(), reply.size()), ec);
    while (!ec && !parser.is_done() && used < reply.size()) {
      const std::size_t more = parser.put(asio::buffer(reply.data() + used, reply.size() - used), ec);
      if (more == 0) break;
      used += more;
    }
    if (!parser.is_done()) {
      // Only a live-update stream runs until the connection closes.
      if (!ec || ec == http::error::need_more) parser.put_eof(ec);
      check(!ec && parser.is_header_done(), "a response that is not HTTP", reply.substr(0, 200));
      check(parser.get()[http::field::content_type].starts_with("text/event-stream"),
            "a response cut short", reply.substr(0, 200));
      return jsonOks;
    }
    check(!ec, "a response that is not HTTP", reply.substr(0, 200));
    const auto& response = parser.get();
    check(knownStatus(response.result_int()), "an unexpected status", reply.substr(0, 200));
    if (response[http::field::content_type] == "application/json") {
      boost::system::error_code jsonError;
      static_cast<void>(boost::json::parse(response.body(), jsonError));
      check(!jsonError, "a JSON body that does not parse", response.body());
      if (response.result_int() == 200) ++jsonOks;
    }
    reply.remove_prefix(used);
    check(response.keep_alive() || reply.empty(), "an answer after the connection was to close",
          reply.substr(0, 200));
  }
  return jsonOks;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Server* const server = new Server;
  const std::string_view request(reinterpret_cast<const char*>(data), size);
  const int startsBefore = server->app.starts();
  std::string reply;
  bool done = false;
  asio::co_spawn(server->io, exchange(server->server->port(), request, reply, done), [](std::exception_ptr e) {
    if (e) pyx::fuzz::fail("the client threw");
  });
  while (!done) {
    check(server->io.run_one() > 0, "the loop ran dry before the server closed");
  }
  // Let the server's side of the connection finish too.
  server->io.poll();
  const int jsonOks = checkResponses(reply, requestMethods(request));
  check(server->app.starts() - startsBefore <= jsonOks, "started without a 200 answer");
  return 0;
}
