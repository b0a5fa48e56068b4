// Settings of one broker connection: built by the configuration, used by the
// broker client to connect and by the reachability probe for host and port.
// There is no switch for TLS: the connection always uses it, so the password
// never crosses the network in clear.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pyx {

struct MqttConfig {
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::string clientID;

  friend bool operator==(const MqttConfig&, const MqttConfig&) = default;
};

}  // namespace pyx
