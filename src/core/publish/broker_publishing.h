// A publisher with a broker behind it: what the application needs beyond
// publishing, namely subscriptions for remote control, the handler for what
// arrives on them, and the connection's liveness and one-line state for the
// status message and screen. The MQTT client publisher implements it; so does
// the console stand-in for runs without a broker. Loop thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/publish/mqtt_publishing.h"

namespace pyx {

// What became of the messages a publisher was given, since it was made, and
// what waits for the broker now.
struct DeliveryCounts {
  std::int64_t handedOver = 0;  // written (QoS 0) or acknowledged (QoS 1), each time
  std::int64_t failed = 0;      // refused or given up by the client library on a live connection
  std::int64_t badTopic = 0;    // refused before sending: the broker would drop the connection
  // Of the handed-over QoS 0 messages, those written on a connection that
  // died before a later acknowledgement showed the broker had read them
  // (sent again), or whose resend no longer fitted the outbox.
  std::int64_t unconfirmed = 0;
  // Known to be at the broker: acknowledged (QoS 1), or written (QoS 0)
  // before an acknowledgement or a clean close on the same connection.
  std::int64_t confirmed = 0;
  // Dropped, oldest first, because the outbox was full.
  std::int64_t overflowDropped = 0;
  // Waiting for the broker or not yet confirmed by it, now.
  std::int64_t outboxMessages = 0;
  std::int64_t outboxBytes = 0;

  friend bool operator==(const DeliveryCounts&, const DeliveryCounts&) = default;
};

class BrokerPublishing : public MqttPublishing {
 public:
  using MessageHandler = std::function<void(const std::string& topic, const std::string& payload)>;

  // Asks for the topic's messages, now and after every reconnection.
  virtual void subscribe(std::string topic, int qos) = 0;
  // Replaces the handler that gets every incoming message, on the loop.
  virtual void onMessage(MessageHandler handler) = 0;
  // Whether the connection is up right now.
  virtual bool isLive() const = 0;
  // The last connection event as one line for people.
  virtual std::string connectionState() const = 0;
  virtual DeliveryCounts deliveryCounts() const { return {}; }
  // Connections made after the first one since this client was made: each
  // time the broker was lost and found again.
  virtual std::int64_t reconnections() const { return 0; }
};

}  // namespace pyx
