// MqttLink over libmosquitto, driven by the bridge's loop: the library's
// socket is watched on the loop, and its read, write and housekeeping calls
// run there when the socket is ready, so a publish is written at once by the
// caller, with no hand-off to a thread of the library's and no lock. MQTT 5
// (3.1.1 after a broker refused 5) over TLS with the server's certificate
// and host name verified, keep-alive 90 s, clean start, TCP keep-alive on the socket, the library's own
// reconnection unused (the publisher's supervisor reconnects). A connection
// attempt has 10 s to be accepted. Built by MqttClientPublisher.
//
// Connecting: the library resolves the broker's name with a blocking lookup
// before it starts a non-blocking TCP connect, and offers no other way in.
// So that call alone runs on a short-lived thread of its own; the TCP
// connect, TLS handshake, CONNECT and everything after are driven on the
// loop. A lookup that hangs holds only that thread: the attempt fails at its
// time limit, and the thread drops what it made once the lookup returns.
//
// Thread rule: every operation, the destructor included, on the loop thread
// of the executor given at construction; every callback runs there too, in
// the call that caused it or from the loop.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "mqtt/mqtt_link.h"
#include "mqtt/mqtt_tls_options.h"
#include "core/publish/mqtt_config.h"

namespace pyx {

namespace asio = boost::asio;

class MosquittoSession;

class MosquittoLink final : public MqttLink {
 public:
  // No network activity. `maxInflight` caps the QoS 1 messages the library
  // keeps unacknowledged on the connection; `will` is left with the broker
  // at every connection.
  MosquittoLink(asio::any_io_executor executor, MqttConfig config, MqttTlsOptions tls, int maxInflight,
                std::optional<MqttMessage> will = std::nullopt);
  // Closes the connection at once, without an MQTT disconnect; never blocks.
  ~MosquittoLink() override;

  std::string_view libraryName() const override { return "mosquitto"; }
  void setIncoming(Incoming incoming) override;
  bool isLive() const override;
  void connect(Done done) override;
  std::optional<std::string> publish(const MqttMessage& message, int qos, Done done) override;
  void subscribe(const std::string& filter, int qos, Done done) override;
  void disconnect(Done done) override;

 private:
  asio::any_io_executor executor_;
  MqttConfig config_;
  MqttTlsOptions tls_;
  int maxInflight_;
  std::optional<MqttMessage> will_;
  bool mqtt5_ = true;
  Incoming incoming_;
  std::shared_ptr<MosquittoSession> session_;  // the current or last connection
};

}  // namespace pyx
