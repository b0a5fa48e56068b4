// The hub of the bridge: takes the records of both feed sources, lets the
// failover decider pick the active feed, withholds unchanged classification
// rows, maps the rest to MQTT messages and hands them to the publisher in
// order. The inactive feed's recent records are held, so a switch publishes
// what the newly active feed has that the other one never delivered. One engine per start of the bridge, owned through a shared_ptr.
// Loop thread only: between two awaits nothing else touches its state; while
// one delivery awaits a publish, other operations (the other feed's delivery, the
// tick, reads) may run.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/base/boot_clock.h"
#include "core/bridge/failover_decider.h"
#include "core/bridge/switch_catch_up.h"
#include "core/feed/feed_kind.h"
#include "core/bridge/feed_source.h"
#include "core/publish/mqtt_publishing.h"
#include "core/publish/result_throttle.h"
#include "core/publish/topic_mapper.h"

namespace pyx {

struct FailoverTimings {
  double staleAfter = 5;
  double recoverWithin = 3;
  double minBackupDwell = 10;
};

class BridgeEngine : public std::enable_shared_from_this<BridgeEngine> {
 public:
  // `initial` is backup when the bridge runs without any primary feed.
  BridgeEngine(TopicMapper mapper, std::shared_ptr<MqttPublishing> publisher, double now0,
               FailoverTimings timings, ActiveSource initial = ActiveSource::primary);

  ActiveSource activeSource() const { return activeSource_; }
  std::int64_t totalPublished() const { return totalPublished_; }
  // Records of the active feed that passed the gate, withheld rows included.
  std::int64_t acceptedRecords() const { return acceptedRecords_; }
  std::int64_t suppressedResults() const { return suppressedResults_; }
  // Changes of the active feed: failovers to the backup and returns.
  std::int64_t switches() const { return switches_; }
  // Raw date of the last record that reached the mapper; none after a
  // session, entry or result record.
  const std::optional<std::string>& lastRecordRawDate() const { return lastRecordRawDate_; }

  // Most retained topics kept for a resend: a car has three (entry,
  // classification, lap), the session header and flag one each, for ten
  // thousand cars; a race has a few hundred.
  static constexpr std::size_t kMaxRetainedTopics = 3 * ResultThrottle::kMaxCars + 2;

  // The last message published on each retained timing topic by this engine,
  // in the order of those last publications: the current state, as a resend
  // must replay it so that a topic's dependants never precede it. Once
  // kMaxRetainedTopics topics are kept, a new topic is still published but
  // not kept: the topics seen first (the session, the real field) stay.
  std::vector<MqttMessage> retainedState() const;

  // One record of either feed at engine time `now` (seconds since run began):
  // notes its arrival and decides the active feed. When that switched, the
  // newly active feed's held records go first (see SwitchCatchUp). A record
  // of the inactive feed is held, not published; one of the active feed
  // passes the throttle (an unchanged classification row is withheld) and
  // its messages go to the publisher in order, each moved rather than
  // copied. For a while after a switch, a message identical to one
  // published within the catch-up window is not published again. After a
  // return to the primary that finds the backup behind (its last poll still
  // found something new), the backup is still taken until it has caught up
  // (its first message identical to one published since the switch, a poll
  // that found nothing new, or kMaxLagSeconds): what it read late may be
  // what the primary never had.
  // Its retained messages go only where the primary has not renewed the
  // topic since the switch, so late state never overwrites newer. The
  // record path of the pumps. Never throws. The caller keeps the engine
  // alive until it returns. Returns the publisher's number of the record's
  // last message once all of them are handed over, or 0 when the record
  // needed none (held for a switch, a withheld row, nothing to publish):
  // what a feed that commits only delivered records waits for.
  asio::awaitable<std::uint64_t> deliver(SourcedRecord record, double now);

  // Re-evaluates the active feed at `now`; what run's tick loop does. The
  // messages of a switch it makes wait for publishPending() (or the next
  // delivery, which sends them first).
  ActiveSource tick(double now);
  asio::awaitable<void> publishPending();

  // Once run() has ended, before the engine is dropped. With the primary
  // active, the backup's records held since the primary's last record may
  // be ones the primary never brings (it may have fallen silent moments
  // ago), and the next start reads the backup on after them: they are
  // published now, less what was already published, as a failover would
  // have done; so are a switch's messages still pending. Nothing when the
  // run never began.
  asio::awaitable<void> publishHeldBackup();

