// A Kafka consumer the test feeds by hand, for the source and the
// application model. Each values() call is one consumption; `ended` tells
// whether its stream has ended for the reader, which is the moment a real
// consumer stops. Loop thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/base/async_stream.h"
#include "core/bridge/kafka_consuming.h"

namespace pyx::test {

class FakeConsumer final : public KafkaConsuming {
 public:
  struct Consumption {
    AsyncStream<std::string>::Producer producer;
    std::shared_ptr<bool> ended;
  };

  AsyncStream<std::string> values() override {
    auto [stream, producer] = AsyncStream<std::string>::make();
    auto ended = std::make_shared<bool>(false);
    producer.onTermination([ended] { *ended = true; });
    consumptions.push_back({producer, ended});
    return std::move(stream);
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
