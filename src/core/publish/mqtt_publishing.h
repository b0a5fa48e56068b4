// The publisher interface: everything that leaves the bridge goes through it
// (timing messages, command acknowledgements, status, device reports).
// Implementations: ConsolePublisher (text lines) and the broker client.
// Operations run as coroutines on the bridge's event loop; several tasks may
// publish at once, each awaiting one publish before making the next.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>

#include "core/publish/mqtt_message.h"

namespace pyx {

namespace asio = boost::asio;

class MqttPublishing {
 public:
  virtual ~MqttPublishing() = default;

  // Completes once connected. May throw; the caller shows the error.
  virtual asio::awaitable<void> connect() = 0;

  // Completes when the implementation is done with the message. Never throws
  // for a failed delivery: an implementation deals with its own failures.
  virtual asio::awaitable<void> publish(MqttMessage message) = 0;

  // The same without a coroutine when the publisher can take the message
  // at once: true when it is done with it, as publish() would be; false,
  // with `message` untouched, when the caller must await publish(). The
  // engine's record path tries this first: most messages need no wait, and
  // sparing each one a coroutine is a good part of the path's cost.
  virtual bool tryPublish(MqttMessage& message) {
    (void)message;
    return false;
  }

  // Delivery numbers, for a feed that commits only what reached the broker.
  // Every message a publish() or tryPublish() has taken has a number, given
  // in the order they were taken (0 means none). handedOverThrough() is the
  // number of the last message taken; confirmedThrough() the number up to
  // which every message is done with: confirmed by the broker or given up
  // on purpose. The defaults suit a publisher that is done with each message
  // when publish returns: it numbers none, so there is nothing to wait for.
  virtual std::uint64_t handedOverThrough() const { return 0; }
  virtual std::uint64_t confirmedThrough() const { return handedOverThrough(); }

  // Whether producers that can hold back (the Kafka feed) should, because
  // what waits for the broker is near its bound.
  virtual bool backlogged() const { return false; }

  // Completes once disconnected. Never throws.
  virtual asio::awaitable<void> disconnect() = 0;
};

}  // namespace pyx