  // Messages of the newly active feed not published at a switch because the
  // other feed had already delivered them.
  std::int64_t duplicatesSkipped() const { return duplicatesSkipped_; }

  // Longest the backup is taken after a return to the primary: what it still
  // brings later is older than any broadcast would show.
  static constexpr double kMaxLagSeconds = 600;

  // How far back the inactive feed's records are held and publications
  // remembered: a failover (the staleness limit) or a return (the backup's
  // dwell and the primary's recovery), with a tick's slack.
  static double catchUpWindow(const FailoverTimings& timings);

  // Connects the publisher once (a failure is ignored: the publisher keeps
  // its own connection state), then pumps both sources and ticks the decider
  // every tickInterval until the calling task is cancelled. `primary` may be
  // null when the bridge runs without a primary feed. The pumps and the tick
  // loop hold the engine weakly: once it is gone they only drain or sleep.
  asio::awaitable<void> run(std::shared_ptr<FeedSource> primary, std::shared_ptr<FeedSource> backup,
                            BootClock::duration tickInterval);

 private:
  // The record's messages when it passes the gate and the throttle, with
  // the decider, raw date and retained state brought up to date; a switch's
  // catch-up messages first.
  std::vector<MqttMessage> prepare(const SourcedRecord& record, double now);
  // Re-evaluates the decider; at a switch, appends the newly active feed's
  // held records' messages to pending_.
  void evaluate(double now);
  // A record past the gate: throttle, raw date, mapping, catch-up filter,
  // retained state; its messages are appended to `out`.
  // `lagging`: the record is of the backup catching up after a return to
  // the primary; returns whether one of its messages had been published.
  bool accept(const TimingRecord& record, double now, std::vector<MqttMessage>& out, bool lagging = false);
  // Whether a record of `kind` comes from the backup still catching up
  // after a return to the primary; ends the catching up when it is over.
  bool stillLagging(FeedKind kind, double now);
  void stopLagging();
  asio::awaitable<void> publishOne(MqttMessage message);

  static asio::awaitable<void> runWeakly(std::weak_ptr<BridgeEngine> engine,
                                         std::shared_ptr<MqttPublishing> publisher,
                                         std::shared_ptr<FeedSource> primary,
                                         std::shared_ptr<FeedSource> backup,
                                         BootClock::duration tickInterval);
  static asio::awaitable<void> pump(std::weak_ptr<BridgeEngine> engine, std::shared_ptr<FeedSource> source,
                                    BootClock::time_point start);
  static asio::awaitable<void> tickLoop(std::weak_ptr<BridgeEngine> engine, BootClock::duration interval,
                                        BootClock::time_point start,
                                        std::vector<std::shared_ptr<FeedSource>> sources);

  FailoverDecider decider_;
  TopicMapper mapper_;
  std::shared_ptr<MqttPublishing> publisher_;
  ActiveSource activeSource_;
  std::int64_t totalPublished_ = 0;
  std::int64_t acceptedRecords_ = 0;
  std::int64_t suppressedResults_ = 0;
  std::int64_t duplicatesSkipped_ = 0;
  SwitchCatchUp catchUp_;
  std::vector<MqttMessage> pending_;  // a switch's messages not yet published
  std::optional<std::string> lastRecordRawDate_;
  ResultThrottle resultThrottle_;
  // The topic is the key; what a retained message needs besides.
  struct Retained {
    std::uint64_t order = 0;  // when it was last published
    std::string payload;
    int qos = 0;
  };
  std::uint64_t retainedOrder_ = 0;
  // The backup after a return to the primary until it caught up, when that
  // return happened, its idle steps then, and retainedOrder_ then.
  std::optional<FeedKind> laggingFeed_;
  double laggingSince_ = 0;
  std::weak_ptr<const FeedSource> backupSource_;  // set by run()
  std::optional<BootClock::time_point> runStart_;  // engine time 0, once run() began
  std::int64_t switches_ = 0;
  std::uint64_t backupIdleAtSwitch_ = 0;
  std::uint64_t retainedOrderAtSwitch_ = 0;
  std::unordered_map<std::string, Retained> retainedState_;
};

}  // namespace pyx
