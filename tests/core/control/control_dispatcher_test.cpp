// Control dispatcher acknowledgements and the status message, byte for byte.
#include "core/control/control_dispatcher.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/bridge/bridge_engine.h"
#include "core/control/bridge_status.h"
#include "core/publish/console_publisher.h"

namespace pyx {
namespace {

// Runs one coroutine to its end on a fresh loop.
template <class F>
void runOnLoop(F body) {
  // A fresh io_context per call keeps each case's coroutine apart from the others. run() returns
  // only after the spawned coroutine has finished, so every side effect is visible to the caller
  // when runOnLoop returns.
  asio::io_context io;
  asio::co_spawn(io, std::move(body), asio::detached);
  io.run();
}

// Fake control actions that log each call as one text line in `calls`, and a dispatcher whose
// publish callback appends to `published`. Both lambdas capture `this`, so the Recorder must
// outlive the dispatcher and any handle() running on it.
struct Recorder {
  std::vector<std::string> calls;
  std::vector<MqttMessage> published;

  ControlActions actions() {
    auto note = [this](std::string call) { calls.push_back(std::move(call)); };
    ControlActions a;
    // The source takes nothing below 0.05 s; the acknowledgement names
    // what it took.
    a.setPollInterval = [note](double s) -> asio::awaitable<double> {
      note("setPollInterval " + shortestDecimal(s));
      // For example, a request of 0.01 would come back as 0.05. No case below reaches the floor,
      // because a request of 0 is refused before any action runs.
      co_return s < 0.05 ? 0.05 : s;
    };
    a.setPrimary = [note](FeedKind k) -> asio::awaitable<std::string> {
      note("setPrimary " + std::string(rawValue(k)));
      // With this empty return, the set_primary case is acknowledged ok with the detail
      // primary=ftp.
      co_return std::string();
    };
    a.reconnect = [note]() -> asio::awaitable<void> {
      note("reconnect");
      co_return;
    };
    a.restart = [note]() -> asio::awaitable<void> {
      note("restart");
      co_return;
    };
    a.setSession = [note](std::string n) -> asio::awaitable<std::string> {
      note("setSession " + n);
      co_return std::string();
    };
    a.setLogLevel = [note](std::string l) -> asio::awaitable<std::string> {
      note("setLogLevel " + l);
      co_return std::string();
    };
    a.resendSnapshot = [note]() -> asio::awaitable<void> {
      note("resendSnapshot");
      co_return;
    };
    a.joinWifi = [note](std::string ssid, std::string password) -> asio::awaitable<void> {
      note("joinWifi " + ssid + " " + password);
      co_return;
    };
    a.setConfig = [note](std::map<std::string, std::string> m) -> asio::awaitable<std::string> {
      std::string s = "setConfig";
      // std::map iterates in key order, so feed_mode is logged before session whatever order the
      // JSON used, as the set_config case expects.
      for (const auto& [k, v] : m) s += " " + k + "=" + v;
      note(s);
      co_return std::string();
    };
    return a;
  }

