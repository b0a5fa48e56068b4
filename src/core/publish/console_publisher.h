// A publisher that writes one text line per operation to a sink instead of a
// broker: for `--console` runs, the decode and replay tools, and tests.
// Stateless; the sink must be callable from any thread. It is done with each
// message once its line is written, so it numbers none: a feed waiting for
// confirmations finds every message confirmed at once.
#pragma once

#include <functional>
#include <string>

#include "core/publish/mqtt_publishing.h"

namespace pyx {

// "[mqtt] [retained] TOPIC  PAYLOAD" (the retained marker only when retained;
// the payload as UTF-8 with invalid bytes replaced). QoS is not shown.
std::string consoleLine(const MqttMessage& message);

class ConsolePublisher final : public MqttPublishing {
 public:
  using Sink = std::function<void(const std::string& line)>;

  explicit ConsolePublisher(Sink sink) : sink_(std::move(sink)) {}

  // Each writes exactly one line before completing; none ever throws.
  asio::awaitable<void> connect() override;
  asio::awaitable<void> publish(MqttMessage message) override;
  bool tryPublish(MqttMessage& message) override;
  asio::awaitable<void> disconnect() override;

 private:
  const Sink sink_;
};

}  // namespace pyx
