// Console publisher lines.
#include "core/publish/console_publisher.h"

namespace pyx {

// Two spaces separate topic and payload; json() gives the payload with invalid UTF-8 replaced.
std::string consoleLine(const MqttMessage& message) {
  std::string line = message.retained ? "[mqtt] [retained] " : "[mqtt] ";
  line += message.topic;
  line += "  ";
  line += message.json();
  return line;
}

asio::awaitable<void> ConsolePublisher::connect() {
  sink_("[mqtt] (console) connected");
  co_return;
}

asio::awaitable<void> ConsolePublisher::publish(MqttMessage message) {
  sink_(consoleLine(message));
  co_return;
}

// Returns true once its line is written, so the message is always taken; the message itself is
// left unchanged.
bool ConsolePublisher::tryPublish(MqttMessage& message) {
  sink_(consoleLine(message));
  return true;
}

asio::awaitable<void> ConsolePublisher::disconnect() {
  sink_("[mqtt] (console) disconnected");
  co_return;
}

}  // namespace pyx
