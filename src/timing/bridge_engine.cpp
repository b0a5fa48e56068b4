// The engine's record path, pumps and tick loop.
#include "timing/bridge_engine.h"

#include <boost/asio/this_coro.hpp>

#include "timing/sleep.h"
#include "timing/task.h"

namespace pyx {
namespace {

bool passesGate(FeedKind kind, ActiveSource active) {
  return (kind == FeedKind::kafka) == (active == ActiveSource::primary);
}

// The record's raw date when it has one; session, entry and result rows have
// none.
std::optional<std::string> rawDateOf(const TimingRecord& record) {
  return std::visit(
      [](const auto& r) -> std::optional<std::string> {
        if constexpr (requires { r.rawDate; }) {
          return r.rawDate;
        } else {
          return std::nullopt;
        }
      },
      record);
}

}  // namespace

BridgeEngine::BridgeEngine(TopicMapper mapper, std::shared_ptr<MqttPublishing> publisher, double now0,
                           FailoverTimings timings, ActiveSource initial)
    : decider_(now0, timings.staleAfter, timings.recoverWithin, timings.minBackupDwell, initial),
      mapper_(std::move(mapper)),
      publisher_(std::move(publisher)),
      activeSource_(decider_.active()) {}

asio::awaitable<std::vector<MqttMessage>> BridgeEngine::ingest(SourcedRecord record, double now) {
  // Everything up to the first publish runs without suspension, so the gate,
  // the throttle and the raw date of one record agree with each other.
  decider_.recordReceived(record.kind, now);
  activeSource_ = decider_.evaluate(now);
  if (!passesGate(record.kind, activeSource_)) co_return std::vector<MqttMessage>{};

  if (const auto* row = std::get_if<Result>(&record.record); row && !resultThrottle_.shouldPublish(*row)) {
    ++suppressedResults_;
    co_return std::vector<MqttMessage>{};
  }
  lastRecordRawDate_ = rawDateOf(record.record);

  std::vector<MqttMessage> messages = mapper_.messages(record.record);
  // The publisher may outlive a restart's engine swap; hold it for the loop.
  const auto publisher = publisher_;
  for (const auto& message : messages) {
    if (message.retained) retainedState_.insert_or_assign(message.topic, message);
    co_await publisher->publish(message);
    ++totalPublished_;
  }
  co_return messages;
}

ActiveSource BridgeEngine::tick(double now) {
  activeSource_ = decider_.evaluate(now);
  return activeSource_;
}

asio::awaitable<void> BridgeEngine::run(std::shared_ptr<FeedSource> primary, std::shared_ptr<FeedSource> backup,
                                        BootClock::duration tickInterval) {
  // Only what is taken here is used after the first suspension: the engine
  // itself is reached through a weak reference from now on.
  const std::weak_ptr<BridgeEngine> weak = weak_from_this();
  const auto publisher = publisher_;
  try {
    co_await publisher->connect();
  } catch (...) {
    // The publisher reconnects by itself; records go to it regardless.
  }
  const auto start = BootClock::now();
  const auto executor = co_await asio::this_coro::executor;

  std::vector<Task> pumps;
  for (auto& source : {primary, backup}) {
    if (source) pumps.push_back(Task::spawn(executor, pump(weak, source, start)));
  }
  co_await tickLoop(weak, tickInterval, start);
  for (auto& task : pumps) task.cancel();
  for (auto& task : pumps) co_await task.join();
}

asio::awaitable<void> BridgeEngine::pump(std::weak_ptr<BridgeEngine> engine, std::shared_ptr<FeedSource> source,
                                         BootClock::time_point start) {
  AsyncStream<TimingRecord> stream = source->records();
  while (auto record = co_await stream.next()) {
    const auto self = engine.lock();
    if (!self) continue;  // the engine is gone: drain until the stream ends
    SourcedRecord sourced{source->kind(), std::move(*record)};
    co_await self->ingest(std::move(sourced), secondsBetween(start, BootClock::now()));
  }
}

asio::awaitable<void> BridgeEngine::tickLoop(std::weak_ptr<BridgeEngine> engine, BootClock::duration interval,
                                             BootClock::time_point start) {
  for (;;) {
    if (co_await isCancelled()) co_return;
    // A sleep cut short by cancellation still runs the step after it once.
    co_await sleepFor(interval);
    if (const auto self = engine.lock()) self->tick(secondsBetween(start, BootClock::now()));
  }
}

}  // namespace pyx
