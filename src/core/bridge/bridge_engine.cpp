// The engine's record path, pumps and tick loop.
#include "core/bridge/bridge_engine.h"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "core/base/sleep.h"
#include "core/base/task.h"

namespace pyx {
namespace {

bool passesGate(FeedKind kind, ActiveSource active) {
  return (kind == FeedKind::kafka) == (active == ActiveSource::primary);
}

// Stores the record's raw date in `out`, or none for session, entry and
// result rows. Assigned in place: the text's buffer is reused record after
// record.
void assignRawDate(const TimingRecord& record, std::optional<std::string>& out) {
  std::visit(
      [&out](const auto& r) {
        if constexpr (requires { r.rawDate; }) {
          if (out) {
            *out = r.rawDate;
          } else {
            out.emplace(r.rawDate);
          }
        } else {
          out.reset();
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
      activeSource_(decider_.active()),
      catchUp_(catchUpWindow(timings)) {}

double BridgeEngine::catchUpWindow(const FailoverTimings& timings) {
  return std::max(timings.staleAfter, timings.minBackupDwell + timings.recoverWithin) + 2.0;
}

// The record is taken straight into this coroutine's frame. The caller keeps
// the engine, and with it the publisher, alive until it returns (the pump
// holds it for the call).
asio::awaitable<std::uint64_t> BridgeEngine::deliver(SourcedRecord record, double now) {
  std::vector<MqttMessage> messages = prepare(record, now);
  if (messages.empty()) co_return 0;
  // Each message moves into the publisher instead of being copied.
  for (auto& message : messages) {
    try {
      if (!publisher_->tryPublish(message)) co_await publisher_->publish(std::move(message));
    } catch (...) {
      // Publishers handle their own failures; one that throws anyway must
      // not end the pump that called us, or its feed would stop for good.
    }
    ++totalPublished_;
  }
  // Asked after the last one: other tasks may have published meanwhile,
  // which only makes the wait for confirmation a little longer.
  co_return publisher_->handedOverThrough();
}

std::vector<MqttMessage> BridgeEngine::prepare(const SourcedRecord& record, double now) {
  // Everything up to the first publish runs without suspension, so the gate,
  // the throttle and the raw date of one record agree with each other.
  decider_.recordReceived(record.kind, now);
  evaluate(now);
  std::vector<MqttMessage> messages = std::move(pending_);
  pending_.clear();
  if (!passesGate(record.kind, activeSource_)) {
    if (stillLagging(record.kind, now)) {
      if (accept(record.record, now, messages, true)) stopLagging();
    } else {
      catchUp_.hold(record.kind, record.record, now);
    }
    return messages;
  }
  accept(record.record, now, messages);
  return messages;
}

void BridgeEngine::evaluate(double now) {
  const ActiveSource before = activeSource_;
  activeSource_ = decider_.evaluate(now);
  if (activeSource_ == before) return;
  ++switches_;
  const FeedKind active = activeSource_ == ActiveSource::primary ? FeedKind::kafka : FeedKind::ftp;
  // Only the backup lags behind a switch: a primary that was failed over
  // from had fallen silent, and its return is the held records' business.
  stopLagging();
  const auto backup = backupSource_.lock();
  if (active == FeedKind::kafka && !(backup && backup->caughtUp())) {
    laggingFeed_ = FeedKind::ftp;
    laggingSince_ = now;
    retainedOrderAtSwitch_ = retainedOrder_;
    if (backup) backupIdleAtSwitch_ = backup->idleSteps();
    catchUp_.rememberFrom(now - catchUp_.window());
  }
  for (const TimingRecord& held : catchUp_.switchedTo(active, now)) accept(held, now, pending_);
}

bool BridgeEngine::stillLagging(FeedKind kind, double now) {
  if (kind != laggingFeed_) return false;
  // A poll that found nothing new since the switch, or the time limit, ends
  // the catching up (a copy of something published ends it in accept).
  const auto backup = backupSource_.lock();
  if ((backup && backup->idleSteps() > backupIdleAtSwitch_) || now - laggingSince_ > kMaxLagSeconds) {
    stopLagging();
    return false;
  }
  return true;
}

void BridgeEngine::stopLagging() {
  laggingFeed_.reset();
  catchUp_.rememberFrom(std::nullopt);
}

bool BridgeEngine::accept(const TimingRecord& record, double now, std::vector<MqttMessage>& out, bool lagging) {
  ++acceptedRecords_;
  if (const auto* row = std::get_if<Result>(&record); row && !resultThrottle_.shouldPublish(*row)) {
    ++suppressedResults_;
    return false;
  }
  assignRawDate(record, lastRecordRawDate_);

  const std::size_t first = out.size();
  mapper_.appendMessages(record, out);
  const bool catchingUp = lagging || catchUp_.catchingUp(now);
  bool metPublished = false;
  std::size_t kept = first;
  for (std::size_t i = first; i < out.size(); ++i) {
    MqttMessage& message = out[i];
    if (catchingUp && catchUp_.publishedRecently(message, now)) {
      ++duplicatesSkipped_;
      // Only a copy of what the other feed published since the switch shows
      // the lagging feed has caught up: a feed repeats some messages word
      // for word (a standings row on a quiet track), and a repeat of one
      // from before the switch would end the catching up with the rest of
      // its backlog unpublished.
      metPublished = metPublished || (lagging && catchUp_.publishedSince(message, laggingSince_));
      continue;
    }
    if (lagging && message.retained) {
      const auto renewed = retainedState_.find(message.topic);
      if (renewed != retainedState_.end() && renewed->second.order > retainedOrderAtSwitch_) {
        ++duplicatesSkipped_;
        continue;
      }
    }
    catchUp_.published(message, now);
    if (message.retained) {
      // Copy-assigning over the previous message of the topic reuses its
      // buffers; only a new topic allocates, and none once the map is full.
      auto slot = retainedState_.find(message.topic);
      if (slot == retainedState_.end() && retainedState_.size() < kMaxRetainedTopics) {
        slot = retainedState_.try_emplace(message.topic).first;
      }
      if (slot != retainedState_.end()) {
        Retained& keptState = slot->second;
        keptState.order = ++retainedOrder_;
        keptState.payload = message.payload;
        keptState.qos = message.qos;
      }
    }
    if (kept != i) out[kept] = std::move(message);
    ++kept;
  }
  out.resize(kept);
  return metPublished;
}

std::vector<MqttMessage> BridgeEngine::retainedState() const {
  using Entry = std::pair<const std::string, Retained>;
  std::vector<const Entry*> kept;
  kept.reserve(retainedState_.size());
  for (const Entry& entry : retainedState_) kept.push_back(&entry);
  std::sort(kept.begin(), kept.end(),
            [](const Entry* a, const Entry* b) { return a->second.order < b->second.order; });
  std::vector<MqttMessage> messages;
  messages.reserve(kept.size());
  for (const Entry* entry : kept) {
    messages.push_back(MqttMessage{entry->first, entry->second.payload, true, entry->second.qos});
  }
  return messages;
}

ActiveSource BridgeEngine::tick(double now) {
  evaluate(now);
  return activeSource_;
}

asio::awaitable<void> BridgeEngine::publishPending() {
  std::vector<MqttMessage> messages = std::move(pending_);
  pending_.clear();
  for (auto& message : messages) co_await publishOne(std::move(message));
}

asio::awaitable<void> BridgeEngine::publishHeldBackup() {
  if (!runStart_) co_return;
  const double now = secondsBetween(*runStart_, BootClock::now());
  std::vector<MqttMessage> messages = std::move(pending_);
  pending_.clear();
  if (activeSource_ == ActiveSource::primary) {
    stopLagging();
    for (const TimingRecord& record : catchUp_.releaseHeld(FeedKind::ftp, decider_.lastPrimary(), now)) {
      accept(record, now, messages);
    }
  }
  for (auto& message : messages) co_await publishOne(std::move(message));
}

asio::awaitable<void> BridgeEngine::publishOne(MqttMessage message) {
  try {
    if (!publisher_->tryPublish(message)) co_await publisher_->publish(std::move(message));
  } catch (...) {
    // As in deliver.
  }
  ++totalPublished_;
}

asio::awaitable<void> BridgeEngine::run(std::shared_ptr<FeedSource> primary,
                                        std::shared_ptr<FeedSource> backup,
                                        BootClock::duration tickInterval) {
  // Not a coroutine itself: an awaitable starts only when first awaited, by
  // which time the caller may have dropped the engine. Its weak reference and
  // the publisher are taken now, while the caller certainly holds it.
  backupSource_ = backup;
  return runWeakly(weak_from_this(), publisher_, std::move(primary), std::move(backup), tickInterval);
}

asio::awaitable<void> BridgeEngine::runWeakly(std::weak_ptr<BridgeEngine> engine,
                                              std::shared_ptr<MqttPublishing> publisher,
                                              std::shared_ptr<FeedSource> primary,
                                              std::shared_ptr<FeedSource> backup,
                                              BootClock::duration tickInterval) {
  try {
    co_await publisher->connect();
  } catch (...) {
    // The publisher reconnects by itself; records go to it regardless.
  }
  const auto start = BootClock::now();
  if (const auto self = engine.lock()) self->runStart_ = start;
  const auto executor = co_await asio::this_coro::executor;

  std::vector<Task> pumps;
  for (auto& source : {primary, backup}) {
    if (source) pumps.push_back(Task::spawn(executor, pump(engine, source, start)));
  }
  std::vector<std::shared_ptr<FeedSource>> sources;
  for (auto& source : {primary, backup}) {
    if (source) sources.push_back(source);
  }
  co_await tickLoop(engine, tickInterval, start, std::move(sources));
  for (auto& task : pumps) task.cancel();
  for (auto& task : pumps) co_await task.join();
}

asio::awaitable<void> BridgeEngine::pump(std::weak_ptr<BridgeEngine> engine,
                                         std::shared_ptr<FeedSource> source, BootClock::time_point start) {
  AsyncStream<TimingRecord> stream = source->records();
  for (;;) {
    auto record = co_await stream.next();
    if (!record) break;
    const auto self = engine.lock();
    if (!self) continue;  // the engine is gone: drain until the stream ends
    SourcedRecord sourced{source->kind(), std::move(*record)};
    const std::uint64_t sequence = co_await self->deliver(std::move(sourced), secondsBetween(start, BootClock::now()));
    source->handedOver(sequence);
    source->deliveryProgress(self->publisher_->confirmedThrough(), self->publisher_->backlogged());
  }
}

asio::awaitable<void> BridgeEngine::tickLoop(std::weak_ptr<BridgeEngine> engine, BootClock::duration interval,
                                             BootClock::time_point start,
                                             std::vector<std::shared_ptr<FeedSource>> sources) {
  for (;;) {
    const bool cancelled = co_await isCancelled();
    if (cancelled) co_return;
    // A sleep cut short by cancellation still runs the step after it once.
    co_await sleepFor(interval);
    if (const auto self = engine.lock()) {
      self->tick(secondsBetween(start, BootClock::now()));
      co_await self->publishPending();
      // Confirmations and room in the outbox also come while a feed is
      // quiet: its sources hear of them here, not only after a record.
      for (const auto& source : sources) {
        source->deliveryProgress(self->publisher_->confirmedThrough(), self->publisher_->backlogged());
      }
    }
  }
}

}  // namespace pyx
