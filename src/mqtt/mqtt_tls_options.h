// TLS material for the broker connection beyond the system's trust store:
// built by the configuration, handed to MqttClientPublisher. A plain value.
//
// The server's certificate and host name are always verified; these files
// only say what to trust and who we are.
#pragma once

#include <optional>
#include <string>

namespace pyx {

struct MqttTlsOptions {
  // PEM file of the CA certificates to trust instead of the system's store.
  std::optional<std::string> caFile;
  // PEM client certificate chain, for brokers that ask for one. May also
  // hold the private key.
  std::optional<std::string> clientCertFile;
  // PEM private key of the client certificate, when it is a file of its own.
  std::optional<std::string> clientKeyFile;

  friend bool operator==(const MqttTlsOptions&, const MqttTlsOptions&) = default;
};

}  // namespace pyx
