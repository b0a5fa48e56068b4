// Listening addresses of the status server.
#include "app/status/http_address.h"

#include <charconv>
#include <system_error>

namespace pyx {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::expected<tcp::endpoint, std::string> listenEndpoint(std::string_view host, std::uint16_t port) {
  if (host == "localhost") return tcp::endpoint(asio::ip::address_v4::loopback(), port);
  boost::system::error_code ec;
  const asio::ip::address ip = asio::ip::make_address(std::string(host), ec);
  // A scoped IPv6 address ("fe80::1%eth0") would bind to one interface by
  // name; it parses, and binding reports whatever the system thinks of it.
  if (ec) return std::unexpected("\"" + std::string(host) + "\" is not an IP address or localhost");
  return tcp::endpoint(ip, port);
}

std::expected<tcp::endpoint, std::string> parseListenEndpoint(std::string_view address) {
  const auto malformed = [&](std::string_view why) {
    return std::unexpected("status address \"" + std::string(address) + "\" " + std::string(why) +
                           " (expected HOST:PORT, or [IPv6]:PORT)");
  };
  // The last colon splits host from port, so "[::1]:8080" gives host "[::1]" and port "8080".
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return malformed("has no port");
  std::string_view host = address.substr(0, colon);
  const std::string_view portText = address.substr(colon + 1);
  std::uint16_t port = 0;
  // Parsing into a 16-bit value refuses ports out of range (70000), signs and trailing characters
  // ("80x"). Port 0 passes.
  const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc{} || end != portText.data() + portText.size()) {
    return malformed("has no valid port");
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string_view::npos)
      return malformed("has brackets around a host that is not IPv6");
  } else if (host.find_first_of("[]:") != std::string_view::npos) {
    return malformed("has an IPv6 host without brackets");
  }
  // Catches ":8080", where nothing comes before the colon.
  if (host.empty()) return malformed("has no host");
  auto endpoint = listenEndpoint(host, port);
  if (!endpoint)
    return std::unexpected("status address \"" + std::string(address) + "\": " + endpoint.error());
  return endpoint;
}

std::string httpUrl(const tcp::endpoint& endpoint) {
  const asio::ip::address ip = endpoint.address();
  std::string host = ip.to_string();
  if (ip.is_v6()) host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(endpoint.port()) + "/";
}

}  // namespace pyx
