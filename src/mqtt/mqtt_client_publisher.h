// The publisher that talks to a real MQTT broker over TLS. Every message goes
// through an outbox that keeps it until the broker confirmed it, so nothing
// published is lost to a broker outage; the outbox and the latest message of
// every retained topic outlive the publisher when the application passes
// them in. Beyond publishing it keeps subscriptions (renewed after every connection), hands incoming
// messages to one handler (remote control), runs a supervisor that finds a
// dropped connection and reconnects with a back-off, and keeps a one-line
// connection state for the status page. The application builds one per start
// of the bridge; the engine, the control dispatcher and the device monitor
// publish through it.
//
// Thread rule: every operation, the destructor included, runs on the loop
// thread of the executor given at construction (or after that loop has
// stopped); the client library is driven on that loop too. The loop's
// io_context must outlive the publisher.
//
// Log lines start with "PYXMQTT(mosquitto) "; the password never appears in
// them.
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
#include "mqtt/outbox.h"
#include "mqtt/retained_latest.h"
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
  // Where messages wait for the broker, and the latest message of every
  // retained topic. Shared across the publishers of one process, so what
  // one start could not deliver the next one does; null makes a private
  // one (64 MiB, the default bounds).
  std::shared_ptr<Outbox> outbox;
  std::shared_ptr<RetainedLatest> retainedLatest;
  // A retained topic that says whether this client is there: `online` is
  // published on it at every connection, before anything else, and
  // `offline` at a clean disconnect; `offline` is also the will the broker
  // publishes when the connection dies without one. Empty topic: none.
  struct Presence {
    std::string topic;
    std::string online;
    std::string offline;
  } presence;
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

  // Stops the supervisor and drops the client, without an MQTT disconnect.
  ~MqttClientPublisher() override;

  MqttClientPublisher(const MqttClientPublisher&) = delete;
  MqttClientPublisher& operator=(const MqttClientPublisher&) = delete;

  // Connects and starts the supervisor. Concurrent calls share one attempt
  // and its outcome; while connected, and after disconnect(), returns at once.
  // Throws MqttConnectError when the attempt failed; the supervisor keeps
  // trying all the same.
  asio::awaitable<void> connect() override;

  // Puts one message in the outbox and completes; while connected it first
  // waits for room in the window, so a slow broker slows the caller down,
  // and while the broker is away it never waits. Messages leave the outbox
  // in publishing order and are sent again, after the next connection and
  // before anything newer, whenever their connection dies before the broker
  // confirmed them: a subscriber may see one twice, never zero times. QoS
  // above 0 is sent as QoS 1, anything else as QoS 0. Never throws. A bad
  // topic name, or a refusal by the library on a live connection, is logged
  // as "publish <topic> failed: <error>", shown in the connection state and
  // dropped; so are the oldest messages when the outbox is full (one log
  // line as dropping starts, one as it ends).
  asio::awaitable<void> publish(MqttMessage message) override;
  bool tryPublish(MqttMessage& message) override;

  // Stops the supervisor, sends the MQTT disconnect and drops the client.
  // For good: later connect() calls return at once.
  // What the broker has not confirmed stays in the outbox, as does whatever
  // is published afterwards, for the next publisher sharing it.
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

  // Every message given to publish() or tryPublish() is refused (badTopic),
  // waits in the outbox, or ends as confirmed, failed or overflowDropped.
  // handedOver counts every write (QoS 0) and acknowledgement (QoS 1): a
  // QoS 0 message written on a connection that died before a later QoS 1
  // acknowledgement confirmed it counts as unconfirmed, is sent again and
  // counts again. The outbox figures are the shared outbox's.
  DeliveryCounts deliveryCounts() const override;
  // Successful connections after the first ("reconnected").
  std::int64_t reconnections() const override;

  // Whether the outbox is nearly full (three quarters of its budget): a
  // producer that can pause (the Kafka feed) should, before the oldest
  // messages have to be dropped. backlogged() says the same to the engine.
  bool outboxFull() const;
  bool backlogged() const override { return outboxFull(); }

  // Messages are numbered by their place in the (shared) outbox. A message
  // counts as done, for confirmedThrough(), once it has left the outbox:
  // confirmed by the broker, or given up on purpose: refused as a bad topic
  // (never numbered), refused or failed by the library on a live connection,
  // dropped because the outbox overflowed, a QoS 0 message no longer kept
  // for a resend, or a retained message replaced by a newer one of its
  // topic. Each of those would otherwise hold every later number back for
  // good, as it can never be confirmed; overflow drops do not happen to the
  // Kafka feed in practice, as it pauses at three quarters of the budget. A
  // message waiting for the window is not done.
  std::uint64_t handedOverThrough() const override;
  std::uint64_t confirmedThrough() const override;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

// The QoS the broker sees for a requested QoS: 1 above 0, else 0.
constexpr int mqttQos(int requested) { return requested > 0 ? 1 : 0; }

}  // namespace pyx
