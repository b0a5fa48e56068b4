// The one place the bridge's record pipeline is put together: the XML parser
// in the feed's zone, the backup's polling source over a transport, the
// primary's Kafka source over a consumer, and the engine with its topic
// mapper and failover timings. The application model builds one per start;
// the replay and decode commands build theirs here too, so every way the
// bridge runs shares one wiring. Loop thread only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/boot_clock.h"
#include "core/bridge/bridge_engine.h"
#include "core/bridge/ftp_polling_source.h"
#include "core/bridge/kafka_consuming.h"
#include "core/bridge/kafka_source.h"
#include "core/bridge/poller.h"
#include "core/bridge/versioned_feed_transport.h"
#include "core/publish/mqtt_publishing.h"
#include "core/publish/topic_tree.h"

namespace pyx {

struct PipelineSettings {
  static constexpr std::string_view kBackupName = "Swiss Timing FTP";
  static constexpr std::string_view kPrimaryName = "Swiss Timing Kafka";

  std::string topicRoot{kTimingRoot};
  std::string session;
  FailoverTimings timings;  // 5 s stale, 3 s recovery, 10 s backup dwell
  double pollIntervalSeconds = 0.25;
  // A feed server holds the whole session so far, which the broker already
  // has: the bridge then follows only what comes next. A local folder is a
  // rehearsal or a replay, whose whole content is the point.
  bool startFromLatest = true;
  // The last version an earlier start read from the same folder: this start
  // goes on after it rather than from the latest.
  std::optional<std::int64_t> resumeAfter;
  // The feed a restart goes on with, the one active when the last start
  // stopped; none: the primary when there is one.
  std::optional<ActiveSource> initialSource;
  // Memory one poll step's archives and documents may hold.
  std::size_t pollMemoryBytes = Poller::kDefaultMemoryBytes;
  // Told each backup version a later run of the program may go on after
  // (see VersionLedger); none: not tracked.
  FtpPollingSource::SettledCallback onBackupSettled;
  FtpPollingSource::ErrorCallback onBackupError;
  FtpPollingSource::SuccessCallback onBackupSuccess;
};

// The engine alone, for a caller that feeds it records itself. `initial` is
// backup when the bridge runs without a primary feed: waiting out the
// primary's grace period would drop the backup's first records, the
// snapshot of the session, on the floor.
std::shared_ptr<BridgeEngine> makeEngine(const PipelineSettings& settings, std::shared_ptr<MqttPublishing> publisher,
                                         ActiveSource initial);

struct Pipeline {
  std::shared_ptr<FtpPollingSource> backup;
  std::shared_ptr<KafkaSource> primary;  // present, but silent without a consumer
  std::shared_ptr<BridgeEngine> engine;

  // Runs the engine over both sources until the calling task is cancelled.
  asio::awaitable<void> run(BootClock::duration tickInterval) const;
};

// `consumer` is null when the primary feed is off; the backup is then the
// active feed from the start.
Pipeline assemblePipeline(asio::any_io_executor executor, const PipelineSettings& settings,
                          std::shared_ptr<VersionedFeedTransport> transport,
                          std::shared_ptr<KafkaConsuming> consumer, std::shared_ptr<MqttPublishing> publisher);

}  // namespace pyx
