// librdkafka's mock Kafka cluster for the Kafka integration tests and
// benchmarks: a one-broker cluster speaking the real protocol on a loopback
// port, inside this process, and a producer into it. The cluster lives inside
// the producer's own handle. Test and benchmark threads only (one at a time);
// failures throw std::runtime_error.
#pragma once

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <chrono>
#include <optional>
#include <string>

namespace pyx::test {

class KafkaMockCluster {
 public:
  KafkaMockCluster();
  ~KafkaMockCluster();
  KafkaMockCluster(const KafkaMockCluster&) = delete;
  KafkaMockCluster& operator=(const KafkaMockCluster&) = delete;

  // "127.0.0.1:PORT", for "bootstrap.servers".
  const std::string& bootstraps() const { return bootstraps_; }

  // One partition by default, so that the order of the topic is the order
  // of delivery.
  void createTopic(const std::string& topic, int partitions = 1);

  // Produces one message (an empty one for a null value) and waits until the
  // broker has stored it.
  void produce(const std::string& topic, const std::optional<std::string>& value);

  // Queues one message without waiting (waiting only while the producer's
  // queue is full); flush() waits until every queued message is stored.
  void send(const std::string& topic, const std::string& value);
  void flush(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // The broker answers the next fetch request with `err`.
  void failNextFetch(rd_kafka_resp_err_t err);

 private:
  rd_kafka_t* producer_ = nullptr;
  rd_kafka_mock_cluster_t* cluster_ = nullptr;
  std::string bootstraps_;
};

}  // namespace pyx::test
