// The broker publisher's own logic over a scripted client library: shared
// connection attempts, the supervisor's exact back-off, connection-state
// texts and log lines, the in-flight window, QoS mapping, topic checks,
// incoming messages, and the outbox: what the broker has not confirmed is
// sent again after a reconnection, in order, also by the next publisher. No network; the supervisor's sleeps are recorded and
// last until the test wakes them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mqtt/mqtt_backoff.h"
#include "mqtt/mqtt_client_publisher.h"
#include "mqtt/mqtt_topic_name.h"
#include "core/base/log_priority.h"

namespace pyx {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::MatchesRegex;
using namespace std::chrono_literals;

// What the scripted library does; shared by the test and the link.
struct FakeBroker {
  bool live = false;
  // Outcomes for the next connects; when empty, `heldConnects` keeps them
  // for answerConnect(), unless `everyConnect` answers them all.
  std::deque<std::optional<std::string>> connectOutcomes;
  std::optional<std::optional<std::string>> everyConnect;
  std::vector<MqttLink::Done> heldConnects;
  int connects = 0;
  int disconnects = 0;
  std::vector<std::pair<std::string, int>> subscribes;
  struct Sent {
    MqttMessage message;
    int qos;
    MqttLink::Done done;
  };
  std::vector<Sent> sent;
  bool deliverAtOnce = true;
  MqttLink::Incoming incoming;
  std::atomic<bool> destroyed{false};

  void answerConnect(std::optional<std::string> error) {
    ASSERT_FALSE(heldConnects.empty());
    MqttLink::Done done = std::move(heldConnects.front());
    heldConnects.erase(heldConnects.begin());
    live = !error;
    done(std::move(error));
  }
};

class FakeLink final : public MqttLink {
 public:
  explicit FakeLink(std::shared_ptr<FakeBroker> broker) : broker_(std::move(broker)) {}
  ~FakeLink() override { broker_->destroyed = true; }

  std::string_view libraryName() const override { return "fake"; }
  void setIncoming(Incoming incoming) override { broker_->incoming = std::move(incoming); }
  bool isLive() const override { return broker_->live; }

  void connect(Done done) override {
    ++broker_->connects;
    std::optional<std::optional<std::string>> outcome = broker_->everyConnect;
    if (!broker_->connectOutcomes.empty()) {
      outcome = broker_->connectOutcomes.front();
      broker_->connectOutcomes.pop_front();
    }
    if (!outcome) {
      broker_->heldConnects.push_back(std::move(done));
      return;
    }
    broker_->live = !*outcome;
    done(*outcome);
  }

  std::optional<std::string> publish(const MqttMessage& message, int qos, Done done) override {
    if (!broker_->live) return "Disconnected";
    if (broker_->deliverAtOnce) done(std::nullopt);
    broker_->sent.push_back({message, qos, broker_->deliverAtOnce ? nullptr : std::move(done)});
    return std::nullopt;
  }

  void subscribe(const std::string& filter, int qos, Done done) override {
    broker_->subscribes.emplace_back(filter, qos);
    done(broker_->live ? std::nullopt : std::optional<std::string>("Disconnected"));
  }

  void disconnect(Done done) override {
    ++broker_->disconnects;
    broker_->live = false;
    done(std::nullopt);
  }

 private:
  std::shared_ptr<FakeBroker> broker_;
};

// The supervisor's sleeps: each is recorded and lasts until wake(), or
// until the supervisor is cancelled.
struct HeldSleeps {
  std::vector<BootClock::duration> asked;
  BootTimer* pending = nullptr;
  bool woken = false;

  void wake() {
    ASSERT_NE(pending, nullptr);
    woken = true;
    pending->cancel();
  }
};

asio::awaitable<bool> heldSleep(HeldSleeps* sleeps, BootClock::duration d) {
  sleeps->asked.push_back(d);
  BootTimer timer(co_await asio::this_coro::executor, BootClock::time_point::max());
  sleeps->pending = &timer;
  sleeps->woken = false;
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  sleeps->pending = nullptr;
  co_return sleeps->woken;
}

struct Outcome {
  bool done = false;
  std::exception_ptr error;
  std::string what() const {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
};

class PublisherLogic : public ::testing::Test {
 protected:
  void make(std::size_t window = 64) {
    MqttClientOptions options;
    options.window = window;
    options.outbox = outbox;
    options.retainedLatest = retainedLatest;
    options.log = [this](std::string_view line) { lines.emplace_back(splitPriority(line).text); };
    options.sleep = [this](BootClock::duration d) { return heldSleep(&sleeps, d); };
    publisher = std::make_unique<MqttClientPublisher>(io.get_executor(), std::make_unique<FakeLink>(broker),
                                                      "broker.test", 8883, options);
  }

