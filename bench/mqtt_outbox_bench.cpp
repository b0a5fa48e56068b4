// The broker client's outbox per message: push, take to send and remove on
// confirmation, against a plain std::deque<MqttMessage> push_back/pop_front
// in the same run, each with a backlog of messages already waiting (0 is
// the connected steady state, 10,000 a drain after an outage). A third case
// pushes retained messages over 100 topics, each replacing its topic's
// waiting one. Payloads are a typical pass message, about 200 bytes.
//
//   mqtt_outbox_bench [--benchmark_filter=...]
//
// Single-threaded, like the loop that owns the outbox.
#include <benchmark/benchmark.h>

#include <deque>
#include <string>

#include "mqtt/outbox.h"

namespace {

using pyx::MqttMessage;
using pyx::Outbox;

MqttMessage sample(int i, bool retained = false) {
  return MqttMessage{"pyx/zelt/race-1/entry/" + std::to_string(i % 100) + "/pass",
                     std::string(200, static_cast<char>('a' + i % 26)), retained, 1};
}

void DequeBaseline(benchmark::State& state) {
  std::deque<MqttMessage> queue;
  for (int i = 0; i < state.range(0); ++i) queue.push_back(sample(i));
  const MqttMessage message = sample(7);
  for (auto _ : state) {
    queue.push_back(message);
    MqttMessage sent = std::move(queue.front());
    queue.pop_front();
    benchmark::DoNotOptimize(sent);
  }
  state.SetItemsProcessed(state.iterations());
}

void OutboxPushTakeRemove(benchmark::State& state) {
  Outbox outbox;
  for (int i = 0; i < state.range(0); ++i) outbox.push(outbox.reserve(), sample(i));
  const MqttMessage message = sample(7);
  for (auto _ : state) {
    outbox.push(outbox.reserve(), message);
    const auto taken = outbox.takeNext();
    benchmark::DoNotOptimize(taken->message);
    outbox.remove(taken->position);
  }
  state.SetItemsProcessed(state.iterations());
}

void OutboxRetainedCollapse(benchmark::State& state) {
  Outbox outbox;
  for (int i = 0; i < 100; ++i) outbox.push(outbox.reserve(), sample(i, true));
  int i = 0;
  for (auto _ : state) {
    outbox.push(outbox.reserve(), sample(i++, true));
    benchmark::DoNotOptimize(outbox.size());
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(DequeBaseline)->Arg(0)->Arg(10000);
BENCHMARK(OutboxPushTakeRemove)->Arg(0)->Arg(10000);
BENCHMARK(OutboxRetainedCollapse);
BENCHMARK_MAIN();
