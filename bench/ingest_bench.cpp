// The engine's record path (decider, gate, throttle, mapping, publishing,
// retained state) against mapping the same records alone, in the same run.
// The publisher completes every publish at once, so what is measured is the
// engine's own cost on top of the mapper.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/bridge/bridge_engine.h"
#include "core/publish/topic_mapper.h"
#include "race_mix.h"

namespace {

using namespace pyx;
using pyx::bench::raceMix;


// Done with every message at once, like a broker client that only queues.
class ImmediatePublisher : public MqttPublishing {
 public:
  asio::awaitable<void> connect() override { co_return; }
  asio::awaitable<void> publish(MqttMessage message) override {
    bytes += message.payload.size();
    co_return;
  }
  bool tryPublish(MqttMessage& message) override {
    bytes += message.payload.size();
    return true;
  }
  asio::awaitable<void> disconnect() override { co_return; }

  std::size_t bytes = 0;
};

// Baseline: the mapper's messages for each record, a fresh list per record
// as the engine asks for them.
void BM_MapOnly(benchmark::State& state) {
  const auto records = raceMix();
  const TopicMapper mapper("pyx/zelt", "Race 1 (Main)");
  for (auto _ : state) {
    for (const auto& record : records) {
      auto messages = mapper.messages(record);
      benchmark::DoNotOptimize(messages.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(records.size()));
}
BENCHMARK(BM_MapOnly);

// The same records through the engine's record path on the primary feed, inside
// the grace period, awaited one after another as a pump does.
void BM_Ingest(benchmark::State& state) {
  const auto records = raceMix();
  const auto publisher = std::make_shared<ImmediatePublisher>();
  const auto engine = std::make_shared<BridgeEngine>(TopicMapper("pyx/zelt", "Race 1 (Main)"), publisher, 0.0,
                                                     FailoverTimings{});
  asio::io_context io;
  std::vector<SourcedRecord> batch;
  for (auto _ : state) {
    // A pump moves each record out of its stream; the copies are made
    // outside the measurement.
    state.PauseTiming();
    batch.clear();
    for (const auto& record : records) batch.push_back(SourcedRecord{FeedKind::kafka, record});
    state.ResumeTiming();

    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (auto& sourced : batch) {
            co_await engine->deliver(std::move(sourced), 1.0);
          }
        },
        asio::detached);
    io.restart();
    io.run();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(records.size()));
  state.counters["published/record"] = static_cast<double>(engine->totalPublished()) /
                                       static_cast<double>(state.iterations() * records.size());
  state.counters["withheld/record"] = static_cast<double>(engine->suppressedResults()) /
                                      static_cast<double>(state.iterations() * records.size());
}
BENCHMARK(BM_Ingest);

}  // namespace

BENCHMARK_MAIN();
