// The application model: the spine of the program. It owns the
// configuration, builds one set of bridge components per start (publisher,
// backup transport and polling source, Kafka consumer and source, engine,
// device monitor), runs the three long-running tasks (run: the engine over
// both feeds; control: broker connection and remote control; poll: the
// observable values and the status message every second), attaches remote
// control (remote_control.h) and is its host for stored settings and
// restarts, and keeps the values the status screen shows.
// There is one model per process, created by the program and shared with the
// status server.
//
// Thread rule: loop thread only, the tasks included. Callbacks that arrive on
// other threads (feed errors) are posted to the loop first. Closures handed
// out hold the model weakly and do nothing once it is gone.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/app_view.h"
#include "app/device/device_reporting.h"
#include "app/remote_control.h"
#include "app/config/bridge_config.h"
#include "app/log_sink.h"
#include "app/config/override_store.h"
#include "core/base/boot_clock.h"
#include "core/bridge/bridge_engine.h"
#include "core/control/bridge_status.h"
#include "core/publish/broker_publishing.h"
#include "core/bridge/kafka_consuming.h"
#include "core/base/task.h"
#include "core/bridge/versioned_feed_transport.h"

namespace pyx {

// One start's outside-facing components, made from the configuration.
struct BridgeParts {
  std::shared_ptr<BrokerPublishing> publisher;
  std::shared_ptr<VersionedFeedTransport> transport;
  std::shared_ptr<KafkaConsuming> consumer;  // null when the Kafka feed is off
  std::shared_ptr<DeviceReporting> device;   // null when there is none
};

// What the model gives the factory to wire into the parts it makes.
struct BridgeHooks {
  // Every error the Kafka client delivers; callable from any thread.
  std::function<void(std::string error)> onKafkaError;
  // The previous start's broker client, when a restart keeps it (the broker
  // settings are unchanged): the factory uses it instead of making one.
  std::shared_ptr<BrokerPublishing> publisher;
};

using BridgeFactory = std::function<BridgeParts(const BridgeConfig& config, const BridgeHooks& hooks)>;

// Reads the configuration afresh (the secrets file and the stored
// overrides), so that a restart applies what remote commands stored; the
// reason when it cannot be used.
using ConfigSource = std::function<std::expected<BridgeConfig, std::string>()>;

// Why storing these overrides would leave a configuration the next start
// refuses; none when it would start.
using OverridesCheck = std::function<std::optional<std::string>(const SettingsMap& changes)>;

class AppModel final : public AppView,
                       public RemoteControlHost,
                       public std::enable_shared_from_this<AppModel> {
 public:
  struct Options {
    FailoverTimings timings;  // 5 s stale, 3 s recovery, 10 s backup dwell
    double pollIntervalSeconds = 0.25;
    BootClock::duration statusPeriod = std::chrono::seconds(1);
    std::chrono::milliseconds devicePeriod = std::chrono::seconds(5);
    // How long a stopped start's last acknowledgements may take before its
    // broker connection is closed regardless.
    BootClock::duration retireGrace = std::chrono::seconds(5);
    // Read at every start after the first; null keeps the configuration
    // given to make(). One that fails keeps the configuration in force.
    ConfigSource reload;
    // Asked before any override is stored; null stores without asking.
    OverridesCheck checkOverrides;
    // Where the backup's done position is kept for the next run of the
    // program (see BackupPositionFile); empty: not kept.
    std::filesystem::path backupPositionFile;
  };

  static std::shared_ptr<AppModel> make(asio::any_io_executor loop, BridgeConfig config, BridgeFactory factory,
                                        std::shared_ptr<OverrideStore> overrides, LogSink log,
                                        Options options);
  static std::shared_ptr<AppModel> make(asio::any_io_executor loop, BridgeConfig config, BridgeFactory factory,
                                        std::shared_ptr<OverrideStore> overrides, LogSink log);
  ~AppModel() override;

  // AppView.
  const AppState& state() const override { return state_; }
  AppState currentState() const override;
  bool autoStart() const override { return config_.autoStart; }
  void start() override;
  std::uint64_t watch(std::function<void()> onChange) override;
  void unwatch(std::uint64_t id) override;

  // Tears the bridge down: cancels the three tasks, stops the device
  // monitor, drops the components and clears `running` and `connected`;
  // counters, rate, last record and status line keep their values. The
  // dropped publisher is disconnected in the background once the commands
  // it is still acknowledging are done, so an acknowledgement of the command
  // that stopped the bridge still reaches the broker.
  void stop();

  // Schedules a stop and a start on the loop; returns at once. The broker
  // connection stays up across it when the broker settings did not change:
  // the command subscription never lapses, so no command sent meanwhile is
  // lost, and the new start takes over remote control at once.
  void restart() override;

  // The configuration files changed (the operator said so with SIGHUP): a
  // running bridge restarts with them; a stopped one reads them at its next
  // start. Returns at once.
  void reload();

  // RemoteControlHost: the stored settings and the log, for commands.
  std::string storeOverrides(const std::map<std::string, std::string>& changes) override;
  void keepPollInterval(double seconds) override { pollIntervalSeconds_ = seconds; }
  // The backup's poll interval for the next start.
  double pollIntervalSeconds() const { return pollIntervalSeconds_; }
  void log(std::string_view line) override { log_(line); }

  // stop(), then waits until every dropped publisher has disconnected: what
  // the program does before it exits.
  asio::awaitable<void> shutdown();

  const BridgeConfig& config() const { return config_; }
  // The current start's engine, null while stopped.
  std::shared_ptr<BridgeEngine> engine() const;
  // The current start's publisher, null while stopped.
  std::shared_ptr<BrokerPublishing> publisher() const;

 private:
  struct Run;

  AppModel(asio::any_io_executor loop, BridgeConfig config, BridgeFactory factory,
           std::shared_ptr<OverrideStore> overrides, LogSink log, Options options);

  template <class F>
  void update(F change);
  void notify();
  void noteFeedError(const std::string& text);
  void noteFeedSuccess();
  // At every status refresh: logs a switch of the active feed and the start
  // and end of a quiet spell, and keeps feedQuiet.
  void noteProgress(const BridgeStatus& status, std::int64_t accepted);
  void noteKafkaError(const std::string& text);
  // At every status refresh, after the counters were read into `s`: the
  // delivered rate and the broker client's reconnections, counted since
  // launch across the clients that restarts replace.
  void noteDelivery(AppState& s, const std::shared_ptr<BrokerPublishing>& publisher);
  void retire(std::shared_ptr<Run> run);
  void stopKeepingConnection(bool keep);
  // How long a stopped start waits for its Kafka client to close.
  static constexpr BootClock::duration kConsumerCloseLimit = std::chrono::seconds(3);
  static asio::awaitable<void> closeOffTheLoop(std::shared_ptr<KafkaConsuming> consumer);
  static asio::awaitable<void> dropPublisher(std::shared_ptr<BrokerPublishing> publisher, Task previous);
  static RemoteControlTargets remoteControlTargets(std::weak_ptr<AppModel> model, const Run& run);

  static asio::awaitable<void> runTask(std::shared_ptr<Run> run, Task previousRetire);
  static asio::awaitable<void> controlTask(std::weak_ptr<AppModel> model, std::shared_ptr<Run> run,
                                           Task previousRetire);
  static asio::awaitable<void> pollTask(std::weak_ptr<AppModel> model, std::weak_ptr<Run> run);
  static asio::awaitable<void> retireTask(std::shared_ptr<Run> run, Task previous,
                                          BootClock::duration grace);

  asio::any_io_executor loop_;
  BridgeConfig config_;  // read again at each later start when options_.reload is set
  bool readFilesAtStart_ = false;  // the first start uses the configuration given to make()
  double pollIntervalSeconds_ = 0.25;  // the backup's, as an operator last set it
  BridgeFactory factory_;
  std::shared_ptr<OverrideStore> overrides_;
  LogSink log_;
  Options options_;
  BootClock::time_point launched_;

  AppState state_;
  std::map<std::uint64_t, std::function<void()>> watchers_;
  std::uint64_t nextWatcher_ = 1;
  std::optional<std::string> lastLoggedFeedError_;

  std::shared_ptr<Run> run_;  // present while running
  Task retiring_;             // the latest dropped start's disconnection
  // Between the stop and the start of a restart: the stopped start's broker
  // client and the settings it was made with.
  std::shared_ptr<BrokerPublishing> keptPublisher_;
  // The feed active when a restart stopped: the next start goes on with it.
  // Starting over on the primary would hold the backup's records for the
  // primary's grace period while the primary may still be silent.
  std::optional<ActiveSource> restartSource_;
  // Where the last start left the backup's folder, and which folder that
  // was: the next start over the same folder goes on from there.
  std::optional<std::int64_t> backupPosition_;
  std::string backupFolder_;
  BridgeConfig keptFor_;
  // The backup's latest done version, written to the position file at most
  // every kPositionWriteGap and at every stop.
  static constexpr BootClock::duration kPositionWriteGap = std::chrono::seconds(2);
  // The accepted-records count at the last refresh, and when it last grew.
  std::int64_t lastAccepted_ = -1;
  std::optional<BootClock::time_point> lastRecordAt_;
  // The broker client the delivered rate and the reconnections were last
  // read from, with its counts and when.
  std::weak_ptr<BrokerPublishing> deliveryOf_;
  std::int64_t deliveredBefore_ = 0;
  std::int64_t reconnectionsBefore_ = 0;
  BootClock::time_point deliveredAt_{};
  std::optional<std::int64_t> settledPosition_;
  std::string settledFolder_;
  bool settledUnwritten_ = false;
  BootClock::time_point positionWrittenAt_{};
  bool positionWriteFailed_ = false;  // logged once until a write succeeds
  void noteBackupSettled(std::int64_t version);
  void writeBackupPosition();
  std::optional<std::int64_t> startingPosition(bool startFromLatest);
};

}  // namespace pyx
