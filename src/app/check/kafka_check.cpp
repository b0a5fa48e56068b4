// Kafka check: the topic probe on a worker, its failure mapped to settings.
#include "app/check/kafka_check.h"

#include <chrono>
#include <functional>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "core/base/worker_call.h"
#include "kafka/kafka_topic_probe.h"

namespace pyx {

asio::awaitable<CheckResult> checkKafka(BridgeConfig config) {
  using Kind = KafkaProbeFailure::Kind;
  KafkaTopicProbe probe{
      .brokers = config.kafkaHost + ":" + std::to_string(config.kafkaPort),
      .topic = config.kafkaTopic,
      .options = config.kafkaOptions,
      .timeout = std::chrono::seconds(10),
  };
  asio::thread_pool worker(1);
  // librdkafka's request cannot be interrupted; it ends at its own time-out.
  // The call's arguments are named first: GCC 12 destroys a temporary made
  // inside a co_await expression twice.
  std::function<void()> interrupt = [] {};
  std::function<std::expected<int, KafkaProbeFailure>(JobProgress&)> job = [probe](JobProgress&) {
    return probeKafkaTopic(probe);
  };
  std::string what = "the Kafka metadata request";
  const BootClock::duration idleLimit = std::chrono::seconds(15);
  const auto found = co_await computeOnWorker(worker.get_executor(), idleLimit, std::move(interrupt), std::move(job),
                                              std::move(what));
  if (found) {
    co_return CheckResult::passed(probe.brokers + ", topic " + probe.topic + " with " + std::to_string(*found) +
                                  (*found == 1 ? " partition" : " partitions"));
  }
  switch (found.error().kind) {
    case Kind::settings:
      co_return CheckResult::failed(found.error().text, {"KAFKA_OPTIONS"});
    case Kind::unreachable:
      co_return CheckResult::failed(found.error().text, {"KAFKA_HOST", "KAFKA_PORT", "KAFKA_OPTIONS"});
    case Kind::noTopic:
    case Kind::topicError:
      break;
  }
  co_return CheckResult::failed(found.error().text, {"KAFKA_TOPIC"});
}

}  // namespace pyx
