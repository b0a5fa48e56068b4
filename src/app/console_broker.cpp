// The console stand-in for a broker.
#include "app/console_broker.h"

namespace pyx {

// Connecting twice is harmless: only the first call reaches the console publisher, and later calls
// return at once.
asio::awaitable<void> ConsoleBroker::connect() {
  if (connected_) co_return;
  connected_ = true;
  co_await console_.connect();
}

asio::awaitable<void> ConsoleBroker::publish(MqttMessage message) { co_await console_.publish(std::move(message)); }

// Only a connected broker forwards the disconnect, so a second call or a call before connect does
// nothing.
asio::awaitable<void> ConsoleBroker::disconnect() {
  if (!connected_) co_return;
  connected_ = false;
  co_await console_.disconnect();
}

}  // namespace pyx
