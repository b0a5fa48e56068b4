// The engine: which records reach the publisher at which engine time, with
// the counters and raw date they leave behind; the retained state; one
// delivery suspended in a publish while others run; and run() wiring real
// pumps and a real tick loop to fake sources and a fake publisher.
#include "core/bridge/bridge_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "support/fake_feed.h"
#include "support/run_loop.h"
#include "core/bridge/ftp_polling_source.h"

namespace pyx {
namespace {

using namespace std::chrono_literals;

constexpr FeedKind kKafka = FeedKind::kafka;
constexpr FeedKind kFtp = FeedKind::ftp;
constexpr ActiveSource kPrimary = ActiveSource::primary;
constexpr ActiveSource kBackup = ActiveSource::backup;
const std::string kBase = "pyx/zelt/race-1/";

TimingRecord pass(std::string bib, std::string rawDate, std::optional<std::int64_t> lapMs = std::nullopt) {
  return Pass{.rawDate = std::move(rawDate),
              .bib = std::move(bib),
              .lap = 3,
              .split = lapMs ? std::optional<Split>(Split::finish) : std::nullopt,
              .lapMs = lapMs};
}
TimingRecord finishPass(std::string bib, std::string rawDate, std::int64_t lapMs) {
  return pass(std::move(bib), std::move(rawDate), lapMs);
}
// Laps is watched by the throttle, timeMs is not.
TimingRecord result(std::string bib, std::int64_t laps, std::int64_t timeMs = 0) {
  return Result{.bib = std::move(bib), .rank = 1, .laps = laps, .timeMs = timeMs};
}
TimingRecord flag(std::string rawDate) { return Flag{.rawDate = std::move(rawDate), .flag = "YELLOW"}; }
TimingRecord message(std::string rawDate) {
  return RaceMessage{.rawDate = std::move(rawDate), .text = "Car 7"};
}
TimingRecord loop(std::string bib, std::string rawDate) {
  return LoopCrossing{.rawDate = std::move(rawDate), .bib = std::move(bib)};
}
TimingRecord session() { return SessionInfo{.session = "Race 1"}; }
TimingRecord entry(std::string bib) { return Entry{.bib = std::move(bib)}; }

std::vector<std::string> topicsOf(const std::vector<MqttMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.topic.substr(kBase.size()));
  return out;
}

// One call on the engine, and the state expected right after it.
struct Step {
  std::optional<FeedKind> kind;  // none: tick(now)
  TimingRecord record;
  double now;
  std::vector<std::string> topics;  // published by this call, below the base
  ActiveSource active;
  std::int64_t total;
  std::int64_t suppressed;
  std::optional<std::string> rawDate;
};

Step in(FeedKind kind, TimingRecord record, double now, std::vector<std::string> topics, ActiveSource active,
        std::int64_t total, std::int64_t suppressed, std::optional<std::string> rawDate) {
  return {kind, std::move(record), now, std::move(topics), active, total, suppressed, std::move(rawDate)};
}
Step tick(double now, ActiveSource active, std::int64_t total, std::int64_t suppressed,
          std::optional<std::string> rawDate) {
  return {std::nullopt, SessionInfo{}, now, {}, active, total, suppressed, std::move(rawDate)};
}

struct Scenario {
  const char* name;
  std::vector<Step> steps;
  ActiveSource initial = kPrimary;
};

std::shared_ptr<BridgeEngine> makeEngine(std::shared_ptr<MqttPublishing> publisher,
                                         ActiveSource initial = kPrimary, FailoverTimings timings = {}) {
  return std::make_shared<BridgeEngine>(TopicMapper("pyx/zelt", "Race 1"), std::move(publisher), 0, timings,
                                        initial);
}

// Delivers one record and returns what it handed to the publisher.
std::vector<MqttMessage> deliver(asio::io_context& io, BridgeEngine& engine, RecordingPublisher& publisher,
                                 FeedKind kind, TimingRecord record, double now) {
  const std::size_t before = publisher.published.size();
  SourcedRecord sourced{kind, std::move(record)};
  complete(io, engine.deliver(std::move(sourced), now));
  return {publisher.published.begin() + static_cast<std::ptrdiff_t>(before), publisher.published.end()};
}

TEST(BridgeEngine, RecordsCountersAndRawDateOverTime) {
  const std::optional<std::string> none;
  const std::vector<Scenario> scenarios = {
      {"no Kafka: FTP records are held through the 5 s grace, then the backup takes over with them",
       {in(kFtp, pass("7", "f1"), 1, {}, kPrimary, 0, 0, none),
        in(kFtp, pass("7", "f2"), 5, {}, kPrimary, 0, 0, none),
        in(kFtp, pass("7", "f3"), 5.5, {"car/7/pass", "car/7/pass", "car/7/pass"}, kBackup, 3, 0, "f3"),
        in(kFtp, flag("f4"), 6, {"flag"}, kBackup, 4, 0, "f4"), tick(1000, kBackup, 4, 0, "f4")}},
      {"a tick alone fails over",
       {tick(5, kPrimary, 0, 0, none), tick(5.001, kBackup, 0, 0, none),
        in(kFtp, pass("7", "f1"), 5.002, {"car/7/pass"}, kBackup, 1, 0, "f1")}},
      {"a Kafka record 10 s after the failover brings the primary back in the same call",
       {in(kKafka, pass("7", "k1"), 1, {"car/7/pass"}, kPrimary, 1, 0, "k1"), tick(6, kPrimary, 1, 0, "k1"),
        tick(6.5, kBackup, 1, 0, "k1"),
        // Records of the inactive feed change no counter and no raw date
        // when they arrive: they are held.
        in(kKafka, result("7", 1), 16.4, {}, kBackup, 1, 0, "k1"),
        in(kFtp, flag("f1"), 16.45, {"flag"}, kBackup, 2, 0, "f1"),
        // The switch publishes the held row before the record that made it.
        in(kKafka, pass("7", "k2"), 16.5, {"classification/7", "car/7/pass"}, kPrimary, 4, 0, "k2"),
        // The held row went through the throttle: the same row again, from
        // the lagging backup or from Kafka, is withheld.
        in(kFtp, result("7", 1), 17, {}, kPrimary, 4, 1, "k2"),
        in(kKafka, result("7", 1), 17.5, {}, kPrimary, 4, 2, "k2")}},
      {"a held Kafka record is still noted: the next tick returns to it and takes it up",
       {tick(6.5, kBackup, 0, 0, none), in(kKafka, pass("7", "k1"), 15, {}, kBackup, 0, 0, none),
        tick(16, kBackup, 0, 0, none), tick(16.5, kPrimary, 0, 0, "k1")}},
      {"unchanged rows are withheld and leave the raw date alone",
       {in(kKafka, pass("7", "k1"), 1, {"car/7/pass"}, kPrimary, 1, 0, "k1"),
        in(kKafka, result("7", 1, 100), 1.1, {"classification/7"}, kPrimary, 2, 0, none),
        in(kKafka, pass("7", "k2"), 1.2, {"car/7/pass"}, kPrimary, 3, 0, "k2"),
        in(kKafka, result("7", 1, 200), 1.3, {}, kPrimary, 3, 1, "k2"),
        in(kKafka, result("8", 1, 200), 1.4, {"classification/8"}, kPrimary, 4, 1, none),
        in(kKafka, result("7", 2, 300), 1.5, {"classification/7"}, kPrimary, 5, 1, none),
        in(kKafka, result("7", 2, 400), 1.6, {}, kPrimary, 5, 2, none)}},
      {"what each record kind does to the raw date; a finish pass with a lap time counts twice",
       {in(kKafka, pass("7", "a"), 1, {"car/7/pass"}, kPrimary, 1, 0, "a"),
        in(kKafka, session(), 1, {"session"}, kPrimary, 2, 0, none),
        in(kKafka, pass("7", ""), 1, {"car/7/pass"}, kPrimary, 3, 0, ""),
        in(kKafka, entry("7"), 1, {"entry/7"}, kPrimary, 4, 0, none),
        in(kKafka, loop("7", "l"), 1, {"car/7/loop"}, kPrimary, 5, 0, "l"),
        in(kKafka, message("m"), 1, {"msg"}, kPrimary, 6, 0, "m"),
        in(kKafka, result("7", 1), 1, {"classification/7"}, kPrimary, 7, 0, none),
        in(kKafka, finishPass("7", "f", 95000), 1, {"car/7/pass", "car/7/lap"}, kPrimary, 9, 0, "f")}},
      {"started on the backup: FTP records pass from the first, with no grace period",
       {in(kFtp, pass("7", "f1"), 0, {"car/7/pass"}, kBackup, 1, 0, "f1"),
        in(kKafka, pass("7", "k1"), 2, {}, kBackup, 1, 0, "f1"), tick(6, kBackup, 1, 0, "f1"),
        in(kFtp, pass("7", "f2"), 1000, {"car/7/pass"}, kBackup, 2, 0, "f2")},
       kBackup},
  };

  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    asio::io_context io;
    const auto publisher = std::make_shared<RecordingPublisher>();
    const auto engine = makeEngine(publisher, scenario.initial);
    EXPECT_EQ(engine->activeSource(), scenario.initial);
    for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
      const Step& step = scenario.steps[i];
      SCOPED_TRACE("step " + std::to_string(i) + " at " + std::to_string(step.now));
      const std::size_t before = publisher->published.size();
      if (step.kind) {
        EXPECT_EQ(topicsOf(deliver(io, *engine, *publisher, *step.kind, step.record, step.now)), step.topics);
      } else {
        EXPECT_EQ(engine->tick(step.now), step.active);
        EXPECT_EQ(publisher->published.size(), before);
      }
      EXPECT_EQ(engine->activeSource(), step.active);
      EXPECT_EQ(engine->totalPublished(), step.total);
      EXPECT_EQ(engine->suppressedResults(), step.suppressed);
      EXPECT_EQ(engine->lastRecordRawDate(), step.rawDate);
    }
  }
}

