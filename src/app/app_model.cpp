// The application model: start, stop, restart, its three tasks and the
// remote-control actions.
#include "app/app_model.h"

#include <boost/asio/post.hpp>

#include <atomic>
#include <exception>
#include <thread>
#include <utility>

#include "core/base/log_priority.h"
#include "app/backup_position.h"
#include "core/control/bridge_status.h"
#include "core/base/error_text.h"
#include "core/bridge/pipeline.h"
#include "core/base/sleep.h"

namespace pyx {

// One start's components and tasks. Kept alive by the model while running,
// then by its retirement until its publisher has disconnected.
struct AppModel::Run {
  explicit Run(std::string session) : status(std::move(session)) {}

  BridgeParts parts;
  std::shared_ptr<FtpPollingSource> ftpSource;
  std::shared_ptr<KafkaSource> kafkaSource;
  std::shared_ptr<BridgeEngine> engine;
  StatusProducer status;  // keeps the total of the previous refresh
  bool publisherKept = false;     // the next start goes on with this publisher
  bool publisherInherited = false;  // taken over, connected, from the previous start
  Task runTask;
  Task controlTask;
  Task pollTask;
  bool stopped = false;
  int commandsInFlight = 0;
  std::int64_t switchesCounted = 0;  // of the engine's, in the model's failovers
};

namespace {

constexpr std::string_view kNoRecord = "\u2014";

// The running counts of one start, as the status and the metrics show them.
void readCounters(AppState& s, const BridgeEngine* engine, const BrokerPublishing& publisher) {
  s.recordsAccepted = engine ? engine->acceptedRecords() : 0;
  s.resultsWithheld = engine ? engine->suppressedResults() : 0;
  s.delivery = publisher.deliveryCounts();
}

// The backup's folder as a start sees it: the feed mode and where it reads.
std::string backupFolderOf(const BridgeConfig& c) {
  std::string folder(rawValue(c.feedMode));
  switch (c.feedMode) {
    case FeedMode::plainFtpLan:
      for (const auto& candidate : c.ftpLan.candidates) folder += " " + candidate.host + ":" + std::to_string(candidate.port);
      return folder + " " + c.ftpLan.changesPath;
    case FeedMode::sftpInternet:
      for (const auto& candidate : c.sftp.candidates) folder += " " + candidate.host + ":" + std::to_string(candidate.port);
      return folder + " " + c.sftp.changesPath;
    case FeedMode::localDirectory:
      break;
  }
  return folder + " " + c.localPath;
}

// Looks every 20 ms until `done` holds, the deadline passes or the task is
// cancelled: for what finishes elsewhere without telling the loop.
asio::awaitable<void> waitUntil(std::function<bool()> done, BootClock::time_point deadline) {
  while (!done() && BootClock::now() < deadline) {
    const bool slept = co_await sleepFor(std::chrono::milliseconds(20));
    if (!slept) break;
  }
}

double secondsSince(BootClock::time_point from) {
  return std::chrono::duration<double>(BootClock::now() - from).count();
}

// The backup feed as the status page names it.
std::string backupKindOf(FeedMode mode) {
  switch (mode) {
    case FeedMode::sftpInternet:
      return "SFTP";
    case FeedMode::plainFtpLan:
      return "FTP";
    case FeedMode::localDirectory:
      break;
  }
  return "local folder";
}

}  // namespace

std::shared_ptr<AppModel> AppModel::make(asio::any_io_executor loop, BridgeConfig config, BridgeFactory factory,
                                         std::shared_ptr<OverrideStore> overrides, LogSink log,
                                         Options options) {
  return std::shared_ptr<AppModel>(new AppModel(std::move(loop), std::move(config), std::move(factory),
                                                std::move(overrides), std::move(log), std::move(options)));
}

std::shared_ptr<AppModel> AppModel::make(asio::any_io_executor loop, BridgeConfig config, BridgeFactory factory,
                                         std::shared_ptr<OverrideStore> overrides, LogSink log) {
  return make(std::move(loop), std::move(config), std::move(factory), std::move(overrides), std::move(log),
              Options{});
}

AppModel::AppModel(asio::any_io_executor loop, BridgeConfig config, BridgeFactory factory,
                   std::shared_ptr<OverrideStore> overrides, LogSink log, Options options)
    : loop_(std::move(loop)),
      config_(std::move(config)),
      factory_(std::move(factory)),
      overrides_(std::move(overrides)),
      log_(std::move(log)),
      options_(std::move(options)),
      launched_(BootClock::now()) {
  pollIntervalSeconds_ = options_.pollIntervalSeconds;
}

AppModel::~AppModel() {
  if (run_) {
    run_->stopped = true;
    run_->runTask.cancel();
    run_->pollTask.cancel();
    run_->controlTask.cancel();
    if (run_->parts.device) run_->parts.device->stop();
    // The handler holds the start's components; nothing will answer
    // commands any more.
    run_->parts.publisher->onMessage({});
  }
}

std::uint64_t AppModel::watch(std::function<void()> onChange) {
  const std::uint64_t id = nextWatcher_++;
  watchers_.emplace(id, std::move(onChange));
  return id;
}

void AppModel::unwatch(std::uint64_t id) { watchers_.erase(id); }

template <class F>
void AppModel::update(F change) {
  AppState next = state_;
  change(next);
  next.uptimeSeconds = static_cast<std::int64_t>(secondsSince(launched_));
  if (next == state_) return;
  state_ = std::move(next);
  notify();
}

void AppModel::notify() {
  // A watcher may unwatch itself or another one while being told.
  const auto watchers = watchers_;
  for (const auto& [id, onChange] : watchers) {
    if (onChange) onChange();
  }
}

std::shared_ptr<BridgeEngine> AppModel::engine() const { return run_ ? run_->engine : nullptr; }

std::shared_ptr<BrokerPublishing> AppModel::publisher() const {
  return run_ ? run_->parts.publisher : nullptr;
}

void AppModel::start() {
  if (state_.running) return;
  // A restart applies what remote commands stored since the last start.
  if (readFilesAtStart_ && options_.reload) {
    // A file edited into a mistake since the last start must not take the
    // device off the air, nor its remote control with it: the bridge goes
    // on with what it last ran, and says why.
    auto reloaded = options_.reload();
    if (reloaded) {
      config_ = *std::move(reloaded);
    } else {
      log_(logWarning("PYXAPP configuration not reloaded, the previous one stays in force: " + reloaded.error()));
    }
  }
  readFilesAtStart_ = true;
  update([&](AppState& s) {
    s.running = true;
    s.backupKind = backupKindOf(config_.feedMode);
  });

  const bool kafkaUsed = config_.kafkaUsed();
  log_(config_.startLogLine());

  const std::weak_ptr<AppModel> self = weak_from_this();
  const asio::any_io_executor loop = loop_;
  BridgeHooks hooks;
  hooks.onKafkaError = [self, loop](std::string error) {
    asio::post(loop, [self, error = std::move(error)] {
      if (const auto model = self.lock()) model->noteKafkaError(error);
    });
  };

  auto run = std::make_shared<Run>(config_.session);
  // A restart that kept its broker client goes on with it unless the broker
  // settings changed; otherwise the kept one is closed before a new one
  // connects under the same client identifier.
  if (std::shared_ptr<BrokerPublishing> kept = std::exchange(keptPublisher_, nullptr)) {
    const bool sameBroker = keptFor_.mqtt == config_.mqtt && keptFor_.mqttTls == config_.mqttTls &&
                            keptFor_.mqttInflight == config_.mqttInflight &&
                            keptFor_.mqttOutboxBytes == config_.mqttOutboxBytes;
    if (sameBroker) {
      hooks.publisher = kept;
    } else {
      retiring_ = Task::spawn(loop_, dropPublisher(std::move(kept), retiring_));
    }
  }
  try {
    run->parts = factory_(config_, hooks);
  } catch (...) {
    if (hooks.publisher) retiring_ = Task::spawn(loop_, dropPublisher(hooks.publisher, retiring_));
    // A component that cannot even be built (a library refusing its
    // settings) leaves the bridge stopped, saying why; a restart or the
    // start button tries again.
    const std::string text = errorText(std::current_exception());
    log_(logError("PYXAPP start failed: " + text));
    update([&](AppState& s) {
      s.running = false;
      s.statusLine = "start failed: " + text;
    });
    return;
  }
  PipelineSettings pipeline;
  pipeline.session = config_.session;
  pipeline.timings = options_.timings;
  pipeline.pollIntervalSeconds = pollIntervalSeconds_;
  pipeline.startFromLatest = config_.feedMode != FeedMode::localDirectory;
  pipeline.pollMemoryBytes = static_cast<std::size_t>(config_.pollMemoryBytes);
  pipeline.resumeAfter = startingPosition(pipeline.startFromLatest);
  pipeline.initialSource = std::exchange(restartSource_, std::nullopt);
  if (!options_.backupPositionFile.empty()) {
    // Called by the engine on the loop.
    pipeline.onBackupSettled = [self](std::int64_t version) {
      if (const auto model = self.lock()) model->noteBackupSettled(version);
    };
  }
  pipeline.onBackupError = [self, loop](std::exception_ptr error) {
    asio::post(loop, [self, text = errorText(error)] {
      if (const auto model = self.lock()) model->noteFeedError(text);
    });
  };
  pipeline.onBackupSuccess = [self, loop] {
    asio::post(loop, [self] {
      if (const auto model = self.lock()) model->noteFeedSuccess();
    });
  };
  const Pipeline assembled = assemblePipeline(loop_, pipeline, run->parts.transport,
                                              kafkaUsed ? run->parts.consumer : nullptr, run->parts.publisher);
  run->ftpSource = assembled.backup;
  run->kafkaSource = assembled.primary;
  run->engine = assembled.engine;
  run_ = run;
  // The feed it begins with is no switch: without a primary that is the
  // backup, which must not read as a primary that fell silent.
  update([&](AppState& s) { s.activeSource = run->engine->activeSource(); });
  if (hooks.publisher && run->parts.publisher != hooks.publisher) {
    retiring_ = Task::spawn(loop_, dropPublisher(hooks.publisher, retiring_));
  } else if (hooks.publisher) {
    // Commands go to this start from now on, with no moment unanswered.
    run->publisherInherited = true;
    attachRemoteControl(loop_, remoteControlTargets(self, *run), std::shared_ptr<int>(run, &run->commandsInFlight),
                        false);
  }

  // A restart's new connection waits for the old one to be closed: with
  // the same client identifier the broker would drop one of the two.
  run->runTask = Task::spawn(loop_, runTask(run, retiring_));
  run->controlTask = Task::spawn(loop_, controlTask(self, run, retiring_));
  run->pollTask = Task::spawn(loop_, pollTask(self, run));
}

asio::awaitable<void> AppModel::runTask(std::shared_ptr<Run> run, Task previousRetire) {
  co_await previousRetire.join();
  if (run->stopped) co_return;
  co_await run->engine->run(run->kafkaSource, run->ftpSource, std::chrono::seconds(1));
}

asio::awaitable<void> AppModel::controlTask(std::weak_ptr<AppModel> model, std::shared_ptr<Run> run,
                                            Task previousRetire) {
  co_await previousRetire.join();
  if (run->stopped) co_return;
  if (const auto m = model.lock()) m->update([](AppState& s) { s.statusLine = "connecting\u2026"; });

  const std::shared_ptr<BrokerPublishing> publisher = run->parts.publisher;
  std::optional<std::string> failure;
  try {
    co_await publisher->connect();
  } catch (...) {
    failure = errorText(std::current_exception());
  }
  if (run->stopped) co_return;
  const auto m = model.lock();
  if (!m) co_return;
  if (failure) {
    m->update([&](AppState& s) { s.statusLine = "connect failed: " + *failure; });
    m->log_(logWarning("PYXAPP connect failed: " + *failure));
  } else {
    m->update([](AppState& s) { s.statusLine = "connected \u2713"; });
  }
  if (run->parts.device) run->parts.device->startReporting(m->options_.devicePeriod);

  if (!run->publisherInherited) {
    attachRemoteControl(m->loop_, remoteControlTargets(model, *run), std::shared_ptr<int>(run, &run->commandsInFlight),
                        true);
  }
}

asio::awaitable<void> AppModel::pollTask(std::weak_ptr<AppModel> model, std::weak_ptr<Run> weakRun) {
  const BootClock::time_point began = BootClock::now();
  for (;;) {
    const bool cancelled = co_await isCancelled();
    if (cancelled) co_return;
    BootClock::duration period{};
    std::shared_ptr<BrokerPublishing> publisher;
    std::optional<BridgeStatus> status;
    {
      const auto m = model.lock();
      const auto run = weakRun.lock();
      if (!m || !run || run->stopped) co_return;
      period = m->options_.statusPeriod;
      publisher = run->parts.publisher;
      status = run->status.produce(run->engine.get(), secondsSince(began));
      if (status) {
        const bool live = publisher->isLive();
        std::string line = publisher->connectionState();
        const BridgeEngine* engine = run->engine.get();
        m->noteProgress(*status, run->engine ? run->engine->acceptedRecords() : 0);
        const std::int64_t switches = engine ? engine->switches() : run->switchesCounted;
        const std::int64_t newSwitches = switches - std::exchange(run->switchesCounted, switches);
        m->update([&](AppState& s) {
          s.failovers += static_cast<std::uint64_t>(newSwitches);
          s.activeSource = status->activeSource;
          s.totalPublished = status->totalMessages;
          readCounters(s, engine, *publisher);
          m->noteDelivery(s, publisher);
          s.msgPerSec = status->messagesPerSec;
          s.lastRecord = status->lastRecordRawDate.value_or(std::string(kNoRecord));
          s.connected = live;
          s.statusLine = std::move(line);
        });
        status->lastError = m->state_.lastError;
        // A status that cannot reach the broker would only replace the
        // connection's state with a publish failure.
        if (!live) status.reset();
      }
    }
    if (status) co_await publisher->publish(status->message());
    publisher.reset();
    co_await sleepFor(period);
  }
}

AppState AppModel::currentState() const {
  AppState s = state_;
  if (run_ && !run_->stopped && run_->parts.publisher) {
    if (run_->engine) s.totalPublished = run_->engine->totalPublished();
    readCounters(s, run_->engine.get(), *run_->parts.publisher);
  }
  return s;
}

void AppModel::stop() { stopKeepingConnection(false); }

void AppModel::stopKeepingConnection(bool keep) {
  if (auto run = std::exchange(run_, nullptr)) {
    // Kept for the next start: what arrives in the folder while the bridge
    // restarts is read, not passed over as the past.
    backupPosition_ = run->ftpSource->poller().lastVersion();
    backupFolder_ = backupFolderOf(config_);
    writeBackupPosition();
    if (keep && run->engine) restartSource_ = run->engine->activeSource();
    if (keep && run->parts.publisher) {
      run->publisherKept = true;
      keptPublisher_ = run->parts.publisher;
      keptFor_ = config_;
    }
    run->stopped = true;
    run->runTask.cancel();
    run->pollTask.cancel();
    run->controlTask.cancel();
    if (run->parts.device) run->parts.device->stop();
    retire(std::move(run));
  }
  update([](AppState& s) {
    s.running = false;
    s.connected = false;
  });
}

void AppModel::restart() {
  const std::weak_ptr<AppModel> self = weak_from_this();
  asio::post(loop_, [self] {
    if (const auto model = self.lock()) {
      model->stopKeepingConnection(true);
      model->start();
    }
  });
}

void AppModel::reload() {
  if (state_.running) {
    restart();
    return;
  }
  readFilesAtStart_ = true;
  log_("PYXAPP the bridge is stopped: its next start reads the configuration files");
}

asio::awaitable<void> AppModel::shutdown() {
  stop();
  const Task retiring = retiring_;
  co_await retiring.join();
}

void AppModel::retire(std::shared_ptr<Run> run) {
  retiring_ = Task::spawn(loop_, retireTask(std::move(run), retiring_, options_.retireGrace));
}

asio::awaitable<void> AppModel::retireTask(std::shared_ptr<Run> run, Task previous, BootClock::duration grace) {
  co_await previous.join();
  const BootClock::time_point deadline = BootClock::now() + grace;
  const auto commandsDone = [&]() -> asio::awaitable<void> {
    co_await waitUntil([&] { return run->commandsInFlight == 0; }, deadline);
  };
  // The command that stopped this start is still being acknowledged on its
  // connection; so may others be. They get a moment to finish. Then the
  // connection takes no more commands: one taken now would be answered on
  // a connection about to close, and its acknowledgement lost. (The
  // handler also holds the dispatcher, whose acknowledgements hold the
  // publisher: dropping it lets the start's components go.)
  co_await commandsDone();
  // A kept publisher already answers the next start's commands.
  if (!run->publisherKept) run->parts.publisher->onMessage({});
  co_await commandsDone();
  co_await run->runTask.join();
  if (run->engine) co_await run->engine->publishHeldBackup();
  co_await run->controlTask.join();
  co_await run->pollTask.join();
  if (!run->publisherKept) {
    try {
      co_await run->parts.publisher->disconnect();
    } catch (...) {
      // disconnect() does not throw; a stand-in that does changes nothing here.
    }
  }
  run->ftpSource->stop();
  run->kafkaSource->stop();
  // The Kafka client leaves its group and commits its offsets as it is
  // destroyed: here, before the program may exit, not at some later release.
  // Against a broker that does not answer, that close waits for the
  // library's own time-outs, minutes long: it runs on a thread of its own,
  // so the loop (status page, health, signals, the backup feed) never waits
  // on it, and the retirement waits for it kConsumerCloseLimit at most.
  run->kafkaSource.reset();
  if (std::shared_ptr<KafkaConsuming> consumer = std::move(run->parts.consumer)) {
    co_await closeOffTheLoop(std::move(consumer));
  }
}

asio::awaitable<void> AppModel::closeOffTheLoop(std::shared_ptr<KafkaConsuming> consumer) {
  auto closed = std::make_shared<std::atomic<bool>>(false);
  // The thread touches nothing but the flag, so it may outlive the loop.
  std::thread([consumer = std::move(consumer), closed]() mutable {
    consumer.reset();
    closed->store(true);
  }).detach();
  co_await waitUntil([&] { return closed->load(); }, BootClock::now() + kConsumerCloseLimit);
}

std::optional<std::int64_t> AppModel::startingPosition(bool startFromLatest) {
  const std::string folder = backupFolderOf(config_);
  if (backupPosition_ && backupFolder_ == folder) return backupPosition_;
  // A new run of the program. A local folder is replayed whole at every
  // launch; a feed server is followed from where the last run was done.
  if (!startFromLatest || options_.backupPositionFile.empty()) return std::nullopt;
  const std::optional<std::int64_t> stored =
      BackupPositionFile(options_.backupPositionFile).load(folder, std::chrono::system_clock::now());
  if (stored) {
    log_("PYXAPP backup feed: going on after update " + std::to_string(*stored) +
         ", where the last run was done with it");
  }
  return stored;
}

void AppModel::noteBackupSettled(std::int64_t version) {
  settledPosition_ = version;
  settledFolder_ = backupFolderOf(config_);
  settledUnwritten_ = true;
  if (BootClock::now() - positionWrittenAt_ >= kPositionWriteGap) writeBackupPosition();
}

void AppModel::writeBackupPosition() {
  if (!settledUnwritten_ || !settledPosition_ || options_.backupPositionFile.empty()) return;
  settledUnwritten_ = false;
  positionWrittenAt_ = BootClock::now();
  const auto stored = BackupPositionFile(options_.backupPositionFile)
                          .store(settledFolder_, *settledPosition_, std::chrono::system_clock::now());
  if (!stored && !positionWriteFailed_) {
    log_(logWarning("PYXAPP backup position not kept: " + stored.error() +
                    "; a restart of the program would follow the folder from its latest update"));
  }
  positionWriteFailed_ = !stored;
}

RemoteControlTargets AppModel::remoteControlTargets(std::weak_ptr<AppModel> model, const Run& run) {
  RemoteControlTargets targets;
  if (const auto m = model.lock()) targets.remoteSettable = m->config().remoteSettable;
  targets.host = std::move(model);
  targets.publisher = run.parts.publisher;
  targets.backup = run.ftpSource;
  targets.transport = run.parts.transport;
  targets.engine = run.engine;
  targets.device = run.parts.device;
  return targets;
}

asio::awaitable<void> AppModel::dropPublisher(std::shared_ptr<BrokerPublishing> publisher, Task previous) {
  co_await previous.join();
  publisher->onMessage({});
  try {
    co_await publisher->disconnect();
  } catch (...) {
    // As in retireTask.
  }
}

std::string AppModel::storeOverrides(const std::map<std::string, std::string>& changes) {
  SettingsMap map;
  for (const auto& [key, value] : changes) map[key] = value;
  // A setting valid on its own may leave the feed mode without what it
  // needs; stored, it would keep the next launch of the program from
  // starting at all.
  if (options_.checkOverrides) {
    if (std::optional<std::string> refusal = options_.checkOverrides(map)) throw std::runtime_error(*refusal);
  }
  const auto merged = overrides_->merge(map);
  if (!merged) {
    log_(logError("PYXAPP overrides not saved: " + merged.error()));
    // The acknowledgement must not say "ok" for a setting that was lost.
    throw std::runtime_error("overrides not saved: " + merged.error());
  }
  return merged->note();
}

void AppModel::noteFeedError(const std::string& text) {
  // A feed server that stays down fails every step alike: one line per
  // change, not four a second.
  if (lastLoggedFeedError_ != text) {
    log_(logWarning("PYXAPP feed error: " + text));
    lastLoggedFeedError_ = text;
  }
  update([&](AppState& s) {
    s.lastError = text;
    ++s.feedErrors;
    ++s.backupErrors;
    s.latestError = text;
    s.latestErrorFeed = ActiveSource::backup;
    s.latestErrorUptime = static_cast<std::int64_t>(secondsSince(launched_));
  });
}

void AppModel::noteFeedSuccess() {
  if (lastLoggedFeedError_) log_(logNotice("PYXAPP feed recovered from: " + *lastLoggedFeedError_));
  lastLoggedFeedError_.reset();
  update([](AppState& s) { s.lastError.reset(); });
}

void AppModel::noteProgress(const BridgeStatus& status, std::int64_t accepted) {
  const BootClock::time_point now = BootClock::now();
  std::optional<std::int64_t> recordUnixSeconds = state_.lastRecordUnixSeconds;
  if (accepted != lastAccepted_ || !lastRecordAt_) {
    // A new start's engine counts from 0 again: that is no record.
    if (accepted > 0) {
      recordUnixSeconds = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    }
    lastAccepted_ = accepted;
    lastRecordAt_ = now;
  }
  const bool quiet = now - *lastRecordAt_ > std::chrono::duration<double>(config_.healthQuietSeconds);
  if (quiet != state_.feedQuiet) {
    log_(quiet ? logWarning("PYXAPP no record taken for " +
                            std::to_string(static_cast<int>(config_.healthQuietSeconds)) + " s")
               : logNotice("PYXAPP records flow again"));
  }
  if (status.activeSource != state_.activeSource) {
    log_(status.activeSource == ActiveSource::backup
             ? logWarning("PYXAPP active feed: backup (the primary fell silent)")
             : logNotice("PYXAPP active feed: primary again (fresh for long enough)"));
  }
  update([&](AppState& s) {
    s.feedQuiet = quiet;
    s.lastRecordUnixSeconds = recordUnixSeconds;
  });
}

void AppModel::noteKafkaError(const std::string& text) {
  update([&](AppState& s) {
    ++s.feedErrors;
    ++s.primaryErrors;
    s.latestError = text;
    s.latestErrorFeed = ActiveSource::primary;
    s.latestErrorUptime = static_cast<std::int64_t>(secondsSince(launched_));
  });
}

void AppModel::noteDelivery(AppState& s, const std::shared_ptr<BrokerPublishing>& publisher) {
  const BootClock::time_point now = BootClock::now();
  const std::int64_t delivered = s.delivery.handedOver;
  const std::int64_t reconnections = publisher->reconnections();
  if (deliveryOf_.lock() != publisher) {
    // A client of its own for this start: its first period has no rate yet;
    // whatever reconnections it made so far count.
    deliveryOf_ = publisher;
    deliveredBefore_ = delivered;
    reconnectionsBefore_ = 0;
    s.deliveredPerSec = 0;
  } else {
    const double seconds = std::chrono::duration<double>(now - deliveredAt_).count();
    s.deliveredPerSec =
        seconds > 0 && delivered > deliveredBefore_ ? static_cast<double>(delivered - deliveredBefore_) / seconds : 0;
  }
  if (reconnections > reconnectionsBefore_) s.brokerReconnections += reconnections - reconnectionsBefore_;
  reconnectionsBefore_ = reconnections;
  deliveredBefore_ = delivered;
  deliveredAt_ = now;
}

}  // namespace pyx
