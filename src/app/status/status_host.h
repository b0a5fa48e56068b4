// Which Host header values the status server answers to. A page on another
// site can point its own name at this device's address (DNS rebinding); the
// browser then sends that foreign name as Host, so answering only the names
// this server is really reached by keeps such a page from reading the status
// or starting the bridge. Built by the status server when it starts
// listening; immutable afterwards, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace pyx {

class StatusHostRule {
 public:
  // The names of a server bound to `listening`:`port`: its own address, the
  // loopback names ("localhost", "127.0.0.1", "[::1]") of the loopback family
  // it listens on (both families for an unspecified address, which also
  // listens there), and `extraNames` as the operator lists them (host names
  // or IP literals, IPv6 in brackets, without a port).
  StatusHostRule(const boost::asio::ip::address& listening, std::uint16_t port,
                 const std::vector<std::string>& extraNames);

  // Whether a request whose Host header is `host` and which arrived on local
  // address `arrivedOn` is answered: the host is one of the names above or
  // the literal address the connection arrived on (an IP literal cannot be
  // rebound), letters in any case, with no port or this server's port.
  bool allows(std::string_view host, const boost::asio::ip::address& arrivedOn) const;

 private:
  std::vector<std::string> names_;  // lower case, IPv6 in brackets
  std::uint16_t port_;
};

// The address as a Host header writes it: IPv6 in brackets.
std::string hostLiteral(const boost::asio::ip::address& address);

}  // namespace pyx