TEST(BridgeEngine, RetainedStateKeepsTheLastMessageOfEachRetainedTopic) {
  asio::io_context io;
  const auto publisher = std::make_shared<RecordingPublisher>();
  const auto engine = makeEngine(publisher);
  EXPECT_TRUE(engine->retainedState().empty());
  const std::vector<TimingRecord> records = {result("7", 1),
                                             result("7", 2),
                                             result("8", 1),
                                             result("7", 2, 999),  // the last one is withheld
                                             finishPass("7", "a", 95000),
                                             finishPass("7", "b", 94000),
                                             pass("8", "c"),
                                             flag("d"),
                                             message("e"),
                                             loop("7", "f"),
                                             session(),
                                             entry("7")};
  for (const auto& record : records) deliver(io, *engine, *publisher, kKafka, record, 1);

  // The last message of each retained topic, in the order of those last
  // publications.
  std::vector<MqttMessage> expected;
  for (const auto& m : publisher->published) {
    if (!m.retained) continue;
    std::erase_if(expected, [&](const MqttMessage& kept) { return kept.topic == m.topic; });
    expected.push_back(m);
  }
  const std::vector<MqttMessage> state = engine->retainedState();
  EXPECT_EQ(state, expected);
  std::vector<std::string> topics;
  for (const auto& m : state) topics.push_back(m.topic.substr(kBase.size()));
  EXPECT_EQ(topics, (std::vector<std::string>{"classification/7", "classification/8", "car/7/lap", "flag",
                                              "session", "entry/7"}));
  EXPECT_NE(state[0].payload.find("\"laps\":2"), std::string::npos);
  EXPECT_NE(state[2].payload.find("94000"), std::string::npos);
}

