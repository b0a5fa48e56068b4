// The broker stand-in for `--console` runs: publishes through the console
// publisher (one text line per message on standard output), is always live
// once connected, and never receives a command. Loop thread only.
#pragma once

#include <memory>

#include "core/publish/broker_publishing.h"
#include "core/publish/console_publisher.h"

namespace pyx {

class ConsoleBroker final : public BrokerPublishing {
 public:
  explicit ConsoleBroker(ConsolePublisher::Sink sink) : console_(std::move(sink)) {}

  asio::awaitable<void> connect() override;
  asio::awaitable<void> publish(MqttMessage message) override;
  bool tryPublish(MqttMessage& message) override { return console_.tryPublish(message); }
  asio::awaitable<void> disconnect() override;

  void subscribe(std::string, int) override {}
  void onMessage(MessageHandler) override {}
  bool isLive() const override { return connected_; }
  std::string connectionState() const override { return connected_ ? "console" : "idle"; }

 private:
  ConsolePublisher console_;
  bool connected_ = false;
};

}  // namespace pyx
