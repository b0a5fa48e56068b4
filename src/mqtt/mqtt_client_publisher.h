// The publisher that talks to a real MQTT broker over TLS. Beyond publishing
// it keeps subscriptions (renewed after every connection), hands incoming
// messages to one handler (remote control), runs a supervisor that finds a
// dropped connection and reconnects with a back-off, and keeps a one-line
// connection state for the status page. The application builds one per start
// of the bridge; the engine, the control dispatcher and the device monitor
// publish through it.
//
// Thread rule: every operation, the destructor included, runs on the loop
// thread of the executor given at construction (or after that loop has
// stopped). The client library's callbacks are posted to that loop. The
// loop's io_context must outlive the publisher.
//
// Log lines start with "PYXMQTT(paho) "; the password never appears in them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "mqtt/mqtt_link.h"
#include "mqtt/mqtt_tls_options.h"
#include "core/base/boot_clock.h"
#include "core/publish/mqtt_config.h"
#include "core/publish/broker_publishing.h"

namespace pyx {

// What connect() throws when the connection attempt failed; what() is the
// error's own description, as shown in the connection state.
class MqttConnectError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct MqttClientOptions {
  // Messages handed to the client library and not yet done with (QoS 1 until
  // the broker acknowledges, QoS 0 until written); publish() waits while the
  // window is full. 1 sends one message at a time.
  std::size_t window = 64;
  // Receives every log line; null writes them to standard error.
  std::function<void(std::string_view line)> log;
  // The supervisor's sleep: true when it ran its course, false when cut
  // short by cancellation. Null is the bridge's cancellable BootClock sleep.
  std::function<asio::awaitable<bool>(BootClock::duration)> sleep;
  // A message the library has held this long without an outcome (QoS 1
  // unacknowledged, QoS 0 unwritten) while the link still claims to be up
  // means the link died silently: a path that swallows packets leaves the
  // library waiting for its keep-alive, minutes at 90 s. The supervisor then
  // drops the connection and reconnects. A broker answers in milliseconds, a
  // congested cellular link in seconds.
  BootClock::duration stallLimit = std::chrono::seconds(15);
};

class MqttClientPublisher final : public BrokerPublishing {
 public:

  // How often the supervisor looks at the connection.
  static constexpr std::chrono::seconds kSupervisorPeriod{3};

  // Builds the client for `config` (no network activity). The server's
  // certificate is checked against tls.caFile, or the system's trust store
  // without one, and must name config.host. A client the library refuses to build (a
  // malformed host, say) makes every connect() fail with the reason.
  MqttClientPublisher(asio::any_io_executor executor, const MqttConfig& config, MqttTlsOptions tls = {},
                      MqttClientOptions options = {});

  // The same over any client library; `host` and `port` are only shown.
  MqttClientPublisher(asio::any_io_executor executor, std::unique_ptr<MqttLink> link, std::string host,
                      std::uint16_t port, MqttClientOptions options = {});

  // Stops the supervisor and drops the client (blocking for a moment when it
  // is still connected), without an MQTT disconnect.
  ~MqttClientPublisher() override;

  MqttClientPublisher(const MqttClientPublisher&) = delete;
  MqttClientPublisher& operator=(const MqttClientPublisher&) = delete;

  // Connects and starts the supervisor. Concurrent calls share one attempt
  // and its outcome; while connected, and after disconnect(), returns at once.
  // Throws MqttConnectError when the attempt failed; the supervisor keeps
  // trying all the same.
  asio::awaitable<void> connect() override;

  // Hands one message to the client library, waiting while the window is
  // full, and completes once the library accepted it for in-order sending.
  // QoS above 0 is sent as QoS 1, anything else as QoS 0. Never throws: a bad
  // topic name, a refusal or a later missing acknowledgement is logged as
  // "publish <topic> failed: <error>" and shown in the connection state; the
  // message is lost, never retried.
  asio::awaitable<void> publish(MqttMessage message) override;
  bool tryPublish(MqttMessage& message) override;

  // Stops the supervisor, sends the MQTT disconnect and shuts the client
  // down off the loop. For good: later connect() calls return at once.
  asio::awaitable<void> disconnect() override;

  // Records the subscription (duplicates kept) and requests it in the
  // background at QoS 1 when qos > 0, else QoS 0; renewed after every
  // successful connection. A failure is only logged.
  void subscribe(std::string topic, int qos) override;

  // Replaces the handler that gets every incoming message, on the loop.
  // Messages arriving while there is none are dropped.
  void onMessage(MessageHandler handler) override;

  // The client library's own view: is the network connection up right now.
  bool isLive() const override;

  // The last connection event: "idle", "connecting to HOST:PORT TLS",
  // "connected", "connect failed: E", "reconnecting…", "reconnected",
  // "reconnect failed: E", "publish failed: E" or "disconnected".
  std::string connectionState() const override;

  // Every message given to publish() or tryPublish() ends in exactly one of
  // handedOver, failed and badTopic once its outcome is known, except one
  // whose caller was cancelled while it waited for room in the window. A
  // QoS 0 message counts as handed over once written; when its connection
  // then dies before a QoS 1 message sent after it is acknowledged, it
  // also counts as unconfirmed: the broker may never have read it.
  DeliveryCounts deliveryCounts() const override;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

// The QoS the broker sees for a requested QoS: 1 above 0, else 0.
constexpr int mqttQos(int requested) { return requested > 0 ? 1 : 0; }

}  // namespace pyx
