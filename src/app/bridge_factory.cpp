// The real components of a start.
#include "app/bridge_factory.h"

#include <string>
#include <utility>

#include "core/base/log_priority.h"
#include "mqtt/mqtt_client_publisher.h"
#include "app/console_broker.h"
#include "app/transport_factory.h"
#include "kafka/kafka_consumer.h"

namespace pyx {

// The returned callable is invoked once per start; the outbox and retained state it captures
// outlive every start's parts, so they carry over between starts.
BridgeFactory realBridgeFactory(asio::any_io_executor loop, BridgeFactorySettings settings, LogSink log) {
  // One outbox and one retained state for every start the factory builds:
  // what a start could not deliver before a restart, the next one does.
  auto outbox = std::make_shared<Outbox>();
  auto retainedLatest = std::make_shared<RetainedLatest>();
  return [loop, settings = std::move(settings), log, outbox, retainedLatest](const BridgeConfig& config,
                                                                             const BridgeHooks& hooks) {
    BridgeParts parts;
    // Publisher choice in order: a hook's publisher wins, then the console sink, and only without
    // both the MQTT client is built.
    if (hooks.publisher) {
      parts.publisher = hooks.publisher;
    } else if (settings.console) {
      parts.publisher = std::make_shared<ConsoleBroker>(settings.console);
    } else {
      MqttClientOptions options;
      options.window = static_cast<std::size_t>(config.mqttInflight);
      options.log = log;
      // A nonzero count means queued messages were dropped to fit the configured byte size; zero
      // logs nothing.
      if (const std::size_t dropped = outbox->setMaxBytes(static_cast<std::size_t>(config.mqttOutboxBytes))) {
        log(logWarning("PYXMQTT(mosquitto) outbox made smaller: " + std::to_string(dropped) + " oldest messages dropped"));
      }
      options.outbox = outbox;
      options.retainedLatest = retainedLatest;
      options.presence = {std::string(ControlTopics::presence), std::string(ControlTopics::online),
                          std::string(ControlTopics::offline)};
      parts.publisher = std::make_shared<MqttClientPublisher>(loop, config.mqtt, config.mqttTls, std::move(options));
    }
    // The feed transport is built on every start, whichever publisher was chosen.
    parts.transport = makeFeedTransport(feedTransportSettings(config, settings.stateDir));
    // Without Kafka, parts.consumer stays empty.
    if (config.kafkaUsed()) {
      KafkaConsumer::Settings kafka;
      kafka.brokers = config.kafkaHost + ":" + std::to_string(config.kafkaPort);
      kafka.topic = config.kafkaTopic;
      kafka.groupId = config.kafkaGroup;
      kafka.options = config.kafkaOptions;
      // Kafka errors are passed to whatever the hooks supply, possibly an empty function.
      kafka.onError = hooks.onKafkaError;
      parts.consumer = std::make_shared<KafkaConsumer>(loop, std::move(kafka), log);
    }
    // This comes after the publisher is chosen because the device monitor is given that publisher;
    // without settings.device, parts.device stays empty.
    if (settings.device) parts.device = settings.device(config, parts.publisher);
    return parts;
  };
}

}  // namespace pyx
