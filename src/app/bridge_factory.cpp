// The real components of a start.
#include "app/bridge_factory.h"

#include <string>
#include <utility>

#include "ftp/ftp_plain_transport.h"
#include "archive/local_directory_transport.h"
#include "mqtt/mqtt_client_publisher.h"
#include "sftp/sftp_transport.h"
#include "app/console_broker.h"
#include "kafka/kafka_consumer.h"
#include "core/base/sleep.h"

namespace pyx {
namespace {

struct Transport {
  std::shared_ptr<VersionedFeedTransport> transport;
  std::function<asio::awaitable<void>()> disconnect;
};

Transport makeTransport(const BridgeConfig& config, const std::filesystem::path& stateDir) {
  switch (config.feedMode) {
    case FeedMode::plainFtpLan: {
      const FtpLanSettings& s = config.ftpLan;
      FtpPlainTransport::Config ftp{s.candidates, s.username, s.password, s.changesPath, s.useEthernetOnly,
                                    s.attemptTimeoutSeconds, s.staggerMs};
      FtpPlainTransport::Limits limits;
      limits.idle = durationFromSeconds(config.feedTimeoutSeconds);
      auto transport = std::make_shared<FtpPlainTransport>(std::move(ftp), limits);
      return {transport, [transport]() -> asio::awaitable<void> {
                transport->disconnect();
                co_return;
              }};
    }
    case FeedMode::sftpInternet: {
      const SftpSettings& s = config.sftp;
      SftpTransport::Config sftp;
      sftp.candidates = s.candidates;
      sftp.username = s.username;
      sftp.password = s.password;
      sftp.changesPath = s.changesPath;
      sftp.attemptTimeoutSeconds = s.attemptTimeoutSeconds;
      sftp.staggerMs = s.staggerMs;
      sftp.knownHostsFile = stateDir / "known_hosts";
      sftp.pinnedFingerprint = s.hostKey;
      sftp.idleLimitSeconds = config.feedTimeoutSeconds;
      auto transport = std::make_shared<SftpTransport>(std::move(sftp));
      return {transport, [transport]() -> asio::awaitable<void> { co_await transport->disconnect(); }};
    }
    case FeedMode::localDirectory:
      break;
  }
  return {std::make_shared<LocalDirectoryTransport>(config.localPath), {}};
}

}  // namespace

BridgeFactory realBridgeFactory(asio::any_io_executor loop, BridgeFactorySettings settings, LogSink log) {
  // One outbox and one retained state for every start the factory builds:
  // what a start could not deliver before a restart, the next one does.
  auto outbox = std::make_shared<Outbox>();
  auto retainedLatest = std::make_shared<RetainedLatest>();
  return [loop, settings = std::move(settings), log, outbox, retainedLatest](const BridgeConfig& config,
                                                                             const BridgeHooks& hooks) {
    BridgeParts parts;
    if (settings.console) {
      parts.publisher = std::make_shared<ConsoleBroker>(settings.console);
    } else {
      MqttClientOptions options;
      options.window = static_cast<std::size_t>(config.mqttInflight);
      options.log = log;
      if (const std::size_t dropped = outbox->setMaxBytes(static_cast<std::size_t>(config.mqttOutboxBytes))) {
        log("PYXMQTT(paho) outbox made smaller: " + std::to_string(dropped) + " oldest messages dropped");
      }
      options.outbox = outbox;
      options.retainedLatest = retainedLatest;
      parts.publisher = std::make_shared<MqttClientPublisher>(loop, config.mqtt, config.mqttTls, std::move(options));
    }
    Transport transport = makeTransport(config, settings.stateDir);
    parts.transport = std::move(transport.transport);
    parts.disconnectTransport = std::move(transport.disconnect);
    if (config.kafkaUsed()) {
      KafkaConsumer::Settings kafka;
      kafka.brokers = config.kafkaHost + ":" + std::to_string(config.kafkaPort);
      kafka.topic = config.kafkaTopic;
      kafka.groupId = config.kafkaGroup;
      kafka.options = config.kafkaOptions;
      kafka.onError = hooks.onKafkaError;
      parts.consumer = std::make_shared<KafkaConsumer>(loop, std::move(kafka), log);
    }
    if (settings.device) parts.device = settings.device(config, parts.publisher);
    return parts;
  };
}

}  // namespace pyx
