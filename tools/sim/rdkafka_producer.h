// The envelope producer over librdkafka: envelopes go to one topic without
// key, with linger 0 so each is sent at once (the latency is what the
// benchmarks measure). librdkafka's own threads do the network work; its
// reports are served on the caller's thread in poll(). One thread at a time.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sim/envelope_producer.h"

struct rd_kafka_s;
struct rd_kafka_message_s;

namespace pyx::sim {

class RdKafkaProducer final : public EnvelopeProducer {
 public:
  // Envelopes waiting longer than this for the broker count as failed, so a
  // broker that stays away shows up as errors instead of a growing queue.
  static constexpr int kMessageTimeoutMs = 30'000;
  // The largest envelope sent, as librdkafka's setting.
  static constexpr const char* kMaxMessageBytes = "16777216";

  // A producer for `brokers` ("HOST:PORT[,HOST:PORT...]") and `topic`; the
  // error names the librdkafka setting that was refused.
  static std::expected<std::unique_ptr<RdKafkaProducer>, std::string> create(const std::string& brokers,
                                                                             const std::string& topic);
  ~RdKafkaProducer() override;

  // A full local queue (broker away) is waited on for up to a second before
  // the envelope is refused; memory stays bounded either way.
  std::expected<void, std::string> send(std::string_view envelope) override;
  std::optional<std::string> poll() override;
  std::int64_t flush(std::chrono::milliseconds timeout) override;
  std::int64_t delivered() const override { return delivered_; }
  std::int64_t failed() const override { return failed_; }

 private:
  RdKafkaProducer() = default;
  static void onDelivery(rd_kafka_s* handle, const rd_kafka_message_s* message, void* opaque);
  static void onError(rd_kafka_s* handle, int error, const char* reason, void* opaque);

  rd_kafka_s* handle_ = nullptr;
  std::string topic_;
  std::int64_t delivered_ = 0;
  std::int64_t failed_ = 0;
  // The error callback runs on the thread that polls, but librdkafka does
  // not promise it; the text is guarded.
  std::mutex lock_;
  std::optional<std::string> latestError_;
};

}  // namespace pyx::sim