  std::shared_ptr<Outcome> start(asio::awaitable<void> work) {
    auto outcome = std::make_shared<Outcome>();
    asio::co_spawn(io, std::move(work), [outcome](std::exception_ptr error) {
      outcome->done = true;
      outcome->error = error;
    });
    return outcome;
  }

  // Runs handlers until `done` holds; false if the loop ran dry first.
  bool runUntil(const std::function<bool()>& done) {
    io.restart();
    for (int step = 0; step < 100000 && !done(); ++step) {
      if (io.run_one() == 0) return done();
    }
    return done();
  }

  // Runs every handler that is ready, without waiting.
  void settle() {
    io.restart();
    io.poll();
  }

  // Lets the supervisor's current sleep end and runs it up to its next one.
  void wakeSupervisor() {
    const std::size_t asked = sleeps.asked.size();
    sleeps.wake();
    ASSERT_TRUE(runUntil([&] { return sleeps.asked.size() == asked + 1 && sleeps.pending != nullptr; }));
  }

  void connectOk() {
    broker->connectOutcomes.push_back(std::nullopt);
    const auto connected = start(publisher->connect());
    ASSERT_TRUE(runUntil([&] { return connected->done; }));
    ASSERT_FALSE(connected->error);
  }

  std::vector<std::string> linesStartingWith(std::string_view prefix) const {
    std::vector<std::string> found;
    for (const auto& line : lines) {
      if (line.starts_with(prefix)) found.push_back(line);
    }
    return found;
  }

