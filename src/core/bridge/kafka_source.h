// The primary feed's source: reads the Kafka consumer's payloads, decodes
// each JSON envelope into a timing record and streams the records to the
// engine; payloads that do not decode are dropped. It tells the consumer
// which messages are done with (see OffsetLedger), so the group commits only
// what the broker has, and holds the consumer back while the publisher is
// backlogged. Without a consumer (the Kafka feed is off) it never produces a
// record. Loop thread only.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bridge/feed_source.h"
#include "core/bridge/kafka_consuming.h"
#include "core/bridge/offset_ledger.h"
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

  // Both for the latest records() stream: the engine handed its oldest
  // unreported record over; the publisher's progress, which stores the
  // offsets of what settled and pauses or resumes the consumer.
  void handedOver(std::uint64_t sequence) override;
  void deliveryProgress(std::uint64_t confirmed, bool backlogged) override;

  // Decoded records waiting for the engine. While they are this many the
  // decode loop waits, so the payloads back up to the consumer, which then
  // stops fetching: a few seconds of a busy race.
  static constexpr std::size_t kMaxBufferedRecords = 1024;

 private:
  asio::any_io_executor executor_;
  std::string name_;
  std::shared_ptr<KafkaConsuming> consumer_;
  std::optional<Task> task_;
  // The running stream's; shared with its decode loop, which may outlive a
  // records() call that replaced it. Its size is bounded by what the outbox
  // holds unconfirmed: the consumer pauses once that is near full.
  std::shared_ptr<OffsetLedger> ledger_;
  std::vector<KafkaPosition> settled_;  // reused by every settle
  bool paused_ = false;
};

}  // namespace pyx
