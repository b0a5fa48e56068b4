// One TLS handshake with the broker, made as the broker client makes it (the
// same trust and client files, the certificate required to name the host),
// for the pre-race check. The client library reports every TLS failure as
// "TCP/TLS connect failure"; this says which step failed and, for a refused
// certificate, OpenSSL's own reason. Coroutine on the loop thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/base/boot_clock.h"
#include "mqtt/mqtt_tls_options.h"

namespace pyx {

struct BrokerTlsFailure {
  enum class Step {
    lookup,             // the host name did not resolve
    connect,            // no TCP connection (refused, unreachable, no answer in time)
    caFile,             // the CA file could not be loaded
    clientCertificate,  // the client certificate or its key could not be loaded
    verify,             // the broker's certificate chain was refused
    hostName,           // the certificate does not name the host
    handshake,          // anything else in the handshake (not a TLS port, an alert)
  };
  Step step;
  std::string text;  // the whole description, e.g. "TLS certificate verify failed: ..."
};

// Connects to host:port, completes a TLS handshake and closes; nothing when
// all of it worked within `limit`.
asio::awaitable<std::optional<BrokerTlsFailure>> probeBrokerTls(std::string host, std::uint16_t port,
                                                                MqttTlsOptions tls, BootClock::duration limit);

}  // namespace pyx
