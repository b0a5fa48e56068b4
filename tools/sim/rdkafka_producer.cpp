// librdkafka producer setup, sends and reports.
#include "sim/rdkafka_producer.h"

#include <librdkafka/rdkafka.h>

#include <utility>

namespace pyx::sim {

std::expected<std::unique_ptr<RdKafkaProducer>, std::string> RdKafkaProducer::create(
    const std::string& brokers, const std::string& topic) {
  // The constructor is private, so producers come only from here.
  std::unique_ptr<RdKafkaProducer> producer(new RdKafkaProducer());
  producer->topic_ = topic;
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  char reason[512] = {};
  const std::string timeout = std::to_string(kMessageTimeoutMs);
  // Settings are applied in order. The first one refused stops creation, and the error carries its
  // name and librdkafka's reason.
  for (const auto& [name, value] : {std::pair<const char*, const char*>{"bootstrap.servers", brokers.c_str()},
                                    {"linger.ms", "0"},
                                    {"message.timeout.ms", timeout.c_str()},
                                    // Room for injected envelopes well past
                                    // the bridge's own limit.
                                    {"message.max.bytes", kMaxMessageBytes},
                                    // Connection trouble comes back through the
                                    // error callback, once per change.
                                    {"log_level", "0"}}) {
    if (rd_kafka_conf_set(conf, name, value, reason, sizeof reason) != RD_KAFKA_CONF_OK) {
      rd_kafka_conf_destroy(conf);
      return std::unexpected(std::string(name) + ": " + reason);
    }
  }
  // The callbacks receive this pointer. It stays valid because the producer lives on the heap
  // behind the unique_ptr.
  rd_kafka_conf_set_opaque(conf, producer.get());
  rd_kafka_conf_set_dr_msg_cb(conf, &RdKafkaProducer::onDelivery);
  rd_kafka_conf_set_error_cb(conf, &RdKafkaProducer::onError);
  // rd_kafka_new takes over the configuration only on success, so on failure it is still ours to
  // destroy.
  producer->handle_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, reason, sizeof reason);
  if (producer->handle_ == nullptr) {
    rd_kafka_conf_destroy(conf);
    return std::unexpected(std::string(reason));
  }
  return producer;
}

RdKafkaProducer::~RdKafkaProducer() {
  if (handle_ != nullptr) rd_kafka_destroy(handle_);
}

void RdKafkaProducer::onDelivery(rd_kafka_t*, const rd_kafka_message_t* message, void* opaque) {
  auto* self = static_cast<RdKafkaProducer*>(opaque);
  // The counters are updated from the delivery reports served by polling.
  if (message->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
    ++self->delivered_;
    return;
  }
  ++self->failed_;
  const std::lock_guard guard(self->lock_);
  // Only the latest error is kept, and it replaces any earlier one not yet read by poll().
  self->latestError_ = std::string("delivery failed: ") + rd_kafka_err2str(message->err);
}

void RdKafkaProducer::onError(rd_kafka_t*, int error, const char* reason, void* opaque) {
  auto* self = static_cast<RdKafkaProducer*>(opaque);
  const std::lock_guard guard(self->lock_);
  self->latestError_ =
      std::string(rd_kafka_err2name(static_cast<rd_kafka_resp_err_t>(error))) + ": " + reason;
}

std::expected<void, std::string> RdKafkaProducer::send(std::string_view envelope) {
  for (int attempt = 0;; ++attempt) {
    // RD_KAFKA_MSG_F_COPY makes librdkafka copy the payload, so the envelope need not outlive the
    // call.
    const rd_kafka_resp_err_t err =
        rd_kafka_producev(handle_, RD_KAFKA_V_TOPIC(topic_.c_str()),
                          RD_KAFKA_V_VALUE(const_cast<char*>(envelope.data()), envelope.size()),
                          RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_END);
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR) return {};
    // Only a full queue is retried, with 100 ms polls between attempts, giving up after the
    // attempt numbered 10. Any other error fails at once.
    if (err != RD_KAFKA_RESP_ERR__QUEUE_FULL || attempt == 10) {
      return std::unexpected(std::string("not queued: ") + rd_kafka_err2str(err));
    }
    rd_kafka_poll(handle_, 100);  // room appears as deliveries are reported
  }
}

std::optional<std::string> RdKafkaProducer::poll() {
  // A zero timeout serves waiting reports without blocking, and the latest error is handed over
  // and cleared.
  rd_kafka_poll(handle_, 0);
  const std::lock_guard guard(lock_);
  return std::exchange(latestError_, std::nullopt);
}

std::int64_t RdKafkaProducer::flush(std::chrono::milliseconds timeout) {
  // Returns what is still queued after the timeout, so 0 means every envelope was delivered or
  // reported failed.
  rd_kafka_flush(handle_, static_cast<int>(timeout.count()));
  return rd_kafka_outq_len(handle_);
}

}  // namespace pyx::sim
