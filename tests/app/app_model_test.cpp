// The application model over fake components: start and stop, restarts, the
// status loop, every remote-control action with its acknowledgement, and
// feed errors made visible. Short real periods; tests wait for outcomes.
#include "app/app_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <thread>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/config/config_test_support.h"
#include "app/status/status_json.h"
#include "core/base/async_stream.h"
#include "core/control/control_command.h"
#include "support/fake_feed.h"
#include "support/run_loop.h"
#include "support/fake_consumer.h"

namespace pyx {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A broker stand-in that keeps every event in order.
class FakeBroker final : public BrokerPublishing {
 public:
  std::vector<std::string> events;  // "connect", "publish TOPIC", "disconnect"
  std::vector<MqttMessage> published;
  std::vector<std::pair<std::string, int>> subscriptions;
  MessageHandler handler;
  std::optional<std::string> connectError;
  bool live = false;
  // Kept as the real client keeps them: a message published while the
  // connection is up is handed over at once, one published while it is
  // down waits in the outbox.
  DeliveryCounts counts;
  std::int64_t reconnects = 0;

  asio::awaitable<void> connect() override {
    events.push_back("connect");
    if (connectError) throw std::runtime_error(*connectError);
    live = true;
    co_return;
  }
  asio::awaitable<void> publish(MqttMessage message) override {
    events.push_back("publish " + message.topic);
    published.push_back(std::move(message));
    if (live) {
      ++counts.handedOver;
    } else {
      ++counts.outboxMessages;
    }
    co_return;
  }
  asio::awaitable<void> disconnect() override {
    events.push_back("disconnect");
    live = false;
    co_return;
  }
  void subscribe(std::string topic, int qos) override { subscriptions.emplace_back(std::move(topic), qos); }
  void onMessage(MessageHandler h) override { handler = std::move(h); }
  bool isLive() const override { return live; }
  std::string connectionState() const override { return live ? "connected" : "idle"; }
  DeliveryCounts deliveryCounts() const override { return counts; }
  std::int64_t reconnections() const override { return reconnects; }

  // The broker is back: what waited in the outbox goes out.
  void comeBack() {
    live = true;
    ++reconnects;
    counts.handedOver += std::exchange(counts.outboxMessages, 0);
  }

  // What a dashboard sending a command looks like from here.
  void deliver(std::string_view topic, std::string_view payload) {
    ASSERT_TRUE(handler) << "no handler";
    handler(std::string(topic), std::string(payload));
  }
  std::vector<std::string> payloadsOn(std::string_view topic) const {
    std::vector<std::string> out;
    for (const auto& m : published) {
      if (m.topic == topic) out.push_back(m.payload);
    }
    return out;
  }
};

class FakeDevice final : public DeviceReporting {
 public:
  std::vector<std::string> calls;
  void startReporting(std::chrono::milliseconds period) override {
    calls.push_back("report every " + std::to_string(period.count()) + " ms");
  }
  void stop() override { calls.push_back("stop"); }
  asio::awaitable<bool> join(std::string ssid, std::string password) override {
    calls.push_back("join " + ssid + " " + password);
    co_return true;
  }
};

std::shared_ptr<test::FakeConsumer> makeFinishingConsumer() {
  auto consumer = std::make_shared<test::FakeConsumer>();
  consumer->finishOnStop = true;
  return consumer;
}

struct Build {
  std::shared_ptr<FakeBroker> broker;
  std::shared_ptr<FakeTransport> transport;
  std::shared_ptr<test::FakeConsumer> consumer;
  std::shared_ptr<FakeDevice> device;
  BridgeHooks hooks;
};

constexpr std::string_view kCmd = ControlTopics::command;

class AppModelTest : public ::testing::Test {
 protected:
  std::shared_ptr<AppModel> makeModel(BridgeConfig config) {
    AppModel::Options options;
    options.statusPeriod = statusPeriod;
    options.pollIntervalSeconds = 0.01;
    options.timings = timings;
    options.reload = reload;
    options.checkOverrides = checkOverrides;
    overrides = std::make_shared<OverrideStore>(OverrideStore::inStateDir(dir.path(), log.sink()).file(),
                                                log.sink());
    return AppModel::make(
        io.get_executor(), std::move(config),
        [this](const BridgeConfig& c, const BridgeHooks& hooks) {
          auto build = std::make_shared<Build>();
          // A restart may hand over the previous start's connection.
          build->broker = std::dynamic_pointer_cast<FakeBroker>(hooks.publisher);
          if (!build->broker) build->broker = std::make_shared<FakeBroker>();
          build->broker->connectError = connectError;
          build->transport = std::make_shared<FakeTransport>();
          build->transport->versions = versions;
          build->transport->failListing = failListing;
          build->consumer = c.kafkaUsed() ? makeFinishingConsumer() : nullptr;
          build->device = std::make_shared<FakeDevice>();
          build->hooks = hooks;
          builds.push_back(build);
          BridgeParts parts;
          parts.publisher = build->broker;
          parts.transport = build->transport;
          parts.consumer = build->consumer;
          if (hangingConsumer && parts.consumer) parts.consumer = hangingConsumer();
          parts.device = build->device;
          return parts;
        },
        overrides, log.sink(), options);
  }

