// One metadata request to a Kafka cluster, for the pre-race check: does a
// broker answer at the bootstrap address (with the operator's security
// options), and does it know the topic? Nothing is consumed or created: the
// request asks for every topic, which never triggers a broker's automatic
// topic creation. Blocking up to the time-out; any thread.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "kafka/kafka_options.h"

namespace pyx {

struct KafkaTopicProbe {
  std::string brokers;  // "host:port"
  std::string topic;
  std::vector<KafkaOption> options;  // as the consumer gets them
  std::chrono::milliseconds timeout{10000};
};

struct KafkaProbeFailure {
  enum class Kind {
    settings,     // librdkafka refused an option or the client could not be made
    unreachable,  // no broker answered (refused, TLS or SASL failure, time-out)
    noTopic,      // the cluster answered and does not have the topic
    topicError,   // the cluster reported an error for the topic
  };
  Kind kind;
  std::string text;  // the whole description; secret option values never in it
};

// The topic's partition count, or why there is none.
std::expected<int, KafkaProbeFailure> probeKafkaTopic(const KafkaTopicProbe& probe);

}  // namespace pyx