  asio::io_context io;
  std::shared_ptr<FakeBroker> broker = std::make_shared<FakeBroker>();
  std::vector<std::string> lines;
  HeldSleeps sleeps;
  std::unique_ptr<MqttClientPublisher> publisher;
  std::shared_ptr<Outbox> outbox = std::make_shared<Outbox>();
  std::shared_ptr<RetainedLatest> retainedLatest = std::make_shared<RetainedLatest>();
};

TEST(MqttBackoff, DoublesUpToThirtySecondsAndStartsOverWhenHealthy) {
  MqttBackoff backoff;
  std::vector<int> shown;
  for (int failure = 0; failure < 8; ++failure) {
    shown.push_back(backoff.seconds());
    backoff.failed();
  }
  EXPECT_THAT(shown, ElementsAre(1, 2, 4, 8, 16, 30, 30, 30));
  backoff.reset();
  EXPECT_EQ(backoff.seconds(), 1);
}

TEST(MqttTopicName, RefusesWhatWouldMakeTheBrokerDropTheConnection) {
  struct Case {
    std::string topic;
    std::optional<std::string> problem;
  };
  const std::vector<Case> cases = {
      {"pyx/zelt/race-1/flag", std::nullopt},
      {"pyx/zelt/course-Ü/entry/7", std::nullopt},
      {"/leading/and/trailing/", std::nullopt},
      {"$SYS-like/topic", std::nullopt},
      {"", "topic is empty"},
      {std::string(65536, 'a'), "topic is longer than 65535 bytes"},
      {"pyx/+/flag", "topic contains a wildcard"},
      {"pyx/zelt/#", "topic contains a wildcard"},
      {"pyx/\xC3", "topic is not valid UTF-8"},             // cut short
      {"pyx/\xC0\xAF", "topic is not valid UTF-8"},         // overlong "/"
      {"pyx/\xED\xBF\xBF", "topic is not valid UTF-8"},     // surrogate
      {"pyx/\xF4\x90\x80\x80", "topic is not valid UTF-8"}, // beyond U+10FFFF
      {"pyx/\xFF", "topic is not valid UTF-8"},
      {std::string("pyx/\0/x", 7), "topic contains a control character"},
      {"pyx/\x01", "topic contains a control character"},
      {"pyx/\x7F", "topic contains a control character"},
      {"pyx/\xC2\x85", "topic contains a control character"},  // U+0085
      {"pyx/\xEF\xB7\x90", "topic contains a noncharacter"},  // U+FDD0
      {"pyx/\xEF\xBF\xBF", "topic contains a noncharacter"},  // U+FFFF
  };
  for (const Case& c : cases) {
    EXPECT_EQ(topicNameProblem(c.topic), c.problem) << loggableTopic(c.topic);
  }
  EXPECT_EQ(topicNameProblem(std::string(65535, 'a')), std::nullopt);
}

TEST(MqttTopicName, LoggableTopicIsOneSafeLine) {
  EXPECT_EQ(loggableTopic("pyx/zelt/flag"), "pyx/zelt/flag");
  EXPECT_EQ(loggableTopic("a\nb\x01"), "a\\x0Ab\\x01");
  EXPECT_EQ(loggableTopic("a/\xFF"), "a/\xEF\xBF\xBD");
  EXPECT_EQ(loggableTopic("a/\xC2\x85"), "a/\\u0085");
  const std::string cut = loggableTopic(std::string(5000, 'x'));
  EXPECT_EQ(cut, std::string(200, 'x') + "…");
}

TEST_F(PublisherLogic, ConcurrentConnectsShareOneAttempt) {
  make();
  EXPECT_EQ(publisher->connectionState(), "idle");
  const auto first = start(publisher->connect());
  const auto second = start(publisher->connect());
  ASSERT_TRUE(runUntil([&] { return broker->heldConnects.size() == 1; }));
  settle();
  EXPECT_EQ(broker->connects, 1);
  EXPECT_EQ(publisher->connectionState(), "connecting to broker.test:8883 TLS");
  EXPECT_FALSE(first->done);
  EXPECT_FALSE(second->done);

  broker->answerConnect(std::nullopt);
  ASSERT_TRUE(runUntil([&] { return first->done && second->done; }));
  EXPECT_FALSE(first->error);
  EXPECT_FALSE(second->error);
  EXPECT_EQ(publisher->connectionState(), "connected");
  EXPECT_TRUE(publisher->isLive());
  EXPECT_THAT(lines, ElementsAre("PYXMQTT(fake) connect → broker.test:8883", "PYXMQTT(fake) CONNACK accepted"));

  // Connecting again over a live connection would drop it.
  const auto again = start(publisher->connect());
  ASSERT_TRUE(runUntil([&] { return again->done; }));
  EXPECT_FALSE(again->error);
  EXPECT_EQ(broker->connects, 1);
}

TEST_F(PublisherLogic, FailedConnectReachesEveryCallerAndTheSupervisorStillRetries) {
  make();
  broker->connectOutcomes.push_back("TCP/TLS connect failure");
  const auto first = start(publisher->connect());
  const auto second = start(publisher->connect());
  ASSERT_TRUE(runUntil([&] { return first->done && second->done; }));
  EXPECT_EQ(broker->connects, 1);
  EXPECT_EQ(first->what(), "TCP/TLS connect failure");
  EXPECT_EQ(second->what(), "TCP/TLS connect failure");
  EXPECT_EQ(publisher->connectionState(), "connect failed: TCP/TLS connect failure");
  EXPECT_THAT(lines, ElementsAre("PYXMQTT(fake) connect → broker.test:8883",
                                 "PYXMQTT(fake) connect failed: TCP/TLS connect failure"));

  // A publish now waits in the outbox and returns at once.
  const auto published = start(publisher->publish(MqttMessage{"pyx/ctrl/status", "{}", true, 1}));
  ASSERT_TRUE(runUntil([&] { return published->done; }));
  EXPECT_FALSE(published->error);
  EXPECT_TRUE(broker->sent.empty());
  EXPECT_EQ(publisher->deliveryCounts().outboxMessages, 1);

  // Nobody calls connect() again, yet the supervisor gets the broker back.
  ASSERT_TRUE(runUntil([&] { return sleeps.pending != nullptr; }));
  sleeps.wake();
  ASSERT_TRUE(runUntil([&] { return broker->heldConnects.size() == 1; }));
  EXPECT_EQ(publisher->connectionState(), "reconnecting…");
  EXPECT_EQ(lines.back(),
            "PYXMQTT(fake) connection down — reconnecting until it is back (messages wait in the outbox)");
  broker->answerConnect(std::nullopt);
  ASSERT_TRUE(runUntil([&] { return publisher->connectionState() == "reconnected" && sleeps.pending; }));
  EXPECT_THAT(lines.back(), MatchesRegex("PYXMQTT\\(fake\\) reconnected ✓ after [0-9.]+ s and 1 attempt; "
                                         "1 message waited in the outbox"));
  EXPECT_THAT(sleeps.asked, ElementsAre(3s, 3s));
  EXPECT_TRUE(publisher->isLive());
  EXPECT_EQ(publisher->reconnections(), 0);  // the first connection made, none regained
  ASSERT_EQ(broker->sent.size(), 1u);  // once: the retained state is the same message
  EXPECT_EQ(broker->sent[0].message, (MqttMessage{"pyx/ctrl/status", "{}", true, 1}));
  EXPECT_EQ(publisher->deliveryCounts().outboxMessages, 0);
}

TEST_F(PublisherLogic, SupervisorBacksOffExactlyAndRenewsEverySubscription) {
  make();
  connectOk();
  publisher->subscribe("pyx/ctrl/cmd", 1);
  publisher->subscribe("pyx/ctrl/cmd", 1);  // recorded twice, renewed twice
  settle();
  broker->subscribes.clear();
  ASSERT_TRUE(runUntil([&] { return sleeps.pending != nullptr; }));
  EXPECT_EQ(publisher->reconnections(), 0);

  // The connection drops and the broker stays away for seven attempts.
  broker->live = false;
  broker->everyConnect = std::optional<std::string>("TCP/TLS connect failure");
  while (sleeps.asked.size() < 14 && !HasFatalFailure()) wakeSupervisor();
  EXPECT_EQ(broker->connects, 1 + 7);
  EXPECT_EQ(publisher->connectionState(), "reconnect failed: TCP/TLS connect failure");
  EXPECT_THAT(sleeps.asked, ElementsAreArray<BootClock::duration>(
                                {3s, 1s, 3s, 2s, 3s, 4s, 3s, 8s, 3s, 16s, 3s, 30s, 3s, 30s}));
  // One line for the outage, one for its reason, however long it lasts.
  EXPECT_EQ(linesStartingWith("PYXMQTT(fake) connection down").size(), 1u);
  EXPECT_EQ(linesStartingWith("PYXMQTT(fake) reconnect failed: TCP/TLS connect failure").size(), 1u);

  // The broker is back: after the back-off and the next look the attempt
  // succeeds and both subscriptions are made again.
  broker->everyConnect = std::optional<std::string>();
  wakeSupervisor();
  wakeSupervisor();
  EXPECT_EQ(publisher->connectionState(), "reconnected");
  EXPECT_THAT(lines.back(), MatchesRegex("PYXMQTT\\(fake\\) reconnected ✓ after [0-9.]+ s and 8 attempts; "
                                         "0 messages waited in the outbox"));
  EXPECT_EQ(publisher->reconnections(), 1);  // seven failed attempts, one connection regained
  EXPECT_THAT(broker->subscribes, ElementsAre(std::pair<std::string, int>("pyx/ctrl/cmd", 1),
                                              std::pair<std::string, int>("pyx/ctrl/cmd", 1)));

  // Healthy again, so the next loss starts over at one second.
  broker->live = false;
  broker->everyConnect = std::optional<std::string>("TCP/TLS connect failure");
  wakeSupervisor();
  EXPECT_EQ(linesStartingWith("PYXMQTT(fake) connection down").size(), 2u);
  EXPECT_EQ(sleeps.asked.back(), 1s);

  // disconnect() ends the supervisor: the loop runs dry.
  const auto disconnected = start(publisher->disconnect());
  ASSERT_TRUE(runUntil([&] { return disconnected->done; }));
  const int attempts = broker->connects;
  io.restart();
  io.run();
  EXPECT_EQ(broker->connects, attempts);
  EXPECT_EQ(sleeps.pending, nullptr);
  EXPECT_EQ(publisher->connectionState(), "disconnected");
}

TEST_F(PublisherLogic, SupervisorNoticesARecoveredConnection) {
  make();
  broker->connectOutcomes.push_back("connection refused: not authorized");
  const auto failed = start(publisher->connect());
  ASSERT_TRUE(runUntil([&] { return failed->done; }));
  EXPECT_EQ(publisher->connectionState(), "connect failed: connection refused: not authorized");
  ASSERT_TRUE(runUntil([&] { return sleeps.pending != nullptr; }));
  broker->live = true;  // up again by other means before the supervisor looks
  wakeSupervisor();
  EXPECT_EQ(publisher->connectionState(), "connected");
  EXPECT_EQ(broker->connects, 1);
  const auto disconnected = start(publisher->disconnect());
  ASSERT_TRUE(runUntil([&] { return disconnected->done; }));
}

TEST_F(PublisherLogic, PublishMapsQosAndRefusesBadTopicsBeforeTheLibrary) {
  make();
  connectOk();
  struct Case {
    int requested;
    int sent;
  };
  for (const Case c : {Case{2, 1}, Case{1, 1}, Case{0, 0}, Case{-1, 0}}) {
    const auto published = start(publisher->publish(MqttMessage{"pyx/q", "x", false, c.requested}));
    ASSERT_TRUE(runUntil([&] { return published->done; }));
    ASSERT_FALSE(broker->sent.empty());
    EXPECT_EQ(broker->sent.back().qos, c.sent) << "requested " << c.requested;
  }
  const auto subscribedBefore = broker->subscribes.size();
  for (int requested : {2, 1, 0, -1}) publisher->subscribe("pyx/s", requested);
  settle();
  ASSERT_EQ(broker->subscribes.size(), subscribedBefore + 4);
  EXPECT_THAT(std::vector(broker->subscribes.end() - 4, broker->subscribes.end()),
              ElementsAre(std::pair<std::string, int>("pyx/s", 1), std::pair<std::string, int>("pyx/s", 1),
                          std::pair<std::string, int>("pyx/s", 0), std::pair<std::string, int>("pyx/s", 0)));

  const std::size_t sentBefore = broker->sent.size();
  const auto refused = start(publisher->publish(MqttMessage{"pyx/+/flag", "{}", true, 1}));
  ASSERT_TRUE(runUntil([&] { return refused->done; }));
  EXPECT_FALSE(refused->error);
  EXPECT_EQ(broker->sent.size(), sentBefore);
  EXPECT_EQ(publisher->connectionState(), "publish failed: topic contains a wildcard");
  EXPECT_EQ(lines.back(), "PYXMQTT(fake) publish pyx/+/flag failed: topic contains a wildcard");
  EXPECT_TRUE(publisher->isLive());
}

TEST_F(PublisherLogic, WindowHoldsPublishesUntilTheLibraryIsDoneWithThem) {
  make(2);
  connectOk();
  broker->deliverAtOnce = false;
  std::vector<std::shared_ptr<Outcome>> publishes;
  for (int i = 0; i < 4; ++i) {
    publishes.push_back(start(publisher->publish(MqttMessage{"pyx/w/" + std::to_string(i), "x", false, 1})));
  }
  settle();
  ASSERT_EQ(broker->sent.size(), 2u);
  EXPECT_TRUE(publishes[0]->done && publishes[1]->done);
  EXPECT_FALSE(publishes[2]->done || publishes[3]->done);

  // The broker never acknowledges the first: a failure, and its slot goes
  // to the longest waiter.
  broker->sent[0].done("Operation discarded before completion");
  settle();
  EXPECT_TRUE(publishes[2]->done);
  EXPECT_FALSE(publishes[3]->done);
  EXPECT_EQ(lines.back(), "PYXMQTT(fake) publish pyx/w/0 failed: Operation discarded before completion");
  EXPECT_EQ(publisher->connectionState(), "publish failed: Operation discarded before completion");

  broker->sent[1].done(std::nullopt);
  settle();
  EXPECT_TRUE(publishes[3]->done);
  std::vector<std::string> sentTopics;
  for (const auto& sent : broker->sent) sentTopics.push_back(sent.message.topic);
  EXPECT_THAT(sentTopics, ElementsAre("pyx/w/0", "pyx/w/1", "pyx/w/2", "pyx/w/3"));

  // The connection drops and the library never answers for the two still
  // held: the supervisor takes them back, which frees the window, and
  // sends them again on the new connection.
  broker->live = false;
  broker->everyConnect = std::optional<std::string>();
  ASSERT_TRUE(runUntil([&] { return sleeps.pending != nullptr; }));
  wakeSupervisor();
  EXPECT_EQ(publisher->connectionState(), "reconnected");
  EXPECT_THAT(linesStartingWith("PYXMQTT(fake) publish pyx/w/"),
              ElementsAre("PYXMQTT(fake) publish pyx/w/0 failed: Operation discarded before completion"));
  ASSERT_EQ(broker->sent.size(), 6u);
  EXPECT_EQ(broker->sent[4].message.topic, "pyx/w/2");
  EXPECT_EQ(broker->sent[5].message.topic, "pyx/w/3");
  broker->deliverAtOnce = true;
  broker->sent[4].done(std::nullopt);
  broker->sent[5].done(std::nullopt);
  std::vector<std::shared_ptr<Outcome>> later;
  for (int i = 0; i < 2; ++i) later.push_back(start(publisher->publish(MqttMessage{"pyx/w/later", "x", false, 1})));
  settle();
  EXPECT_TRUE(later[0]->done && later[1]->done);
  // A late answer for a message already taken back changes nothing.
  const std::size_t linesBefore = lines.size();
  broker->sent[2].done("too late");
  settle();
  EXPECT_EQ(lines.size(), linesBefore);
  EXPECT_EQ(publisher->deliveryCounts().outboxMessages, 0);
}

IncomingMessage live(std::string topic, std::string payload) {
  const std::size_t size = payload.size();
  return IncomingMessage{.topic = std::move(topic), .payload = std::move(payload), .payloadBytes = size};
}

TEST_F(PublisherLogic, IncomingMessagesReachTheCurrentHandler) {
  make();
  connectOk();
  std::vector<std::string> seen;
  broker->incoming(live("pyx/ctrl/cmd", "dropped: no handler yet"));
  settle();
  publisher->onMessage([&](const std::string& topic, const std::string& payload) { seen.push_back(topic + " " + payload); });
  broker->incoming(live("pyx/ctrl/cmd", std::string("{\"cmd\":\"x\"}\0\xFF", 14)));
  settle();
  publisher->onMessage([&](const std::string& topic, const std::string&) { seen.push_back("second " + topic); });
  broker->incoming(live("pyx/other", "y"));
  settle();
  EXPECT_THAT(seen, ElementsAre(std::string("pyx/ctrl/cmd {\"cmd\":\"x\"}\0\xFF", 27), "second pyx/other"));
}

// A retained command comes back at every resubscription; acting on it would
// restart the bridge at each reconnection. Copies marked retained never reach
// the handler, and each distinct one is logged once however often it comes.
// A message too large to be a command arrives without its payload and is
// refused with a line of its own.
TEST_F(PublisherLogic, RetainedAndOversizedIncomingMessagesNeverReachTheHandler) {
  make();
  connectOk();
  std::vector<std::string> seen;
  publisher->onMessage([&](const std::string&, const std::string& payload) { seen.push_back(payload); });
  const auto retained = [](std::string payload) {
    IncomingMessage message = live("pyx/ctrl/cmd", std::move(payload));
    message.retained = true;
    return message;
  };
  const std::size_t linesBefore = lines.size();
  for (int resubscription = 0; resubscription < 5; ++resubscription) {
    broker->incoming(retained("{\"cmd\":\"restart\"}"));
    settle();
  }
  broker->incoming(retained("{\"cmd\":\"reconnect\"}"));
  broker->incoming(retained("{\"cmd\":\"restart\"}"));
  broker->incoming(IncomingMessage{.topic = "pyx/ctrl/cmd", .payloadBytes = kMaxIncomingBytes + 1, .tooLarge = true});
  broker->incoming(live("pyx/ctrl/cmd", "{\"cmd\":\"restart\"}"));
  settle();
  EXPECT_THAT(seen, ElementsAre("{\"cmd\":\"restart\"}"));
  const std::vector<std::string> logged(lines.begin() + static_cast<std::ptrdiff_t>(linesBefore), lines.end());
  ASSERT_EQ(logged.size(), 3u) << testing::PrintToString(logged);
  EXPECT_NE(logged[0].find("retained message on pyx/ctrl/cmd ignored"), std::string::npos) << logged[0];
  EXPECT_NE(logged[1].find("retained message on pyx/ctrl/cmd ignored"), std::string::npos) << logged[1];
  EXPECT_NE(logged[2].find("refused unread: " + std::to_string(kMaxIncomingBytes + 1) + " bytes"),
            std::string::npos)
      << logged[2];
}

TEST_F(PublisherLogic, DisconnectIsFinal) {
  make();
  connectOk();
  const auto disconnected = start(publisher->disconnect());
  const auto again = start(publisher->disconnect());
  ASSERT_TRUE(runUntil([&] { return disconnected->done && again->done; }));
  EXPECT_EQ(broker->disconnects, 1);
  EXPECT_TRUE(broker->destroyed);
  EXPECT_FALSE(publisher->isLive());
  EXPECT_EQ(publisher->connectionState(), "disconnected");

  const auto connected = start(publisher->connect());
  ASSERT_TRUE(runUntil([&] { return connected->done; }));
  EXPECT_FALSE(connected->error);
  EXPECT_EQ(broker->connects, 1);
  EXPECT_EQ(publisher->connectionState(), "disconnected");

  // Kept for the next publisher sharing the outbox.
  const auto published = start(publisher->publish(MqttMessage{"pyx/after", "x", false, 1}));
  ASSERT_TRUE(runUntil([&] { return published->done; }));
  EXPECT_EQ(publisher->connectionState(), "disconnected");
  EXPECT_EQ(outbox->size(), 1u);
}

TEST_F(PublisherLogic, FailedSubscriptionIsLoggedAndRenewedOnTheNextConnection) {
  make();
  publisher->subscribe("pyx/ctrl/cmd", 1);
  settle();
  EXPECT_EQ(lines.back(), "PYXMQTT(fake) subscribe pyx/ctrl/cmd failed: Disconnected");
  connectOk();
  settle();
  EXPECT_THAT(broker->subscribes, ElementsAre(std::pair<std::string, int>("pyx/ctrl/cmd", 1),
                                              std::pair<std::string, int>("pyx/ctrl/cmd", 1)));
  EXPECT_EQ(lines.back(), "PYXMQTT(fake) CONNACK accepted");
}

std::vector<std::string> topicsOf(const std::vector<FakeBroker::Sent>& sent, std::size_t from = 0) {
  std::vector<std::string> topics;
  for (std::size_t i = from; i < sent.size(); ++i) topics.push_back(sent[i].message.topic);
  return topics;
}

TEST_F(PublisherLogic, OutageThenReconnectSendsEverythingUnconfirmedInOrder) {
  make();
  connectOk();
  ASSERT_TRUE(runUntil([&] { return sleeps.pending != nullptr; }));
  broker->deliverAtOnce = false;
  // Held by the library when the connection dies: a QoS 1 message never
  // acknowledged and a QoS 0 one written after the last acknowledgement.
  const auto first = start(publisher->publish(MqttMessage{"pyx/o/1", "a", false, 1}));
  ASSERT_TRUE(runUntil([&] { return first->done; }));
  MqttMessage second{"pyx/o/2", "b", false, 0};
  ASSERT_TRUE(publisher->tryPublish(second));
  broker->sent[1].done(std::nullopt);  // written
  settle();
  const std::int64_t handedOverBefore = publisher->deliveryCounts().handedOver;
  broker->live = false;
  // Handed over while the broker is away: returns at once, sends nothing.
  for (int i = 3; i <= 5; ++i) {
    const auto later = start(publisher->publish(MqttMessage{"pyx/o/" + std::to_string(i), "c", false, i % 2}));
    ASSERT_TRUE(runUntil([&] { return later->done; }));
  }
  MqttMessage sixth{"pyx/o/6", "d", false, 0};
  EXPECT_TRUE(publisher->tryPublish(sixth));
  EXPECT_EQ(broker->sent.size(), 2u);
  EXPECT_EQ(publisher->deliveryCounts().outboxMessages, 6);
  // Nothing counts as delivered meanwhile: the page's published count and
  // rate are made of handedOver.
  EXPECT_EQ(publisher->deliveryCounts().handedOver, handedOverBefore);

  broker->deliverAtOnce = true;
  broker->everyConnect = std::optional<std::string>();
  wakeSupervisor();
  EXPECT_EQ(publisher->connectionState(), "reconnected");
  EXPECT_THAT(topicsOf(broker->sent, 2), ElementsAre("pyx/o/1", "pyx/o/2", "pyx/o/3", "pyx/o/4", "pyx/o/5", "pyx/o/6"));
  const DeliveryCounts counts = publisher->deliveryCounts();
  EXPECT_EQ(counts.unconfirmed, 1);  // pyx/o/2
  EXPECT_EQ(counts.failed, 0);
  EXPECT_EQ(counts.outboxMessages, 1);  // pyx/o/6: QoS 0 written after the last acknowledgement
  // The next acknowledgement confirms them.
  const auto confirming = start(publisher->publish(MqttMessage{"pyx/o/7", "e", false, 1}));
  ASSERT_TRUE(runUntil([&] { return confirming->done; }));
  settle();
  EXPECT_EQ(publisher->deliveryCounts().outboxMessages, 0);
  EXPECT_EQ(publisher->deliveryCounts().confirmed, 7);
}

TEST_F(PublisherLogic, OnlyQos0MessagesWrittenAfterTheLastAcknowledgementAreSentAgain) {
  make();
  connectOk();
  ASSERT_TRUE(runUntil([&] { return sleeps.pending != nullptr; }));
  // QoS 0 a and b before the acknowledged QoS 1 c: confirmed. d after it:
  // its fate dies with the connection.
  for (const auto& [topic, qos] : std::vector<std::pair<std::string, int>>{{"a", 0}, {"b", 0}, {"c", 1}, {"d", 0}}) {
    MqttMessage message{"pyx/q0/" + topic, "x", false, qos};
    ASSERT_TRUE(publisher->tryPublish(message));
  }
  settle();
  broker->live = false;
  broker->everyConnect = std::optional<std::string>();
  wakeSupervisor();
  EXPECT_THAT(topicsOf(broker->sent, 4), ElementsAre("pyx/q0/d"));
  EXPECT_EQ(publisher->deliveryCounts().unconfirmed, 1);
}

TEST_F(PublisherLogic, RetainedTopicsKeepTheirLatestAndAreCurrentAfterEveryConnection) {
  make();
  // The broker is down at the start: a retained topic keeps its latest.
  broker->connectOutcomes.push_back("TCP/TLS connect failure");
  const auto failed = start(publisher->connect());
  ASSERT_TRUE(runUntil([&] { return failed->done; }));
  for (const MqttMessage& message : {MqttMessage{"pyx/r/x", "1", true, 1}, MqttMessage{"pyx/live", "a", false, 0},
                                     MqttMessage{"pyx/r/y", "1", true, 0}, MqttMessage{"pyx/r/x", "2", true, 1}}) {
    MqttMessage copy = message;
    ASSERT_TRUE(publisher->tryPublish(copy));
  }
  EXPECT_EQ(publisher->deliveryCounts().outboxMessages, 3);
  ASSERT_TRUE(runUntil([&] { return sleeps.pending != nullptr; }));
  broker->everyConnect = std::optional<std::string>();
  wakeSupervisor();
  std::vector<std::string> sent;
  for (const auto& s : broker->sent) sent.push_back(s.message.topic + "=" + s.message.payload);
  EXPECT_THAT(sent, ElementsAre("pyx/live=a", "pyx/r/y=1", "pyx/r/x=2"));

  // A broker that lost its retained store must get it again: each topic's
  // latest goes out once after the next connection, the live message not.
  broker->live = false;
  wakeSupervisor();
  sent.clear();
  for (std::size_t i = 3; i < broker->sent.size(); ++i) {
    sent.push_back(broker->sent[i].message.topic + "=" + broker->sent[i].message.payload);
  }
  EXPECT_THAT(sent, ElementsAre("pyx/r/y=1", "pyx/r/x=2"));
}

TEST_F(PublisherLogic, FullOutboxDropsTheOldestNonRetainedAndLogsOncePerEpisode) {
  const std::size_t each = Outbox::sizeOf(MqttMessage{"pyx/f/0", "x"});
  outbox = std::make_shared<Outbox>(each * 4);
  make();
  for (int i = 0; i < 8; ++i) {
    MqttMessage message{"pyx/f/" + std::to_string(i), "x", i == 0, 1};
    ASSERT_TRUE(publisher->tryPublish(message));
  }
  EXPECT_EQ(publisher->deliveryCounts().overflowDropped, 4);
  EXPECT_EQ(publisher->deliveryCounts().outboxMessages, 4);
  EXPECT_TRUE(publisher->outboxFull());
  EXPECT_THAT(linesStartingWith("PYXMQTT(fake) outbox"),
              ElementsAre("PYXMQTT(fake) outbox full (" + std::to_string(each * 4) +
                          " bytes) — dropping the oldest messages until there is room again"));
  connectOk();
  settle();
  EXPECT_THAT(topicsOf(broker->sent), ElementsAre("pyx/f/0", "pyx/f/5", "pyx/f/6", "pyx/f/7"));
  EXPECT_FALSE(publisher->outboxFull());
  EXPECT_THAT(linesStartingWith("PYXMQTT(fake) outbox"),
              ElementsAre("PYXMQTT(fake) outbox full (" + std::to_string(each * 4) +
                              " bytes) — dropping the oldest messages until there is room again",
                          "PYXMQTT(fake) outbox has room again; 4 messages were dropped"));
}

// The numbers a committing feed waits for: every message handed over has
// one; the confirmed number passes a message only once it is confirmed or
// given up, and never passes one still waiting for the window or in the
// library's hands.
TEST_F(PublisherLogic, TheConfirmedNumberPassesOnlyWhatTheBrokerConfirmedOrWasGivenUp) {
  make(1);
  connectOk();
  broker->deliverAtOnce = false;
  const auto numbers = [&] { return std::pair(publisher->handedOverThrough(), publisher->confirmedThrough()); };
  using Numbers = std::pair<std::uint64_t, std::uint64_t>;
  EXPECT_EQ(numbers(), Numbers(0, 0));

  const auto a = start(publisher->publish(MqttMessage{"pyx/n/a", "x", false, 1}));
  const auto b = start(publisher->publish(MqttMessage{"pyx/n/b", "x", false, 1}));
  settle();
  ASSERT_TRUE(a->done && b->done == false);  // b waits for the window
  EXPECT_EQ(numbers(), Numbers(2, 0));
  broker->sent[0].done(std::nullopt);
  io.restart();
  io.run_one();  // a's acknowledgement, before b has its slot
  EXPECT_EQ(numbers(), Numbers(2, 1));
  settle();
  ASSERT_TRUE(b->done);
  EXPECT_EQ(numbers(), Numbers(2, 1));  // b is with the library

  // Given up on a live connection: done with, like a confirmation.
  broker->sent[1].done("Operation discarded before completion");
  settle();
  EXPECT_EQ(numbers(), Numbers(2, 2));
  // A bad topic is refused before it gets a number.
  MqttMessage bad{"pyx/n/#", "x", false, 1};
  ASSERT_TRUE(publisher->tryPublish(bad));
  EXPECT_EQ(numbers(), Numbers(2, 2));

  // Waiting in the outbox while the broker is away.
  broker->live = false;
  MqttMessage waiting{"pyx/n/c", "x", false, 1};
  ASSERT_TRUE(publisher->tryPublish(waiting));
  EXPECT_EQ(numbers(), Numbers(3, 2));
  EXPECT_FALSE(publisher->backlogged());
}

TEST_F(PublisherLogic, TheNextPublisherDeliversWhatTheLastOneCouldNot) {
  make();
  connectOk();
  ASSERT_TRUE(runUntil([&] { return sleeps.pending != nullptr; }));
  broker->deliverAtOnce = false;
  MqttMessage inFlight{"pyx/s/1", "a", false, 1};
  ASSERT_TRUE(publisher->tryPublish(inFlight));
  broker->live = false;
  MqttMessage waiting{"pyx/s/2", "b", true, 1};
  ASSERT_TRUE(publisher->tryPublish(waiting));
  const auto disconnected = start(publisher->disconnect());
  ASSERT_TRUE(runUntil([&] { return disconnected->done; }));
  EXPECT_EQ(publisher->deliveryCounts().failed, 0);
  publisher.reset();
  EXPECT_EQ(outbox->size(), 2u);

  // A restart: a new publisher over a new client shares the outbox.
  broker = std::make_shared<FakeBroker>();
  make();
  connectOk();
  settle();
  EXPECT_THAT(topicsOf(broker->sent), ElementsAre("pyx/s/1", "pyx/s/2"));
  EXPECT_EQ(outbox->size(), 0u);
}

}  // namespace
}  // namespace pyx