  static BridgeConfig localConfig() {
    BridgeConfig c;
    c.feedMode = FeedMode::localDirectory;
    c.localPath = "/srv/feed";
    c.session = "Race 1";
    c.mqtt.host = "127.0.0.1";
    c.mqtt.port = 8883;
    c.remoteSettable = {"mqtt_host"};
    return c;
  }

  // Started, connected and listening for commands.
  std::shared_ptr<AppModel> started(BridgeConfig config = localConfig()) {
    auto model = makeModel(std::move(config));
    model->start();
    EXPECT_TRUE(runUntil(io, [&] { return !builds.empty() && builds.back()->broker->handler; }));
    return model;
  }

  FakeBroker& broker(std::size_t build = 0) { return *builds.at(build)->broker; }

  // The local configuration as a launch reads it: a secrets file, then the
  // overrides stored so far.
  BridgeConfig storedConfig() const { return storedConfigWith({}).value(); }

  // The same with `changes` stored over the overrides.
  std::expected<BridgeConfig, ConfigError> storedConfigWith(const SettingsMap& changes) const {
    const SettingsMap secrets{{"FEED_MODE", "local_directory"}, {"LOCAL_CHANGES_PATH", "/srv/feed"},
                              {"SESSION", "Race 1"}, {"MQTT_HOST", "127.0.0.1"},
                              {"REMOTE_SETTABLE", "mqtt_host, ftp_port"}};
    SettingsMap stored = overrides ? overrides->all() : SettingsMap{};
    for (const auto& [key, value] : changes) stored[key] = value;
    return resolveBridgeConfig(stored, secrets, [](std::string_view) {});
  }

  // The overrides stored now, as an ordered map.
  std::map<std::string, std::string> storedOverrides() const {
    const SettingsMap stored = overrides->all();
    return {stored.begin(), stored.end()};
  }