TEST(BridgeEngine, RetainedStateTakesNoNewTopicOnceFullButKeepsUpdatingItsTopics) {
  asio::io_context io;
  const auto publisher = std::make_shared<RecordingPublisher>();
  const auto engine = makeEngine(publisher);
  deliver(io, *engine, *publisher, kKafka, session(), 1);
  complete(io, [&]() -> asio::awaitable<void> {
    for (std::size_t i = 1; i < BridgeEngine::kMaxRetainedTopics; ++i) {
      SourcedRecord sourced{kKafka, entry("e" + std::to_string(i))};
      co_await engine->deliver(std::move(sourced), 1);
    }
  }());
  ASSERT_EQ(engine->retainedState().size(), BridgeEngine::kMaxRetainedTopics);

  // New topics are published all the same, just not kept for a resend.
  EXPECT_EQ(topicsOf(deliver(io, *engine, *publisher, kKafka, entry("late"), 1)), (std::vector<std::string>{"entry/late"}));
  EXPECT_EQ(topicsOf(deliver(io, *engine, *publisher, kKafka, flag("a"), 1)), (std::vector<std::string>{"flag"}));
  // A kept topic still takes its newest message and moves to the end.
  Entry renamed{.bib = "e1", .team = "Renamed"};
  deliver(io, *engine, *publisher, kKafka, renamed, 1);

  const std::vector<MqttMessage> state = engine->retainedState();
  ASSERT_EQ(state.size(), BridgeEngine::kMaxRetainedTopics);
  EXPECT_EQ(state.front().topic, kBase + "session");
  EXPECT_EQ(state.back().topic, kBase + "entry/e1");
  EXPECT_EQ(state.back(), publisher->published.back());
  EXPECT_TRUE(std::ranges::none_of(state, [](const MqttMessage& m) {
    return m.topic == kBase + "entry/late" || m.topic == kBase + "flag";
  }));
}

