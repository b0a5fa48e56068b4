// The Host rule of the status server.
#include "app/status/status_host.h"

#include <algorithm>
#include <charconv>

namespace pyx {
namespace {

// Lowers ASCII letters only; every other byte is kept as it is.
std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string hostLiteral(const boost::asio::ip::address& address) {
  // A v4-mapped peer address reads as the IPv4 literal a client would type.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
}

StatusHostRule::StatusHostRule(const boost::asio::ip::address& listening, std::uint16_t port,
                               const std::vector<std::string>& extraNames)
    : port_(port) {
  names_.push_back(hostLiteral(listening));
  const bool any = listening.is_unspecified();
  if (any || listening.is_loopback()) names_.emplace_back("localhost");
  if ((any || listening.is_loopback()) && listening.is_v4()) names_.emplace_back("127.0.0.1");
  if ((any || listening.is_loopback()) && listening.is_v6()) names_.emplace_back("[::1]");
  // An IPv6 socket bound to "::" takes IPv4 connections too.
  if (any && listening.is_v6()) names_.emplace_back("127.0.0.1");
  for (const std::string& name : extraNames) names_.push_back(lowerAscii(name));
}

// A port counts only after the last ']', so "[::1]" has none and "[::1]:8080" has one. When a port
// is given it must parse and equal the listening port; with no port, the name alone decides.
bool StatusHostRule::allows(std::string_view host, const boost::asio::ip::address& arrivedOn) const {
  std::string_view name = host;
  std::string_view portText;
  const std::size_t bracket = host.rfind(']');
  const std::size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    name = host.substr(0, colon);
    portText = host.substr(colon + 1);
    std::uint16_t port = 0;
    const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (portText.empty() || ec != std::errc{} || end != portText.data() + portText.size() || port != port_) {
      return false;
    }
  }
  // An empty name, as in ":8080", is refused.
  if (name.empty()) return false;
  const std::string lowered = lowerAscii(name);
  if (std::find(names_.begin(), names_.end(), lowered) != names_.end()) return true;
  return !arrivedOn.is_unspecified() && lowered == hostLiteral(arrivedOn);
}

}  // namespace pyx
