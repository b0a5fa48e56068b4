// The narrow seam between MqttClientPublisher and an MQTT client library:
// one client for one broker. MosquittoLink is the real one; tests script
// their own.
//
// Thread rule: everything on the loop thread. The publisher calls every
// operation there, and completions and incoming messages arrive there,
// inside the call that caused them or later from the loop.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/control/control_command_parser.h"
#include "core/publish/mqtt_message.h"

namespace pyx {

// Incoming payloads above this are refused by the link before it copies
// them. The bridge subscribes only to the command topic, whose documents the
// command parser refuses above the same size, so nothing larger could ever
// be used.
inline constexpr std::size_t kMaxIncomingBytes = ControlCommandParser::kMaxDocumentBytes;

// One message the broker delivered on a subscribed topic.
struct IncomingMessage {
  std::string topic;
  std::string payload;           // empty when tooLarge
  std::size_t payloadBytes = 0;  // as the broker sent it
  // A stored copy the broker hands over because a subscription was made
  // (again), not a message published now.
  bool retained = false;
  bool tooLarge = false;  // above kMaxIncomingBytes; the payload was left uncopied
};

class MqttLink {
 public:
  // The outcome of one request: nothing on success, else the error's own
  // description. Called exactly once per accepted request, unless the link
  // is destroyed first.
  using Done = std::function<void(std::optional<std::string> error)>;
  // Where the link hands each delivered message.
  using Incoming = std::function<void(IncomingMessage message)>;

  // Destroying the link closes its connection without blocking; no callback
  // runs once it has returned.
  virtual ~MqttLink() = default;

  // The library's short name for log tags, e.g. "mosquitto".
  virtual std::string_view libraryName() const = 0;

  // Where incoming messages go; set once, before the first connect.
  virtual void setIncoming(Incoming incoming) = 0;

  // Whether the connection is up and accepted by the broker right now.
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
