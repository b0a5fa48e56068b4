// MqttLink over the Eclipse Paho C++ asynchronous client: MQTT 3.1.1 over TLS
// with the server's certificate and host name verified, keep-alive 90 s,
// connect time-out 10 s, clean session, the library's own reconnection off
// (the publisher's supervisor reconnects). Built by MqttClientPublisher.
// Thread rule as MqttLink: operations from one thread, callbacks from Paho's.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "mqtt/mqtt_link.h"
#include "mqtt/mqtt_tls_options.h"
#include "core/publish/mqtt_config.h"

namespace mqtt {
class async_client;
class connect_options;
class token;
}  // namespace mqtt

namespace pyx {

class PahoMqttLink final : public MqttLink {
 public:
  // Creates the client (no network activity), always over TLS.
  // `maxInflight` caps the QoS 1 messages Paho keeps unacknowledged. Throws
  // when Paho refuses the settings (a malformed host, say).
  PahoMqttLink(const MqttConfig& config, const MqttTlsOptions& tls, int maxInflight);
  ~PahoMqttLink() override;

  std::string_view libraryName() const override { return "paho"; }
  void setIncoming(Incoming incoming) override;
  bool isLive() const override;
  void connect(Done done) override;
  std::optional<std::string> publish(const MqttMessage& message, int qos, Done done) override;
  void subscribe(const std::string& filter, int qos, Done done) override;
  void disconnect(Done done) override;

 private:
  class Listener;

  // Registers `done` under a fresh id, which travels as the token's context.
  void* track(Done done);
  // Takes the Done registered under `context` back, if it is still there.
  Done untrack(void* context);
  void finish(void* context, std::optional<std::string> error);
  std::string failureText(const mqtt::token& token);

  mutable std::mutex mutex_;  // guards the fields up to client_
  std::unordered_map<std::uintptr_t, Done> pending_;
  std::uintptr_t nextId_ = 1;
  Incoming incoming_;
  std::string tlsError_;  // the first TLS error of the current connect

  std::unique_ptr<Listener> listener_;
  std::unique_ptr<mqtt::connect_options> options_;
  std::unique_ptr<mqtt::async_client> client_;  // last: destroyed first
};

}  // namespace pyx
