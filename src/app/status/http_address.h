// Where the status server listens: "HOST:PORT" or "[IPv6]:PORT" turned into
// a TCP endpoint, and the endpoint written back as the page's address. The
// host must be an IP literal or "localhost": a listening address is chosen
// by the operator, and resolving a name here would block the loop on DNS.
// Plain functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

namespace pyx {

// The endpoint for `host` (without IPv6 brackets) and `port`; an error text
// naming the host when it is neither an IP literal nor "localhost".
std::expected<boost::asio::ip::tcp::endpoint, std::string> listenEndpoint(std::string_view host,
                                                                          std::uint16_t port);

// The endpoint for "HOST:PORT" (IPv6 hosts in brackets: "[::1]:8080"); an
// error text quoting the address when it is malformed.
std::expected<boost::asio::ip::tcp::endpoint, std::string> parseListenEndpoint(std::string_view address);

// "http://HOST:PORT/", the IPv6 host in brackets.
std::string httpUrl(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace pyx
