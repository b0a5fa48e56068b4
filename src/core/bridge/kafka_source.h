// The primary feed's source: reads the Kafka consumer's payloads, decodes
// each JSON envelope into a timing record and streams the records to the
// engine; payloads that do not decode are dropped. Without a consumer (the
// Kafka feed is off) it never produces a record. Loop thread only.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/bridge/feed_source.h"
#include "core/bridge/kafka_consuming.h"
#include "core/base/task.h"

namespace pyx {

class KafkaSource final : public FeedSource {
 public:
  // `consumer` is null when the Kafka feed is off.
  KafkaSource(asio::any_io_executor executor, std::string name, std::shared_ptr<KafkaConsuming> consumer);
  ~KafkaSource() override;

  const std::string& name() const override { return name_; }
  FeedKind kind() const override { return FeedKind::kafka; }

  // Starts the consumer and the decode loop. Without a consumer, a stream
  // that has already ended. The stream ends when the consumer's stream does;
  // its end for the reader stops the decode loop and the consumer. A second
  // call ends the stream of the first.
  AsyncStream<TimingRecord> records() override;

  // Ends the decode loop, then asks the consumer to stop (also when the
  // source was never started).
  void stop() override;

 private:
  asio::any_io_executor executor_;
  std::string name_;
  std::shared_ptr<KafkaConsuming> consumer_;
  std::optional<Task> task_;
};

}  // namespace pyx