  ControlDispatcher dispatcher() {
    return ControlDispatcher(actions(), [this](MqttMessage m) -> asio::awaitable<void> {
      published.push_back(std::move(m));
      co_return;
    });
  }
};

// Each case gets its own Recorder, so `calls` and `published` start empty every time.
TEST(ControlDispatcher, AcknowledgesEveryCommand) {
  struct Case {
    std::string document;
    std::string call;  // empty: no action called
    std::string ack;
  };
  const std::vector<Case> cases = {
      {R"({"cmd":"set_poll_interval","id":"42","args":{"seconds":2}})", "setPollInterval 2.0",
       R"({"cmd":"set_poll_interval","detail":"pollInterval=2.0s","id":"42","ok":true})"},
      {R"({"cmd":"set_poll_interval","args":{"seconds":0.25}})", "setPollInterval 0.25",
       R"({"cmd":"set_poll_interval","detail":"pollInterval=0.25s","ok":true})"},
      {R"({"cmd":"set_primary","id":"p","args":{"source":"ftp"}})", "setPrimary ftp",
       R"({"cmd":"set_primary","detail":"primary=ftp","id":"p","ok":true})"},
      {R"({"cmd":"set_session","args":{"name":"Race 1/2"}})", "setSession Race 1/2",
       R"({"cmd":"set_session","detail":"session=Race 1\/2","ok":true})"},
      {R"({"cmd":"set_config","args":{"session":"Q","feed_mode":"sftp_internet"}})",
       "setConfig feed_mode=sftp_internet session=Q",
       "{\"cmd\":\"set_config\",\"detail\":\"config set: feed_mode,session \u2014 restarting\",\"ok\":true}"},
      {R"({"cmd":"restart","id":"r1"})", "restart", R"({"cmd":"restart","detail":"restarting","id":"r1","ok":true})"},
      {R"({"cmd":"set_log_level","args":{"level":"debug"}})", "setLogLevel debug",
       R"({"cmd":"set_log_level","detail":"logLevel=debug","ok":true})"},
      {R"({"cmd":"reconnect"})", "reconnect", R"({"cmd":"reconnect","detail":"reconnecting","ok":true})"},
      {R"({"cmd":"resend_snapshot"})", "resendSnapshot",
       R"({"cmd":"resend_snapshot","detail":"snapshot requested","ok":true})"},
      {R"({"cmd":"join_wifi","args":{"ssid":"Pit Lane","password":"s3cret"}})", "joinWifi Pit Lane s3cret",
       R"({"cmd":"join_wifi","detail":"joining Wi-Fi 'Pit Lane'","ok":true})"},
      // Failures never carry the id and call nothing.
      {R"({"id":"a1"})", "", R"({"cmd":"invalid","detail":"missingCommand","ok":false})"},
      {R"({"cmd":"reboot","id":"x"})", "",
       R"x({"cmd":"invalid","detail":"badArgument(\"unknown command 'reboot'\")","ok":false})x"},
      {R"({"cmd":"set_poll_interval","id":"7","args":{"seconds":0}})", "",
       R"x({"cmd":"invalid","detail":"badArgument(\"seconds must be > 0\")","ok":false})x"},
      {"not json", "", R"({"cmd":"invalid","detail":"malformedJSON","ok":false})"},
  };
  for (const auto& c : cases) {
    Recorder r;
    const auto d = r.dispatcher();
    // Capturing by reference is fine here because io.run() completes before the iteration ends.
    runOnLoop([&]() -> asio::awaitable<void> { co_await d.handle(c.document); });
    ASSERT_EQ(r.published.size(), 1u) << c.document;
    const auto& ack = r.published.front();
    EXPECT_EQ(ack.topic, "pyx/ctrl/ack");
    EXPECT_FALSE(ack.retained);
    EXPECT_EQ(ack.qos, 1);
    EXPECT_EQ(ack.payload, c.ack) << c.document;
    // An empty expected call means the action log must stay empty, which proves every failure
    // stops before reaching an action.
    EXPECT_EQ(r.calls, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call})
        << c.document;
  }
}

// Unlike the parse failures above, a thrown action keeps the id and reports "action failed: "
// followed by the exception text.
TEST(ControlDispatcher, AThrowingActionIsNotAcknowledgedAsDone) {
  std::vector<MqttMessage> published;
  ControlActions actions;
  actions.restart = []() -> asio::awaitable<void> {
    throw std::runtime_error("no engine");
    // The co_return makes the lambda a coroutine, so the throw surfaces when the dispatcher awaits
    // the action rather than when it calls the lambda.
    co_return;
  };
  const ControlDispatcher d(actions, [&](MqttMessage m) -> asio::awaitable<void> {
    published.push_back(std::move(m));
    co_return;
  });
  runOnLoop([&]() -> asio::awaitable<void> { co_await d.handle(R"({"cmd":"restart","id":"9"})"); });
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].payload, R"({"cmd":"restart","detail":"action failed: no engine","id":"9","ok":false})");
}

