// What the status screen and the health endpoints see of the application
// model: its observable values, the auto-start setting, and the one action a
// viewer may take (start). The model implements it; tests use a fake.
// Loop thread only: values change, and watchers are called, on the loop.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/publish/broker_publishing.h"
#include "core/feed/feed_kind.h"

namespace pyx {

struct AppState {
  bool running = false;
  bool connected = false;  // the broker connection is live
  ActiveSource activeSource = ActiveSource::primary;
  std::int64_t totalPublished = 0;  // by the current engine
  std::int64_t recordsAccepted = 0;  // by the current engine, from the active feed
  std::int64_t resultsWithheld = 0;  // unchanged classification rows, by the current engine
  DeliveryCounts delivery;           // of the current start's broker client
  double msgPerSec = 0;             // in the last refresh period
  // Messages the broker client wrote (QoS 0) or had acknowledged (QoS 1)
  // per second in the last refresh period: what reached the broker, so it
  // stays 0 while the broker is away and messages only pile up.
  double deliveredPerSec = 0;
  // What the backup feed is: "FTP", "SFTP" or "local folder".
  std::string backupKind = "FTP";
  std::string lastRecord = "\u2014";
  std::string statusLine = "idle";
  std::optional<std::string> lastError;  // the latest feed error, until a good step
  std::uint64_t feedErrors = 0;          // failed poll steps and Kafka errors since launch
  std::uint64_t primaryErrors = 0;       // of feedErrors, the Kafka client's
  std::uint64_t backupErrors = 0;        // of feedErrors, the backup's failed poll steps
  // The latest error of either feed, kept after the feed recovers: its
  // text, the feed, and when (uptimeSeconds then).
  std::optional<std::string> latestError;
  ActiveSource latestErrorFeed = ActiveSource::backup;
  std::int64_t latestErrorUptime = 0;
  std::uint64_t failovers = 0;            // switches of the active feed since launch
  std::int64_t brokerReconnections = 0;  // broker connections regained since launch
  // When the active feed last gave a record, in Unix seconds; none yet.
  std::optional<std::int64_t> lastRecordUnixSeconds;
  std::int64_t uptimeSeconds = 0;        // since the program launched
  // Running, and no record taken for longer than the health limit.
  bool feedQuiet = false;

  friend bool operator==(const AppState&, const AppState&) = default;
};

class AppView {
 public:
  virtual ~AppView() = default;

  virtual const AppState& state() const = 0;
  // state() with the counters (records, messages, deliveries) read now
  // rather than at the last refresh, which is up to a refresh period old:
  // what a scrape comparing them with a subscriber's count needs.
  virtual AppState currentState() const { return state(); }
  virtual bool autoStart() const = 0;
  // Starts the bridge; does nothing while it runs.
  virtual void start() = 0;
  // `onChange` runs on the loop after every change of state(), until the
  // returned id is passed to unwatch().
  virtual std::uint64_t watch(std::function<void()> onChange) = 0;
  virtual void unwatch(std::uint64_t id) = 0;
};

}  // namespace pyx
