// The mock Kafka cluster and its producer.
#include "peers/kafka_mock_peer.h"

#include <librdkafka/rdkafka_mock.h>

#include <cstdint>
#include <stdexcept>

namespace pyx::test {
namespace {

// Throws for any code other than no error, with the caller's description and librdkafka's text for
// the code.
void check(rd_kafka_resp_err_t err, const std::string& what) {
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) throw std::runtime_error(what + ": " + rd_kafka_err2str(err));
}

}  // namespace

KafkaMockCluster::KafkaMockCluster() {
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  char reason[512] = {};
  // Asking for test.mock.num.brokers makes the producer handle start an in-process mock cluster
  // with one broker; linger.ms 0 sends each message without waiting to batch it.
  for (const auto& [name, value] : {std::pair{"test.mock.num.brokers", "1"},
                                    // Room for payloads larger than any envelope.
                                    std::pair{"message.max.bytes", "4000000"}, std::pair{"linger.ms", "0"},
                                    std::pair{"log_level", "4"}}) {
    if (rd_kafka_conf_set(conf, name, value, reason, sizeof reason) != RD_KAFKA_CONF_OK) {
      // A configuration still belongs to the caller until rd_kafka_new succeeds, so it is
      // destroyed on every failure path here.
      rd_kafka_conf_destroy(conf);
      throw std::runtime_error(reason);
    }
  }
  producer_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, reason, sizeof reason);
  if (producer_ == nullptr) {
    rd_kafka_conf_destroy(conf);
    throw std::runtime_error(reason);
  }
  // The cluster belongs to the producer handle, so the destructor frees only the producer.
  cluster_ = rd_kafka_handle_mock_cluster(producer_);
  bootstraps_ = rd_kafka_mock_cluster_bootstraps(cluster_);
}

KafkaMockCluster::~KafkaMockCluster() { rd_kafka_destroy(producer_); }

void KafkaMockCluster::createTopic(const std::string& topic, int partitions) {
  // Replication factor 1, the only one a single broker can hold.
  check(rd_kafka_mock_topic_create(cluster_, topic.c_str(), partitions, 1), "creating topic " + topic);
}

void KafkaMockCluster::produce(const std::string& topic, const std::optional<std::string>& value) {
  // A null value passes a null pointer and size 0; RD_KAFKA_MSG_F_COPY has librdkafka copy the
  // payload, so the string need not outlive the call.
  void* bytes = value ? const_cast<char*>(value->data()) : nullptr;
  const std::size_t size = value ? value->size() : 0;
  check(rd_kafka_producev(producer_, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_VALUE(bytes, size),
                          RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_END),
        "producing to " + topic);
  // Waits for everything queued so far, including earlier send() calls, not just this message.
  flush();
}

void KafkaMockCluster::send(const std::string& topic, const std::string& value) {
  for (;;) {
    const rd_kafka_resp_err_t err =
        rd_kafka_producev(producer_, RD_KAFKA_V_TOPIC(topic.c_str()),
                          RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()),
                          RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_END);
    // Only a full local queue is retried: polling for up to 10 ms serves delivery reports and
    // frees room. Success and every other error go through check().
    if (err != RD_KAFKA_RESP_ERR__QUEUE_FULL) return check(err, "producing to " + topic);
    rd_kafka_poll(producer_, 10);
  }
}

void KafkaMockCluster::flush(std::chrono::milliseconds timeout) {
  check(rd_kafka_flush(producer_, static_cast<int>(timeout.count())), "flushing the producer");
}

void KafkaMockCluster::failNextFetch(rd_kafka_resp_err_t err) {
  constexpr std::int16_t kFetchApiKey = 1;
  // API key 1 is Fetch in the Kafka protocol; one error is pushed, so only the next fetch fails.
  rd_kafka_mock_push_request_errors(cluster_, kFetchApiKey, 1, err);
}

}  // namespace pyx::test
