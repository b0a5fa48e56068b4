// A Kafka consumer the test feeds by hand, for the source and the
// application model. Each values() call is one consumption; `ended` tells
// whether its stream has ended for the reader, which is the moment a real
// consumer stops. What would be committed and paused is recorded per
// consumption. Loop thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/base/async_stream.h"
#include "core/bridge/kafka_consuming.h"

namespace pyx::test {

class FakeConsumer final : public KafkaConsuming {
 public:
  struct Consumption {
    AsyncStream<KafkaPayload>::Producer producer;
    std::shared_ptr<bool> ended;
    std::vector<KafkaPosition> stored;  // every storeOffsets() position, in order
    std::vector<bool> pauses;           // every pause() call
    std::int64_t nextOffset = 0;

    // A message of partition 0 at the next offset.
    void yield(std::string payload) { yield(std::move(payload), KafkaPosition{0, nextOffset}); }
    void yield(std::string payload, KafkaPosition position) {
      nextOffset = position.offset + 1;
      producer.yield(KafkaPayload{std::move(payload), position});
    }
  };

  AsyncStream<KafkaPayload> values() override {
    auto [stream, producer] = AsyncStream<KafkaPayload>::make();
    auto ended = std::make_shared<bool>(false);
    producer.onTermination([ended] { *ended = true; });
    consumptions.push_back({producer, ended, {}, {}, 0});
    return std::move(stream);
  }

  void storeOffsets(std::span<const KafkaPosition> done) override {
    if (!consumptions.empty()) consumptions.back().stored.insert(consumptions.back().stored.end(), done.begin(), done.end());
  }
  void pause(bool paused) override {
    if (!consumptions.empty()) consumptions.back().pauses.push_back(paused);
  }

  // Counted; with finishOnStop the latest stream then ends, as a real
  // consumer's does once its thread has stopped.
  void stop() override {
    ++stops;
    if (finishOnStop && !consumptions.empty()) consumptions.back().producer.finish();
  }

  std::vector<Consumption> consumptions;
  int stops = 0;
  bool finishOnStop = false;
};

}  // namespace pyx::test
