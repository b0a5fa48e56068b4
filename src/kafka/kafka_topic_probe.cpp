// The topic probe over librdkafka's metadata call, with a producer handle:
// it needs no group and joins none. The client's own log lines are kept
// off standard error; its last error event says why no broker answered.
#include "kafka/kafka_topic_probe.h"

#include <librdkafka/rdkafka.h>

#include <memory>
#include <mutex>
#include <string_view>

namespace pyx {
namespace {

// Deleters that let unique_ptr free each librdkafka object on every early return.
struct ConfDeleter {
  void operator()(rd_kafka_conf_t* conf) const { rd_kafka_conf_destroy(conf); }
};
struct ClientDeleter {
  void operator()(rd_kafka_t* client) const { rd_kafka_destroy(client); }
};
struct MetadataDeleter {
  void operator()(const rd_kafka_metadata_t* metadata) const { rd_kafka_metadata_destroy(metadata); }
};

// The last error event, written by librdkafka's threads.
struct LastError {
  std::mutex lock;
  std::string text;
};

// Error callback run on librdkafka's threads. Each event overwrites the previous one, so only the
// latest reason survives. A null reason is stored as empty, which makes the caller fall back to
// the error code's text.
void onError(rd_kafka_t*, int, const char* reason, void* opaque) {
  auto* last = static_cast<LastError*>(opaque);
  const std::lock_guard hold(last->lock);
  last->text = reason != nullptr ? reason : "";
}

// Log callback that drops every line, so the client prints nothing to standard error.
void quiet(const rd_kafka_t*, int, const char*, const char*) {}

std::unexpected<KafkaProbeFailure> failed(KafkaProbeFailure::Kind kind, std::string text) {
  return std::unexpected(KafkaProbeFailure{kind, std::move(text)});
}

}  // namespace

std::expected<int, KafkaProbeFailure> probeKafkaTopic(const KafkaTopicProbe& probe) {
  using Kind = KafkaProbeFailure::Kind;
  std::unique_ptr<rd_kafka_conf_t, ConfDeleter> conf(rd_kafka_conf_new());
  if (!conf) return failed(Kind::settings, "Kafka client configuration not created");
  // One buffer reused for every librdkafka call's refusal text; each failing call writes its own
  // reason into it.
  char reason[512] = {};
  for (const KafkaOption& option : probe.options) {
    // Checked again here, so options that did not come through parseKafkaOptions() are held to the
    // same list.
    if (!kafkaOptionAllowed(option.key)) {
      return failed(Kind::settings, "Kafka option " + option.key + " is not one the bridge allows");
    }
    if (rd_kafka_conf_set(conf.get(), option.key.c_str(), option.value.c_str(), reason, sizeof reason) !=
        RD_KAFKA_CONF_OK) {
      // librdkafka's reason may quote the value, which may be a secret.
      return failed(Kind::settings, "Kafka option " + option.key + " refused by the client library" +
                                        (isSecretKafkaOption(option.key) ? "" : std::string(": ") + reason));
    }
  }
  if (rd_kafka_conf_set(conf.get(), "bootstrap.servers", probe.brokers.c_str(), reason, sizeof reason) !=
      RD_KAFKA_CONF_OK) {
    return failed(Kind::settings, std::string("Kafka address ") + probe.brokers + " refused: " + reason);
  }
  // Declared before `client` so it is destroyed after it: rd_kafka_destroy stops the threads that
  // could still call onError with this address.
  LastError last;
  rd_kafka_conf_set_opaque(conf.get(), &last);
  rd_kafka_conf_set_error_cb(conf.get(), &onError);
  rd_kafka_conf_set_log_cb(conf.get(), &quiet);

  std::unique_ptr<rd_kafka_t, ClientDeleter> client(
      rd_kafka_new(RD_KAFKA_PRODUCER, conf.get(), reason, sizeof reason));
  if (!client) return failed(Kind::settings, std::string("Kafka client not created: ") + reason);
  (void)conf.release();  // the client owns it now

  const rd_kafka_metadata_t* raw = nullptr;
  const rd_kafka_resp_err_t err =
      rd_kafka_metadata(client.get(), 1, nullptr, &raw, static_cast<int>(probe.timeout.count()));
  const std::unique_ptr<const rd_kafka_metadata_t, MetadataDeleter> metadata(raw);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR || !metadata) {
    // Error events wait in the client's queue until served.
    rd_kafka_poll(client.get(), 0);
    std::string why;
    {
      const std::lock_guard hold(last.lock);
      why = last.text;
    }
    return failed(Kind::unreachable, "no Kafka broker answered at " + probe.brokers + ": " +
                                         (why.empty() ? rd_kafka_err2str(err) : why));
  }
  // Scans the returned topics for an exact name match. An unknown-topic error and an absent topic
  // both end as noTopic below; any other per-topic error becomes topicError.
  for (int i = 0; i < metadata->topic_cnt; ++i) {
    const rd_kafka_metadata_topic_t& topic = metadata->topics[i];
    if (probe.topic != topic.topic) continue;
    if (topic.err == RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART) break;
    if (topic.err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      return failed(Kind::topicError, "topic " + probe.topic + ": " + rd_kafka_err2str(topic.err));
    }
    return topic.partition_cnt;
  }
  return failed(Kind::noTopic, "the cluster at " + probe.brokers + " has no topic " + probe.topic);
}

}  // namespace pyx