TEST(BridgeEngine, AThrowingPublisherNeitherEndsDeliveryNorLosesTheCount) {
  asio::io_context io;
  const auto publisher = std::make_shared<RecordingPublisher>();
  publisher->failPublish = true;
  const auto engine = makeEngine(publisher);
  const auto handedOver = deliver(io, *engine, *publisher, kKafka, finishPass("7", "a", 95000), 1);
  EXPECT_EQ(topicsOf(handedOver), (std::vector<std::string>{"car/7/pass", "car/7/lap"}));
  EXPECT_EQ(engine->totalPublished(), 2);
}

// Both feeds carry the same records, the backup half a second behind. The
// primary falls silent, the backup takes over, the primary returns while
// the backup's dwell still runs: every record is published exactly once,
// whichever feed happened to be active when it arrived.
TEST(BridgeEngine, AFeedSwitchEitherWayPublishesEveryRecordOnce) {
  asio::io_context io;
  const auto publisher = std::make_shared<RecordingPublisher>();
  const auto engine = makeEngine(publisher);
  const auto both = [&](const char* id, double kafkaAt, std::optional<double> ftpAt) {
    deliver(io, *engine, *publisher, kKafka, pass("7", id), kafkaAt);
    if (ftpAt) deliver(io, *engine, *publisher, kFtp, pass("7", id), *ftpAt);
  };
  const auto ftpOnly = [&](const char* id, double at) { deliver(io, *engine, *publisher, kFtp, pass("7", id), at); };

  both("p1", 1, 1.5);
  both("p2", 2, 2.5);
  // Kafka falls silent after p2; the backup's records are held meanwhile.
  ftpOnly("p3", 3.5);
  ftpOnly("p4", 5);
  EXPECT_EQ(engine->tick(7.1), kBackup);
  complete(io, engine->publishPending());
  ftpOnly("p5", 8);
  // Kafka is back at 12, but the backup has not had its 10 s yet: Kafka's
  // records are held while the lagging backup still publishes.
  deliver(io, *engine, *publisher, kKafka, pass("7", "p6"), 12);
  ftpOnly("p6", 12.5);
  deliver(io, *engine, *publisher, kKafka, pass("7", "p7"), 16.9);
  // The switch back: p7 never came from the backup, p6 did.
  deliver(io, *engine, *publisher, kKafka, pass("7", "p8"), 17.2);
  EXPECT_EQ(engine->activeSource(), kPrimary);
  // What the lagging backup read before the switch and Kafka never had is
  // still published, until its first copy of what Kafka published shows it
  // has caught up; from then on it is held again.
  ftpOnly("p9", 17.3);
  ftpOnly("p7", 17.4);
  ftpOnly("p8", 17.7);

  std::vector<std::string> published;
  for (const auto& m : publisher->published) {
    const auto at = m.payload.find("\"tsRaw\":\"");
    published.push_back(m.payload.substr(at + 9, 2));
  }
  EXPECT_EQ(published, (std::vector<std::string>{"p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8", "p9"}));
  // p1 and p2 from the backup, p6 from Kafka, p7 from the backup.
  EXPECT_EQ(engine->duplicatesSkipped(), 4);
  EXPECT_EQ(engine->totalPublished(), 9);
}