  asio::io_context io;
  test::TempDir dir;
  test::LogLines log;
  std::shared_ptr<OverrideStore> overrides;
  std::vector<std::shared_ptr<Build>> builds;
  std::map<std::int64_t, std::optional<std::string>> versions;
  bool failListing = false;
  std::optional<std::string> connectError;
  std::chrono::milliseconds statusPeriod{20};
  ConfigSource reload;
  OverridesCheck checkOverrides;
  std::function<std::shared_ptr<KafkaConsuming>()> hangingConsumer;
  FailoverTimings timings;
};

TEST_F(AppModelTest, StartBuildsOnceConnectsSubscribesAndPublishesStatus) {
  auto model = makeModel(localConfig());
  int changes = 0;
  model->watch([&] { ++changes; });
  EXPECT_FALSE(model->state().running);
  EXPECT_EQ(model->state().lastRecord, "\u2014");
  model->start();
  model->start();  // already running: nothing more
  EXPECT_TRUE(model->state().running);
  ASSERT_TRUE(runUntil(io, [&] { return !broker().payloadsOn(ControlTopics::status).empty(); }));
  EXPECT_EQ(builds.size(), 1u);
  EXPECT_GT(changes, 0);
  EXPECT_THAT(log.lines, Contains(HasSubstr("PYXAPP start: feed=local_directory feedPath=/srv/feed kafkaPrimary=off")));
  EXPECT_EQ(broker().events.front(), "connect");
  EXPECT_THAT(broker().subscriptions, ElementsAre(std::make_pair(std::string(kCmd), 1)));
  EXPECT_THAT(builds[0]->device->calls, ElementsAre("report every 5000 ms"));
  EXPECT_EQ(model->state().statusLine, "connected");
  EXPECT_TRUE(model->state().connected);
  // Without Kafka the backup feed is active from the start.
  EXPECT_EQ(model->state().activeSource, ActiveSource::backup);
  EXPECT_THAT(broker().payloadsOn(ControlTopics::status).front(),
              HasSubstr(R"("activeSource":"backup","msgPerSec":0,"primaryHealthy":false,"session":"Race 1")"));
  complete(io, model->shutdown());
}

TEST_F(AppModelTest, KafkaRunsOnlyBesideTheLanFeedWhenFtpIsNotPreferred) {
  struct Case {
    FeedMode mode;
    std::optional<FeedKind> prefer;
    bool kafka;
  };
  const Case cases[] = {
      {FeedMode::plainFtpLan, std::nullopt, true}, {FeedMode::plainFtpLan, FeedKind::kafka, true},
      {FeedMode::plainFtpLan, FeedKind::ftp, false}, {FeedMode::sftpInternet, FeedKind::kafka, false},
      {FeedMode::localDirectory, std::nullopt, false},
  };
  for (const auto& c : cases) {
    builds.clear();
    BridgeConfig config = localConfig();
    config.feedMode = c.mode;
    config.preferSource = c.prefer;
    auto model = started(config);
    EXPECT_EQ(builds[0]->consumer != nullptr, c.kafka);
    EXPECT_EQ(model->engine()->activeSource(), c.kafka ? ActiveSource::primary : ActiveSource::backup);
    complete(io, model->shutdown());
  }
}

TEST_F(AppModelTest, RecordsFlowAndStopKeepsCountersAndRestartStartsFromZero) {
  versions[1] = "<FILE><PASS><ID>a</ID></PASS><PASS><ID>b</ID></PASS></FILE>";
  auto model = started();
  ASSERT_TRUE(runUntil(io, [&] { return model->state().totalPublished == 2; }));
  EXPECT_THAT(broker().published.front().topic, HasSubstr("pyx/zelt/race-1/"));
  // A local folder is the only feed: no switch to it is reported.
  EXPECT_THAT(log.lines, Not(Contains(HasSubstr("active feed"))));

  model->stop();
  EXPECT_FALSE(model->state().running);
  EXPECT_FALSE(model->state().connected);
  EXPECT_EQ(model->engine(), nullptr);
  EXPECT_EQ(model->publisher(), nullptr);
  EXPECT_EQ(model->state().totalPublished, 2);  // kept
  EXPECT_THAT(builds[0]->device->calls, Contains("stop"));
  ASSERT_TRUE(runUntil(io, [&] { return broker(0).events.back() == "disconnect"; }));

  // A new start builds everything anew; its engine counts from zero, so
  // its first rate is what it published so far, never negative.
  versions.clear();
  model->start();
  ASSERT_TRUE(runUntil(io, [&] { return builds.size() == 2 && !broker(1).payloadsOn(ControlTopics::status).empty(); }));
  EXPECT_EQ(model->state().totalPublished, 0);
  EXPECT_EQ(model->state().msgPerSec, 0);
  EXPECT_EQ(broker(1).events.front(), "connect");
  complete(io, model->shutdown());
  EXPECT_EQ(broker(1).events.back(), "disconnect");
}

// A restart goes on where the last start left the feed's folder: what
// arrived while it restarted is read, not passed over as the past (a feed
// server's folder is otherwise read from its latest archive on), and a
// local folder is not replayed from its first archive again.
TEST_F(AppModelTest, ARestartGoesOnWhereTheLastStartLeftTheFolder) {
  for (const FeedMode mode : {FeedMode::sftpInternet, FeedMode::localDirectory}) {
    SCOPED_TRACE(std::string(rawValue(mode)));
    builds.clear();
    versions.clear();
    BridgeConfig config = localConfig();
    config.feedMode = mode;
    config.sftp.candidates = {ConnectionCandidate{"127.0.0.1", 2222}};
    versions[1] = "<FILE><PASS><ID>a</ID></PASS></FILE>";
    auto model = started(config);
    // Local: archive 1 is read; a server's folder: it is the past.
    const std::int64_t first = mode == FeedMode::localDirectory ? 1 : 0;
    ASSERT_TRUE(runUntil(io, [&] { return model->engine() && model->engine()->acceptedRecords() == first &&
                                          builds[0]->transport->listings > 1; }));
    versions[2] = "<FILE><PASS><ID>b</ID></PASS></FILE>";  // arrives during the restart
    model->restart();
    ASSERT_TRUE(runUntil(io, [&] { return builds.size() == 2 && model->engine() && model->engine()->acceptedRecords() == 1; }));
    settle(io);
    EXPECT_EQ(model->engine()->acceptedRecords(), 1);  // archive 2, and only it
    complete(io, model->shutdown());
  }
}

// Starting over on the primary would hold the backup's records for the
// primary's grace period while the primary is still silent; a restart
// within it would drop them.
TEST_F(AppModelTest, ARestartGoesOnWithTheFeedThatWasActive) {
  timings = FailoverTimings{.staleAfter = 0.02, .recoverWithin = 0.01, .minBackupDwell = 60};
  BridgeConfig config = localConfig();
  config.feedMode = FeedMode::plainFtpLan;
  auto model = started(config);
  ASSERT_TRUE(runUntil(io, [&] { return model->engine() && model->engine()->activeSource() == ActiveSource::backup; }));
  model->restart();
  ASSERT_TRUE(runUntil(io, [&] { return builds.size() == 2 && model->engine(); }));
  EXPECT_EQ(model->engine()->activeSource(), ActiveSource::backup);
  // A stop and a start is a new beginning, on the primary.
  model->stop();
  model->start();
  ASSERT_TRUE(runUntil(io, [&] { return builds.size() == 3 && model->engine(); }));
  EXPECT_EQ(model->engine()->activeSource(), ActiveSource::primary);
  complete(io, model->shutdown());
}

// A Kafka client whose close hangs (its broker does not answer) is closed
// off the loop: the restart goes on, the new start runs and reports, and
// the retirement stops waiting for the old client after its limit.
TEST_F(AppModelTest, ARestartNeverWaitsOnTheLoopForAKafkaClientThatDoesNotClose) {
  struct HangingConsumer final : public KafkaConsuming {
    explicit HangingConsumer(std::shared_ptr<std::atomic<bool>> release) : release(std::move(release)) {}
    ~HangingConsumer() override {
      while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    AsyncStream<KafkaPayload> values() override { return AsyncStream<KafkaPayload>::make().first; }
    void storeOffsets(std::span<const KafkaPosition>) override {}
    void pause(bool) override {}
    void stop() override {}
    std::shared_ptr<std::atomic<bool>> release;
  };
  const auto release = std::make_shared<std::atomic<bool>>(false);
  hangingConsumer = [release] { return std::make_shared<HangingConsumer>(release); };
  BridgeConfig config = localConfig();
  config.feedMode = FeedMode::plainFtpLan;
  auto model = started(config);
  ASSERT_TRUE(runUntil(io, [&] { return !broker().payloadsOn(ControlTopics::status).empty(); }));
  model->restart();
  // The old client hangs in its close; the loop goes on regardless.
  ASSERT_TRUE(runUntil(io, [&] { return builds.size() == 2 && model->state().running; }));
  broker(1).published.clear();
  ASSERT_TRUE(runUntil(io, [&] { return !broker(1).payloadsOn(ControlTopics::status).empty(); }));
  release->store(true);
  complete(io, model->shutdown());
}

TEST_F(AppModelTest, CurrentStateReadsTheCountersNowNotAtTheLastRefresh) {
  statusPeriod = std::chrono::hours(1);
  versions[1] = "<FILE><PASS><ID>a</ID></PASS><PASS><ID>b</ID></PASS><PASS><ID>b</ID></PASS></FILE>";
  auto model = started();
  ASSERT_TRUE(runUntil(io, [&] { return model->currentState().totalPublished == 3; }));
  EXPECT_EQ(model->currentState().recordsAccepted, 3);

  model->stop();
  EXPECT_EQ(model->currentState(), model->state());
  complete(io, model->shutdown());
}

TEST_F(AppModelTest, EveryCommandIsAcknowledgedOnceAndDoesItsPart) {
  struct Case {
    std::string command;
    std::string ack;
    bool restarts;
    std::map<std::string, std::string> overrides;  // expected afterwards
  };
  const std::vector<Case> cases = {
      {R"({"cmd":"set_poll_interval","id":"1","args":{"seconds":2}})",
       R"({"cmd":"set_poll_interval","detail":"pollInterval=2.0s","id":"1","ok":true})", false, {}},
      {R"({"cmd":"reconnect","id":"2"})", R"({"cmd":"reconnect","detail":"reconnecting","id":"2","ok":true})",
       false, {}},
      {R"({"cmd":"set_log_level","id":"3","args":{"level":"debug"}})",
       R"({"cmd":"set_log_level","detail":"logLevel=debug","id":"3","ok":true})", false, {{"log_level", "debug"}}},
      {R"({"cmd":"join_wifi","id":"4","args":{"ssid":"Pit","password":"pw"}})",
       R"({"cmd":"join_wifi","detail":"joining Wi-Fi 'Pit'","id":"4","ok":true})", false, {{"log_level", "debug"}}},
      {R"({"cmd":"set_session","id":"5","args":{"name":"Race 2"}})",
       R"({"cmd":"set_session","detail":"session=Race 2","id":"5","ok":true})", true,
       {{"log_level", "debug"}, {"session", "Race 2"}}},
      {R"({"cmd":"set_primary","id":"6","args":{"source":"ftp"}})",
       R"({"cmd":"set_primary","detail":"primary=ftp","id":"6","ok":true})", true,
       {{"log_level", "debug"}, {"prefer_source", "ftp"}, {"session", "Race 2"}}},
      {R"({"cmd":"set_config","id":"7","args":{"session":"","mqtt_host":"::1"}})",
       "{\"cmd\":\"set_config\",\"detail\":\"config set: mqtt_host,session \u2014 restarting\",\"id\":\"7\","
       "\"ok\":true}",
       true, {{"log_level", "debug"}, {"mqtt_host", "::1"}, {"prefer_source", "ftp"}}},
      {R"({"cmd":"restart","id":"8"})", R"({"cmd":"restart","detail":"restarting","id":"8","ok":true})", true,
       {{"log_level", "debug"}, {"mqtt_host", "::1"}, {"prefer_source", "ftp"}}},
      {R"({"cmd":"reboot","id":"9"})", R"x({"cmd":"invalid","detail":"badArgument(\"unknown command 'reboot'\")","ok":false})x",
       false, {{"log_level", "debug"}, {"mqtt_host", "::1"}, {"prefer_source", "ftp"}}},
  };
  auto model = started();
  for (const auto& c : cases) {
    const std::size_t build = builds.size() - 1;
    FakeBroker& b = broker(build);
    b.deliver(kCmd, c.command);
    ASSERT_TRUE(runUntil(io, [&] { return !b.payloadsOn(ControlTopics::ack).empty(); })) << c.command;
    EXPECT_THAT(b.payloadsOn(ControlTopics::ack), ElementsAre(c.ack));
    if (c.restarts) {
      // The broker settings did not change: the new start goes on with the
      // same connection, which never closes.
      ASSERT_TRUE(runUntil(io, [&] { return builds.size() == build + 2 && broker(build + 1).handler; }))
          << c.command;
      EXPECT_EQ(&broker(build + 1), &b) << c.command;
      EXPECT_EQ(std::count(b.events.begin(), b.events.end(), "disconnect"), 0) << c.command;
      // The configuration read at launch stays; the override waits for
      // the next launch.
      EXPECT_EQ(model->config().session, "Race 1");
    } else {
      EXPECT_EQ(builds.size(), build + 1) << c.command;
    }
    EXPECT_EQ(storedOverrides(), c.overrides) << c.command;
    b.published.clear();
  }
  EXPECT_EQ(builds[0]->transport->disconnects, 1);
  EXPECT_THAT(builds[0]->device->calls, Contains("join Pit pw"));
  EXPECT_THAT(log.lines, Contains("PYXAPP log level: debug"));
  complete(io, model->shutdown());
}

// Setting commands are checked as the startup configuration checks them,
// stored, and applied by the restart they trigger; the poll interval is
// acknowledged as it is in force and outlives restarts.
TEST_F(AppModelTest, SettingCommandsAreCheckedStoredAndAppliedAtTheRestartTheyTrigger) {
  reload = [this] { return storedConfig(); };
  checkOverrides = [this](const SettingsMap& changes) -> std::optional<std::string> {
    const auto config = storedConfigWith(changes);
    if (config) return std::nullopt;
    return config.error().joined();
  };
  struct Case {
    std::string command;
    std::vector<std::string> ackHas;
    bool restarts;
    std::map<std::string, std::string> overrides;  // stored afterwards
  };
  const std::vector<Case> cases = {
      {R"({"cmd":"set_config","id":"1","args":{"nonsense_key":"1"}})",
       {R"("ok":false)", R"(unknown setting \"nonsense_key\")"}, false, {}},
      {R"({"cmd":"set_config","id":"2","args":{"session":"Race 9","ftp_port":"http"}})",
       {R"("ok":false)", R"(override \"ftp_port\" is not a port)"}, false, {}},
      // Where credentials go and what gets loaded stay with the device's
      // own file, which names only mqtt_host and ftp_port here; the refusal
      // stores nothing, not even the allowed key beside it.
      {R"({"cmd":"set_config","id":"2a","args":{"session":"Race 9","ftp_host":"203.0.113.9"}})",
       {R"("ok":false)", R"(setting \"ftp_host\" may not be changed remotely)"}, false, {}},
      {R"({"cmd":"set_config","id":"2b","args":{"kafka_options":"client.id=x"}})",
       {R"("ok":false)", R"(setting \"kafka_options\" may not be changed remotely)"}, false, {}},
      {R"({"cmd":"set_config","id":"2c","args":{"status_listen":"0.0.0.0:80"}})",
       {R"("ok":false)", R"(setting \"status_listen\" may not be changed remotely)"}, false, {}},
      {R"({"cmd":"set_config","id":"2d","args":{"session":"R","local_path":"/etc"}})",
       {R"("ok":false)", R"(setting \"local_path\" may not be changed remotely)"}, false, {}},
      // Valid on its own, but the LAN mode would have no server: the next
      // launch would refuse to start, so the command is refused now.
      {R"({"cmd":"set_config","id":"2e","args":{"feed_mode":"plain_ftp_lan"}})",
       {R"("ok":false)", R"(FTP_LAN_HOST is not set in the secrets file)"}, false, {}},
      {R"({"cmd":"set_log_level","id":"3","args":{"level":"loud"}})",
       {R"("ok":false)", R"(unknown log level \"loud\")"}, false, {}},
      {R"({"cmd":"set_poll_interval","id":"4","args":{"seconds":0.01}})",
       {R"("detail":"pollInterval=0.05s")", R"("ok":true)"}, false, {}},
      {R"({"cmd":"set_session","id":"5","args":{"name":"Race 2"}})", {R"("ok":true)"}, true,
       {{"session", "Race 2"}}},
      {R"({"cmd":"set_config","id":"6","args":{"ftp_port":"2121"}})", {R"("ok":true)"}, true,
       {{"ftp_port", "2121"}, {"session", "Race 2"}}},
  };
  auto model = started(storedConfig());
  for (const auto& c : cases) {
    const std::size_t build = builds.size() - 1;
    FakeBroker& b = broker(build);
    b.deliver(kCmd, c.command);
    ASSERT_TRUE(runUntil(io, [&] { return !b.payloadsOn(ControlTopics::ack).empty(); })) << c.command;
    const std::string ack = b.payloadsOn(ControlTopics::ack).front();
    for (const auto& part : c.ackHas) EXPECT_THAT(ack, HasSubstr(part)) << c.command;
    if (c.restarts) {
      ASSERT_TRUE(runUntil(io, [&] { return builds.size() == build + 2 && broker(build + 1).handler; }))
          << c.command;
    } else {
      EXPECT_EQ(builds.size(), build + 1) << c.command;
    }
    EXPECT_EQ(storedOverrides(), c.overrides) << c.command;
    b.published.clear();
  }
  // The restarts read the stored settings; the interval set before them stays.
  EXPECT_EQ(model->config().session, "Race 2");
  EXPECT_EQ(model->config().ftpLan.candidates.at(0).port, 2121);
  EXPECT_EQ(model->pollIntervalSeconds(), 0.05);
  complete(io, model->shutdown());
}

// A secrets file edited into a mistake while the bridge runs must not take
// it off the air at the next restart, nor its remote control with it.
TEST_F(AppModelTest, ARestartKeepsTheConfigurationInForceWhenTheFilesNoLongerLoad) {
  reload = []() -> std::expected<BridgeConfig, std::string> { return std::unexpected("MQTT_HOST in /c/S is empty"); };
  auto model = started();
  broker().deliver(kCmd, R"({"cmd":"restart","id":"r"})");
  ASSERT_TRUE(runUntil(io, [&] { return builds.size() == 2 && broker(1).handler; }));
  EXPECT_EQ(model->config(), localConfig());
  EXPECT_THAT(log.lines,
              Contains("PYXAPP configuration not reloaded, the previous one stays in force: MQTT_HOST in /c/S is empty"));
  complete(io, model->shutdown());
}

// Commands sent in the moments of a restart: the connection and its
// subscription stay, the new start takes over at once, and every command
// gets exactly one acknowledgement. When the broker settings change, the
// old connection closes before the new one connects under the same client
// identifier.
TEST_F(AppModelTest, ARestartLeavesNoCommandUnansweredAndKeepsTheConnectionUnlessTheBrokerChanged) {
  reload = [this] { return storedConfig(); };
  auto model = started(storedConfig());
  FakeBroker& b = broker();
  b.deliver(kCmd, R"({"cmd":"restart","id":"r1"})");
  // Sent while the restart is under way, before the loop has run it.
  for (int i = 0; i < 5; ++i) b.deliver(kCmd, R"({"cmd":"reconnect","id":"c)" + std::to_string(i) + R"("})");
  ASSERT_TRUE(runUntil(io, [&] { return builds.size() == 2 && b.payloadsOn(ControlTopics::ack).size() == 6; }));
  for (int i = 0; i < 20; ++i) b.deliver(kCmd, R"({"cmd":"reconnect","id":"d)" + std::to_string(i) + R"("})");
  ASSERT_TRUE(runUntil(io, [&] { return b.payloadsOn(ControlTopics::ack).size() == 26; }));
  settle(io);
  EXPECT_EQ(b.payloadsOn(ControlTopics::ack).size(), 26u);
  EXPECT_EQ(&broker(1), &b);
  EXPECT_EQ(std::count(b.events.begin(), b.events.end(), "disconnect"), 0);
  EXPECT_EQ(b.subscriptions.size(), 1u);

  // A new broker address: the old client closes, then a new one connects.
  b.deliver(kCmd, R"({"cmd":"set_config","id":"m","args":{"mqtt_host":"::1"}})");
  ASSERT_TRUE(runUntil(io, [&] { return builds.size() == 3 && broker(2).handler; }));
  EXPECT_NE(&broker(2), &b);
  EXPECT_EQ(model->config().mqtt.host, "::1");
  EXPECT_EQ(b.events.back(), "disconnect");
  EXPECT_THAT(b.payloadsOn(ControlTopics::ack).back(), HasSubstr(R"("id":"m","ok":true)"));
  EXPECT_EQ(broker(2).events.front(), "connect");
  complete(io, model->shutdown());
}

TEST_F(AppModelTest, ResendSnapshotRepublishesTheRetainedStateInOrder) {
  versions[1] = "<FILE><PASS><ID>a</ID></PASS></FILE>";
  auto model = started();
  ASSERT_TRUE(runUntil(io, [&] { return model->state().totalPublished == 1; }));
  std::vector<MqttMessage> retained = model->engine()->retainedState();
  broker().published.clear();
  broker().deliver(kCmd, R"({"cmd":"resend_snapshot"})");
  ASSERT_TRUE(runUntil(io, [&] { return !broker().payloadsOn(ControlTopics::ack).empty(); }));
  std::vector<MqttMessage> resent;
  for (const auto& m : broker().published) {
    if (m.topic != ControlTopics::ack && m.topic != ControlTopics::status) resent.push_back(m);
  }
  EXPECT_EQ(resent, retained);
  EXPECT_EQ(builds[0]->transport->disconnects, 1);
  complete(io, model->shutdown());
}

TEST_F(AppModelTest, OtherTopicsAreIgnoredAndAFailedConnectStillWiresControl) {
  connectError = "broker unreachable";
  auto model = started();
  EXPECT_EQ(model->state().statusLine.rfind("connect failed: broker unreachable", 0), 0u);
  EXPECT_THAT(log.lines, Contains("PYXAPP connect failed: broker unreachable"));
  EXPECT_THAT(broker().subscriptions, ElementsAre(std::make_pair(std::string(kCmd), 1)));
  broker().deliver("pyx/ctrl/other", R"({"cmd":"restart"})");
  settle(io);
  EXPECT_THAT(broker().payloadsOn(ControlTopics::ack), IsEmpty());
  EXPECT_EQ(builds.size(), 1u);
  // Not connected: the status is not sent into the void.
  EXPECT_THAT(broker().payloadsOn(ControlTopics::status), IsEmpty());
  complete(io, model->shutdown());
}

TEST_F(AppModelTest, FeedErrorsAreLoggedOnceShownAndClearedByTheNextGoodStep) {
  failListing = true;
  auto model = started();
  ASSERT_TRUE(runUntil(io, [&] { return model->state().feedErrors >= 3; }));
  EXPECT_EQ(model->state().lastError, "listing failed");
  EXPECT_EQ(std::count(log.lines.begin(), log.lines.end(), "PYXAPP feed error: listing failed"), 1);
  EXPECT_EQ(log.priorityOf("PYXAPP feed error"), LogPriority::warning);
  ASSERT_TRUE(runUntil(io, [&] {
    const auto s = broker().payloadsOn(ControlTopics::status);
    return !s.empty() && s.back().find(R"("lastError":"listing failed")") != std::string::npos;
  }));

  builds[0]->transport->failListing = false;
  ASSERT_TRUE(runUntil(io, [&] { return !model->state().lastError; }));
  EXPECT_EQ(log.priorityOf("PYXAPP feed recovered from: listing failed"), LogPriority::notice);
  // The page keeps the latest error, with its feed, after the recovery.
  EXPECT_EQ(model->state().latestError, "listing failed");
  EXPECT_EQ(model->state().latestErrorFeed, ActiveSource::backup);
  EXPECT_EQ(model->state().backupErrors, model->state().feedErrors);
  builds[0]->hooks.onKafkaError("broker down");
  const auto before = model->state().feedErrors;
  ASSERT_TRUE(runUntil(io, [&] { return model->state().feedErrors == before + 1; }));
  EXPECT_EQ(model->state().primaryErrors, 1u);
  EXPECT_EQ(model->state().latestError, "broker down");
  EXPECT_EQ(model->state().latestErrorFeed, ActiveSource::primary);
  EXPECT_FALSE(model->state().lastError);  // the status message's error is the backup's only
  complete(io, model->shutdown());
}

// While the broker is away the bridge goes on taking records and handing
// messages to its client, which only buffers them: the page's published
// count and rate must stand still then, and move again once the broker is
// back.
TEST_F(AppModelTest, NothingCountsAsDeliveredWhileTheBrokerIsAway) {
  connectError = "connection refused";
  versions[1] = "<FILE><PASS><ID>a</ID></PASS><PASS><ID>b</ID></PASS><PASS><ID>c</ID></PASS></FILE>";
  auto model = started();
  ASSERT_TRUE(runUntil(io, [&] {
    return model->state().totalPublished == 3 && model->state().delivery.outboxMessages == 3;
  }));
  // Several refreshes with the broker away.
  const BootClock::time_point later = BootClock::now() + 10 * statusPeriod;
  ASSERT_TRUE(runUntil(io, [&] { return BootClock::now() >= later; }));
  EXPECT_TRUE(model->state().running);
  EXPECT_FALSE(model->state().connected);
  EXPECT_EQ(model->state().delivery.handedOver, 0);
  EXPECT_EQ(model->state().deliveredPerSec, 0);
  EXPECT_EQ(model->state().failovers, 0u);  // the backup was active from the start: no switch
  const std::string away = statusSnapshotJson(model->state(), false);
  EXPECT_THAT(away, HasSubstr(R"("published":"0")"));
  EXPECT_THAT(away, HasSubstr(R"("rate":"0 msg\/s")"));
  EXPECT_THAT(away, HasSubstr(R"("handedToClient":"3")"));
  EXPECT_THAT(away, HasSubstr(R"("buffered":"3")"));
  EXPECT_THAT(away, HasSubstr(R"("connection":"Not connected")"));

  // The broker back: the buffered messages reach it, and so do the status
  // messages from then on.
  broker().comeBack();
  ASSERT_TRUE(runUntil(io, [&] {
    return model->state().delivery.handedOver > 3 && model->state().deliveredPerSec > 0;
  }));
  EXPECT_EQ(model->state().brokerReconnections, 1);
  EXPECT_EQ(model->state().delivery.outboxMessages, 0);
  complete(io, model->shutdown());
}

TEST_F(AppModelTest, AnOverrideThatCannotBeSavedIsAFailedCommandAndNoRestart) {
  auto model = started();
  // The preferences file's place is taken by a folder: nothing can be saved.
  std::filesystem::create_directories(overrides->file());
  broker().deliver(kCmd, R"({"cmd":"set_session","id":"s","args":{"name":"Q"}})");
  ASSERT_TRUE(runUntil(io, [&] { return !broker().payloadsOn(ControlTopics::ack).empty(); }));
  EXPECT_THAT(broker().payloadsOn(ControlTopics::ack).front(), HasSubstr(R"("ok":false)"));
  settle(io);
  EXPECT_EQ(builds.size(), 1u);
  complete(io, model->shutdown());
}

// A preferences file that does not read as a whole is kept aside, and the
// acknowledgement says where: the sender may never read the log.
TEST_F(AppModelTest, ASettingOverAnUnreadablePreferencesFileSaysWhereItWasKept) {
  auto model = started();
  std::ofstream(overrides->file()) << R"({"pyx.runtimeOverrides":{"session":"A"}} trailing)";
  broker().deliver(kCmd, R"({"cmd":"set_session","id":"s","args":{"name":"Q"}})");
  ASSERT_TRUE(runUntil(io, [&] { return !broker().payloadsOn(ControlTopics::ack).empty(); }));
  const std::string ack = broker().payloadsOn(ControlTopics::ack).front();
  EXPECT_THAT(ack, HasSubstr(R"("ok":true)"));
  EXPECT_THAT(ack, HasSubstr("session=Q; stored in a fresh preferences file; the unreadable one was kept as "));
  complete(io, model->shutdown());
}

}  // namespace
}  // namespace pyx
