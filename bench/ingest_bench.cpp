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
#include <random>
#include <string>
#include <vector>

#include "core/bridge/bridge_engine.h"
#include "core/publish/topic_mapper.h"

namespace {

using namespace pyx;

const Instant kStart{std::chrono::milliseconds{1718445600000}};

// A race as the feed delivers it: mostly passes (a third of them finishing
// a lap), classification rows whose values move on (now and then one that
// repeats and is withheld), and a few entries, flags, messages and loops.
std::vector<TimingRecord> raceMix() {
  std::mt19937 rng(42);
  std::vector<TimingRecord> records;
  constexpr int kCount = 1000;
  records.reserve(kCount);
  for (int i = 0; i < kCount; ++i) {
    const std::string bib = std::to_string(1 + rng() % 60);
    const Instant at = kStart + std::chrono::milliseconds{i * 137};
    const std::string raw = "15.06.2024 12:" + std::to_string(10 + i % 50) + ":07.123";
    const int pick = static_cast<int>(rng() % 100);
    if (pick < 60) {
      const Split split = i % 3 == 0 ? Split::finish : (i % 3 == 1 ? Split::sector1 : Split::sector2);
      records.push_back(Pass{.id = std::to_string(900000 + i),
                             .date = at,
                             .rawDate = raw,
                             .bib = bib,
                             .lap = 1 + i / 60,
                             .driver = 1 + i % 3,
                             .split = split,
                             .sectionMs = 30000 + static_cast<std::int64_t>(rng() % 5000),
                             .speedKmh = 180.0 + (rng() % 100000) / 1000.0,
                             .lapMs = split == Split::finish
                                          ? std::optional<std::int64_t>(95000 + rng() % 9000)
                                          : std::nullopt});
    } else if (pick < 85) {
      const bool repeat = rng() % 10 == 0;  // same watched values as before
      records.push_back(Result{.bib = bib,
                               .rank = 1 + i % 60,
                               .pos = 1 + i % 60,
                               .startPos = 1 + (i * 7) % 60,
                               .laps = repeat ? 1 : 1 + i / 60,
                               .timeMs = 3600000 + i * 1000,
                               .bestTimeMs = 95123,
                               .bestLap = 4,
                               .lastTimeMs = repeat ? 96001 : 96001 + i,
                               .lastLap = i / 60,
                               .gapMs = (i % 60) * 1234,
                               .diffMs = 812});
    } else if (pick < 90) {
      records.push_back(Entry{
          .bib = bib,
          .car = "GT3 Coupé",
          .klass = "Pro-Am",
          .team = "Équipe Nord / Racing",
          .drivers = {
              Driver{.country = "BEL", .first = "Anna", .last = "Lindqvist", .short_ = "LIN", .id = 101},
              Driver{.country = "FRA", .first = "Jules", .last = "Moreau", .short_ = "MOR", .id = 102}}});
    } else if (pick < 94) {
      records.push_back(Flag{.id = std::to_string(i),
                             .date = at,
                             .rawDate = raw,
                             .flag = "YELLOW",
                             .level = "double",
                             .sector = std::to_string(1 + i % 12)});
    } else if (pick < 97) {
      records.push_back(RaceMessage{.id = std::to_string(i),
                                    .date = at,
                                    .rawDate = raw,
                                    .text = "CAR " + bib + " - TRACK LIMITS T4 - LAP TIME DELETED",
                                    .type = "penalty"});
    } else {
      records.push_back(LoopCrossing{.id = std::to_string(i),
                                     .date = at,
                                     .rawDate = raw,
                                     .bib = bib,
                                     .loopId = "SPD1",
                                     .group = "speed"});
    }
  }
  return records;
}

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

// The same records through the engine's ingest on the primary feed, inside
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