// Kafka publishes "a" and falls silent, the backup takes over and publishes
// "b", Kafka returns with "k" every half second and takes over again at
// about 17 s: from then on the backup lags.
void failOverAndBackWithTheBackupLagging(asio::io_context& io, BridgeEngine& engine, RecordingPublisher& publisher) {
  deliver(io, engine, publisher, kKafka, pass("7", "a"), 1);
  EXPECT_EQ(engine.tick(7.1), kBackup);
  deliver(io, engine, publisher, kFtp, pass("7", "b"), 8);
  for (double at = 12; at < 18; at += 0.5) deliver(io, engine, publisher, kKafka, pass("8", "k"), at);
}

// After the switch back, the lagging backup's late lap still reaches
// subscribers as a pass, but never overwrites the retained lap Kafka has
// renewed since; once it has caught up it is held again.
TEST(BridgeEngine, TheLaggingFeedNeverOverwritesRetainedStateRenewedSinceTheSwitch) {
  asio::io_context io;
  const auto publisher = std::make_shared<RecordingPublisher>();
  const auto engine = makeEngine(publisher);
  failOverAndBackWithTheBackupLagging(io, *engine, *publisher);
  ASSERT_EQ(engine->activeSource(), kPrimary);
  publisher->published.clear();

  EXPECT_EQ(topicsOf(deliver(io, *engine, *publisher, kKafka, finishPass("7", "n", 94000), 18)),
            (std::vector<std::string>{"car/7/pass", "car/7/lap"}));
  EXPECT_EQ(topicsOf(deliver(io, *engine, *publisher, kFtp, finishPass("7", "o", 95000), 18.5)),
            (std::vector<std::string>{"car/7/pass"}));
  EXPECT_EQ(topicsOf(deliver(io, *engine, *publisher, kFtp, finishPass("9", "o", 96000), 19)),
            (std::vector<std::string>{"car/9/pass", "car/9/lap"}));
  for (double at = 20; at < 40; at += 1) deliver(io, *engine, *publisher, kKafka, pass("8", "k"), at);
  EXPECT_EQ(topicsOf(deliver(io, *engine, *publisher, kFtp, pass("9", "still behind"), 40)),
            (std::vector<std::string>{"car/9/pass"}));
  // Caught up: its copy of Kafka's latest is skipped, and it is held again.
  EXPECT_TRUE(deliver(io, *engine, *publisher, kFtp, pass("8", "k"), 40.5).empty());
  EXPECT_TRUE(deliver(io, *engine, *publisher, kFtp, pass("9", "late"), 41).empty());
}

