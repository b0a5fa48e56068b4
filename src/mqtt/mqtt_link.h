// The narrow seam between MqttClientPublisher and an MQTT client library:
// one client for one broker. PahoMqttLink is the real one; tests script
// their own.
//
// Thread rule: the publisher calls every operation from the loop thread.
// Completions and incoming messages arrive on the library's threads (or, for
// a request refused at once, inside the call); the publisher posts them back
// to the loop.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/publish/mqtt_message.h"

namespace pyx {

class MqttLink {
 public:
  // The outcome of one request: nothing on success, else the error's own
  // description. Called exactly once per accepted request, from any thread,
  // unless the link is destroyed first.
  using Done = std::function<void(std::optional<std::string> error)>;
  // One message the broker delivered on a subscribed topic.
  using Incoming = std::function<void(std::string topic, std::string payload)>;

  // Destroying the link releases the library's threads; it may block for a
  // moment, and no callback runs once it has returned.
  virtual ~MqttLink() = default;

  // The library's short name for log tags, e.g. "paho".
  virtual std::string_view libraryName() const = 0;

  // Where incoming messages go; set once, before the first connect.
  virtual void setIncoming(Incoming incoming) = 0;

  // Whether the network connection is up right now. Any thread.
  virtual bool isLive() const = 0;

  // Opens the connection: clean session, no will. One at a time: the
  // publisher never starts a second connect while one is running.
  virtual void connect(Done done) = 0;

  // Hands one message to the library at `qos` (0 or 1). Nothing when the
  // library accepted it for in-order sending, and `done` then reports its
  // delivery; otherwise the error, and `done` is never called.
  virtual std::optional<std::string> publish(const MqttMessage& message, int qos, Done done) = 0;

  // Subscribes to one topic filter at `qos` (0 or 1).
  virtual void subscribe(const std::string& filter, int qos, Done done) = 0;

  // Sends the MQTT disconnect, letting messages in flight finish first.
  virtual void disconnect(Done done) = 0;
};

}  // namespace pyx