TEST(ShortestDecimal, KeepsOneDigitAfterThePoint) {
  const std::vector<std::pair<double, std::string>> cases = {
      {2, "2.0"}, {0.25, "0.25"}, {0.1, "0.1"}, {1e21, "1.0e+21"}, {1.5e-7, "1.5e-07"}, {100, "100.0"}};
  for (const auto& [v, text] : cases) EXPECT_EQ(shortestDecimal(v), text);
}

TEST(BridgeStatus, Payload) {
  // Going by the expected payload, the fields are, in order: active source, primary health,
  // messages per second, total messages, uptime seconds, session, last record date and last error.
  // Both optionals start absent and are then left out of the JSON.
  BridgeStatus s{ActiveSource::backup, false, 12.0, 1234, 61, "Race 1", std::nullopt, std::nullopt};
  // Here 12.0 prints as 12, without the ".0" that shortestDecimal would add.
  EXPECT_EQ(s.payload(),
            R"({"activeSource":"backup","msgPerSec":12,"primaryHealthy":false,"session":"Race 1",)"
            R"("totalMessages":1234,"uptimeSeconds":61})");
  s.messagesPerSec = 0.333;
  s.lastRecordRawDate = "24.06.2023 16:30:05.120";
  s.lastError = "x/y";
  // 0.333 is written as 0.33, the slash in the error is escaped as "\/", and the optional keys now
  // appear in key order.
  EXPECT_EQ(s.payload(),
            R"({"activeSource":"backup","lastError":"x\/y","lastRecord":"24.06.2023 16:30:05.120",)"
            R"("msgPerSec":0.33,"primaryHealthy":false,"session":"Race 1","totalMessages":1234,)"
            R"("uptimeSeconds":61})");
  const auto m = s.message();
  EXPECT_EQ(m.topic, "pyx/ctrl/status");
  EXPECT_TRUE(m.retained);
  EXPECT_EQ(m.qos, 1);
}

TEST(StatusProducer, CountsThePeriodAndTruncatesUptime) {
  auto publisher = std::make_shared<ConsolePublisher>([](const std::string&) {});
  auto engine = std::make_shared<BridgeEngine>(TopicMapper("pyx/zelt", "Race"), publisher, 0, FailoverTimings{});
  StatusProducer producer("Race");
  // Without an engine there is nothing to report.
  EXPECT_EQ(producer.produce(nullptr, 1), std::nullopt);

  // 0.4 s of uptime truncates to 0, and no records have been delivered yet.
  const auto first = producer.produce(engine.get(), 0.4);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (BridgeStatus{ActiveSource::primary, true, 0, 0, 0, "Race", std::nullopt, std::nullopt}));

  runOnLoop([&]() -> asio::awaitable<void> {
    for (int lap = 1; lap <= 3; ++lap) {
      SourcedRecord r{FeedKind::kafka, Pass{.id = "p", .rawDate = "t", .bib = "7", .lap = lap}};
      co_await engine->deliver(std::move(r), 1.0);
    }
  });
  // messagesPerSec is 3, the count delivered since the last produce, not divided by the 2.59 s
  // that passed. Uptime 2 is 2.99 truncated.
  const auto second = producer.produce(engine.get(), 2.99);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->messagesPerSec, 3);
  EXPECT_EQ(second->totalMessages, 3);
  EXPECT_EQ(second->uptimeSeconds, 2);
  EXPECT_EQ(second->lastRecordRawDate, "t");
  // The count starts again after each produce, so a call with no deliveries in between reports 0.
  EXPECT_EQ(producer.produce(engine.get(), 3)->messagesPerSec, 0);
}

}  // namespace
}  // namespace pyx