// A feed repeats some messages word for word. The lagging backup's repeat
// of one it published before the switch says nothing about having caught
// up: the rest of its backlog, which Kafka never had, is still published.
TEST(BridgeEngine, ARepeatOfAMessageFromBeforeTheSwitchDoesNotEndTheCatchingUp) {
  asio::io_context io;
  const auto publisher = std::make_shared<RecordingPublisher>();
  const auto engine = makeEngine(publisher);
  failOverAndBackWithTheBackupLagging(io, *engine, *publisher);
  ASSERT_EQ(engine->activeSource(), kPrimary);

  EXPECT_TRUE(deliver(io, *engine, *publisher, kFtp, pass("7", "b"), 18.5).empty());
  EXPECT_EQ(topicsOf(deliver(io, *engine, *publisher, kFtp, pass("9", "c"), 19)),
            (std::vector<std::string>{"car/9/pass"}));
  // Its copy of what Kafka published since the switch ends it.
  EXPECT_TRUE(deliver(io, *engine, *publisher, kFtp, pass("8", "k"), 19.5).empty());
  EXPECT_TRUE(deliver(io, *engine, *publisher, kFtp, pass("9", "late"), 20).empty());
}

// Takes every other message at once; the rest go through publish().
class HalfImmediatePublisher : public RecordingPublisher {
 public:
  bool tryPublish(MqttMessage& message) override {
    if (offers++ % 2 == 1) return false;
    published.push_back(std::move(message));
    ++completed;
    return true;
  }
  int offers = 0;
};

TEST(BridgeEngine, DeliverHandsOverAtOnceWhereThePublisherCanAndAwaitsTheRest) {
  asio::io_context io;
  const auto publisher = std::make_shared<HalfImmediatePublisher>();
  const auto engine = makeEngine(publisher);
  for (const auto& id : {"a", "b", "c"}) {
    complete(io, engine->deliver(SourcedRecord{kKafka, finishPass("7", id, 95000)}, 1));
  }
  EXPECT_EQ(publisher->offers, 6);
  EXPECT_EQ(publisher->completed, 6);
  EXPECT_EQ(engine->totalPublished(), 6);
  EXPECT_EQ(topicsOf(publisher->published),
            (std::vector<std::string>{"car/7/pass", "car/7/lap", "car/7/pass", "car/7/lap", "car/7/pass", "car/7/lap"}));
}

TEST(BridgeEngine, OtherOperationsRunWhileADeliveryAwaitsItsPublish) {
  asio::io_context io;
  const auto publisher = std::make_shared<RecordingPublisher>();
  publisher->publishGate = std::make_shared<Gate>();
  const auto engine = makeEngine(publisher);

  bool kafkaDone = false;
  bool ftpDone = false;
  const auto spawnDeliver = [&](FeedKind kind, TimingRecord record, double now, bool& done) {
    SourcedRecord sourced{kind, std::move(record)};
    asio::co_spawn(io, engine->deliver(std::move(sourced), now), [&done](std::exception_ptr, std::uint64_t) { done = true; });
  };

  spawnDeliver(kKafka, finishPass("7", "k1", 95000), 1, kafkaDone);
  settle(io);
  ASSERT_EQ(publisher->publishGate->waiting(), 1);  // in the first of its two publishes

  // Kafka's last record is 6 s old at 7: the FTP record fails over and is
  // published while the Kafka record's lap message still waits its turn.
  spawnDeliver(kFtp, flag("f1"), 7, ftpDone);
  settle(io);
  EXPECT_EQ(publisher->publishGate->waiting(), 2);
  EXPECT_EQ(engine->activeSource(), kBackup);
  EXPECT_EQ(engine->lastRecordRawDate(), "f1");
  EXPECT_EQ(engine->tick(7.5), kBackup);
  EXPECT_EQ(engine->totalPublished(), 0);

  publisher->publishGate->open();
  ASSERT_TRUE(runUntil(io, [&] { return kafkaDone && ftpDone; }));
  EXPECT_EQ(topicsOf(publisher->published), (std::vector<std::string>{"car/7/pass", "flag", "car/7/lap"}));
  EXPECT_EQ(engine->totalPublished(), 3);
  EXPECT_EQ(publisher->completed, 3);
}

// ---- run ----

std::string passDocument(const std::string& bib) {
  return "<FILE><PASS><ID>" + bib + "</ID><BB>" + bib + "</BB></PASS></FILE>";
}

// What deliver() returns is what a committing feed waits for: the number of
// the record's last message, or 0 when the record needed none.
TEST(BridgeEngine, DeliverReturnsTheNumberOfTheRecordsLastMessage) {
  asio::io_context io;
  const auto publisher = std::make_shared<RecordingPublisher>();
  const auto engine = makeEngine(publisher);
  struct Case {
    std::string name;
    FeedKind kind;
    TimingRecord record;
    bool numbered;  // else 0
  };
  const std::vector<Case> cases = {
      {"a record of the active feed", kKafka, finishPass("7", "a", 95000), true},
      {"a record of the inactive feed, held for a switch", kFtp, pass("7", "b"), false},
      {"a classification row", kKafka, result("7", 3), true},
      {"the same row again, withheld", kKafka, result("7", 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SourcedRecord sourced{c.kind, c.record};
    const std::uint64_t number = complete(io, engine->deliver(std::move(sourced), 1));
    EXPECT_EQ(number, c.numbered ? publisher->published.size() : 0u);
  }
}

TEST(BridgeEngineRun, PumpsBothFeedsTicksOverToTheBackupAndEndsEverythingOnCancel) {
  asio::io_context io;
  const auto publisher = std::make_shared<RecordingPublisher>();
  publisher->failConnect = true;
  // Small timings so the real clock gets past the grace period promptly.
  const auto engine = makeEngine(publisher, kPrimary, FailoverTimings{0.05, 0.03, 0.1});
  const auto kafka = std::make_shared<FakeSource>("Swiss Timing Kafka", kKafka);
  // Waiting when run starts, so it is ingested well inside the grace period.
  kafka->yield(pass("7", "k1"));
  const auto transport = std::make_shared<FakeTransport>();
  const auto ftp = std::make_shared<FtpPollingSource>(io.get_executor(), "Swiss Timing FTP", transport,
                                                      std::make_shared<SwissTimingParser>("Europe/Brussels"),
                                                      0.001, false);

  Task run = Task::spawn(io.get_executor(), engine->run(kafka, ftp, 1ms));
  ASSERT_TRUE(runUntil(io, [&] { return publisher->published.size() == 1; }));
  EXPECT_EQ(publisher->connects, 1);  // once, and its failure did not stop the run
  EXPECT_EQ(kafka->recordsCalls, 1);

  // No more Kafka records: the tick loop fails over on its own.
  ASSERT_TRUE(runUntil(io, [&] { return engine->activeSource() == kBackup; }));
  EXPECT_EQ(engine->totalPublished(), 1);

  transport->versions[1] = passDocument("8");
  ASSERT_TRUE(runUntil(io, [&] { return publisher->published.size() == 2; }));
  EXPECT_EQ(topicsOf(publisher->published), (std::vector<std::string>{"car/7/pass", "car/8/pass"}));
  EXPECT_FALSE(run.done());

  run.cancel();
  // Nothing may be left on the loop: the pumps, the tick loop and the
  // polling loop all ended, and the sources' streams lost their consumer.
  EXPECT_TRUE(drain(io));
  EXPECT_TRUE(run.done());
  EXPECT_FALSE(run.error());
  EXPECT_TRUE(kafka->consumerGone());
  EXPECT_EQ(publisher->connects, 1);
}

// A restart drops the engine, and the next one reads the backup on after
// what this one held: held records the primary was not seen to deliver must
// go out before the engine goes.
TEST(BridgeEngineRun, StoppedOnThePrimaryItSendsTheBackupRecordsHeldSinceThePrimarysLast) {
  asio::io_context io;
  const auto publisher = std::make_shared<RecordingPublisher>();
  const auto engine = makeEngine(publisher);
  const auto kafka = std::make_shared<FakeSource>("Swiss Timing Kafka", kKafka);
  const auto ftp = std::make_shared<FakeSource>("Swiss Timing FTP", kFtp);
  Task run = Task::spawn(io.get_executor(), engine->run(kafka, ftp, 1h));

  ftp->yield(pass("9", "f0"));  // older than the primary's last: the primary's business
  settle(io);
  kafka->yield(pass("7", "k1"));
  ASSERT_TRUE(runUntil(io, [&] { return publisher->published.size() == 1; }));
  ftp->yield(pass("7", "k1"));  // a copy of what the primary delivered
  ftp->yield(pass("8", "f1"));  // the primary fell silent before this one
  ftp->finish();
  ASSERT_TRUE(runUntil(io, [&] { return ftp->consumerGone(); }));
  EXPECT_EQ(publisher->published.size(), 1u);  // held, the primary being active

  run.cancel();
  EXPECT_TRUE(drain(io));
  ASSERT_EQ(engine->activeSource(), kPrimary);
  complete(io, engine->publishHeldBackup());
  EXPECT_EQ(topicsOf(publisher->published), (std::vector<std::string>{"car/7/pass", "car/8/pass"}));
  complete(io, engine->publishHeldBackup());  // released once
  EXPECT_EQ(publisher->published.size(), 2u);
}

TEST(BridgeEngineRun, WithoutAPrimaryOnTheBackupFromTheStart) {
  asio::io_context io;
  const auto publisher = std::make_shared<RecordingPublisher>();
  const auto engine = makeEngine(publisher, kBackup);
  const auto ftp = std::make_shared<FakeSource>("Swiss Timing FTP", kFtp);
  ftp->yield(flag("f1"));
  Task run = Task::spawn(io.get_executor(), engine->run(nullptr, ftp, 1ms));
  ASSERT_TRUE(runUntil(io, [&] { return publisher->published.size() == 1; }));
  EXPECT_EQ(engine->lastRecordRawDate(), "f1");
  run.cancel();
  EXPECT_TRUE(drain(io));
  EXPECT_TRUE(run.done());
  EXPECT_TRUE(ftp->consumerGone());
}

TEST(BridgeEngineRun, KeepsRunningAfterTheEngineIsGoneAndBothStreamsEnded) {
  asio::io_context io;
  const auto publisher = std::make_shared<RecordingPublisher>();
  // Its own allocation, not make_shared's: a run that reached the engine
  // after its end would touch freed memory, which the sanitizers report.
  std::shared_ptr<BridgeEngine> engine(
      new BridgeEngine(TopicMapper("pyx/zelt", "Race 1"), publisher, 0, FailoverTimings{}));
  const auto kafka = std::make_shared<FakeSource>("Swiss Timing Kafka", kKafka);
  const auto ftp = std::make_shared<FakeSource>("Swiss Timing FTP", kFtp);

  // Dropped before the run has even started: the run must not keep the
  // engine alive, nor reach it once it is gone.
  Task run = Task::spawn(io.get_executor(), engine->run(kafka, ftp, 1ms));
  const std::weak_ptr<BridgeEngine> watch = engine;
  engine.reset();
  EXPECT_TRUE(watch.expired());

  kafka->yield(pass("7", "k1"));
  ftp->yield(pass("8", "f1"));
  kafka->finish();
  ftp->finish();
  // The pumps drain their streams to the end; nothing reaches the publisher.
  ASSERT_TRUE(runUntil(io, [&] { return kafka->consumerGone() && ftp->consumerGone(); }));
  EXPECT_TRUE(publisher->published.empty());
  EXPECT_EQ(publisher->connects, 1);

  settle(io);
  EXPECT_FALSE(run.done());  // only cancellation ends a run
  run.cancel();
  EXPECT_TRUE(drain(io));
  EXPECT_TRUE(run.done());
  EXPECT_FALSE(run.error());
}

}  // namespace
}  // namespace pyx
