// The broker publisher against a real mosquitto on loopback (the shared
// peer): TLS with a throwaway CA, a password file, a second TLS listener on
// 127.0.0.2 whose address the certificate does not name, a TLS listener that
// requires a client certificate, and a plain listener. What arrives
// is checked with mosquitto's own command-line clients, so the library under
// test never vouches for itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "mqtt/mqtt_client_publisher.h"
#include "peers/mosquitto_peer.h"
#include "core/base/log_priority.h"

namespace pyx {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The user and password come from the broker fixture, so they match its password file. Several
// tests check that the password never appears in the publisher's log lines.
constexpr const char* kUser = test::MosquittoBroker::kUser;
constexpr const char* kPassword = test::MosquittoBroker::kPassword;
using Broker = test::MosquittoBroker;
using Subscriber = test::MqttSubscriber;
using Received = test::MqttReceived;

// Every publisher log line starts with this prefix once splitPriority has taken its priority off.
// countLines and the lines.back() comparisons build on it.
const std::string kTag = "PYXMQTT(mosquitto) ";

// The redirect keeps the command's output out of the test report. A nonzero exit status fails the
// test and prints the command. As with any gtest fatal assertion, it returns only from run, not
// from the caller.
void run(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// One QoS 1 message from the operator's side, with mosquitto_pub.
void operatorPublishes(const Broker& broker, const std::string& topic, const std::string& payload,
                       bool retain = false) {
  // The operator's message goes through the TLS listener with the fixture's CA, user and password
  // at QoS 1. -r is added only when retain is set, and the shell sees the topic and payload in
  // single quotes.
  run("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker.tlsPort()) + " --cafile " + broker.caFile() + " -u " +
      kUser + " -P " + kPassword + " -q 1 " + (retain ? "-r " : "") + "-t '" + topic + "' -m '" + payload + "'");
}

// Records how a co_spawned coroutine ended. done is set whether it returned or threw, and error
// keeps the exception so a test can read its text.
struct Outcome {
  bool done = false;
  std::exception_ptr error;
  // Rethrows the stored exception to get its message. Returns an empty string when there is no
  // error; an exception not derived from std::exception propagates out of what().
  std::string what() const {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
};

// Each test gets a fresh broker and an io_context that its publishers run on. The work guard keeps
// io from stopping when it has nothing to do, so the next run_for still runs handlers without a
// restart().
class MqttBroker : public ::testing::Test {
 protected:
  // The broker log checks look for the client id "pyx-bridge-test". The password parameter exists
  // so the wrong-credentials test can pass a different one.
  MqttConfig config(const std::string& host, std::uint16_t port, const std::string& password = kPassword) const {
    return MqttConfig{host, port, kUser, password, "pyx-bridge-test"};
  }

  // window caps how many publishes the library may hold at once. stallLimit is how long a live
  // connection may go without an answer before it is dropped; the silent-connection test uses 1s.
  // Log lines are stored without their priority.
  std::unique_ptr<MqttClientPublisher> make(const MqttConfig& config, MqttTlsOptions tls, std::size_t window = 64,
                                            BootClock::duration stallLimit = 15s) {
    MqttClientOptions options;
    options.window = window;
    options.stallLimit = stallLimit;
    options.log = [this](std::string_view line) { lines.emplace_back(splitPriority(line).text); };
    return std::make_unique<MqttClientPublisher>(io.get_executor(), config, std::move(tls), options);
  }

  // Only the fixture's CA is given, with no client certificate. That is enough for the TLS
  // listener but not for the one that demands a certificate.
  MqttTlsOptions trusted() const { return MqttTlsOptions{broker.caFile()}; }

  // The Outcome is shared with the completion handler, so it outlives the coroutine and the test
  // can poll done after the loop has run.
  std::shared_ptr<Outcome> start(asio::awaitable<void> work) {
    auto outcome = std::make_shared<Outcome>();
    asio::co_spawn(io, std::move(work), [outcome](std::exception_ptr error) {
      outcome->done = true;
      outcome->error = error;
    });
    return outcome;
  }

  // Runs the loop until `done` holds or a generous deadline passes.
  bool runUntil(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) io.run_for(10ms);
    return done();
  }

  // Counts the stored lines that begin with prefix. Tests use it to prove that something happened
  // exactly once, such as one connect attempt.
  std::size_t countLines(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& line : lines) n += line.starts_with(prefix) ? 1 : 0;
    return n;
  }

  // Substring search over every stored line. Used both to find a line and to prove that a secret
  // never appeared.
  bool anyLineContains(std::string_view text) const {
    for (const auto& line : lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Runs publisher.disconnect() to completion. If it does not finish within the runUntil limit,
  // the helper fails the test.
  void disconnect(MqttClientPublisher& publisher) {
    const auto disconnected = start(publisher.disconnect());
    ASSERT_TRUE(runUntil([&] { return disconnected->done; }));
  }

  Broker broker;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  // The publisher's log lines, without priority, in the order logged.
  std::vector<std::string> lines;
};

// Each publish is awaited before the next one starts, so the messages are handed over in vector
// order. The vector is taken by value and lives in the coroutine frame.
asio::awaitable<void> publishAll(MqttClientPublisher* publisher, std::vector<MqttMessage> messages) {
  for (MqttMessage& message : messages) co_await publisher->publish(std::move(message));
}

TEST_F(MqttBroker, ConcurrentConnectsShareOneTlsConnectionAndMessagesArriveInOrder) {
  const Subscriber live(broker, "pyx/t/#");
  auto publisher = make(config("127.0.0.1", broker.tlsPort()), trusted());

  // Both connects are started before the loop runs. The single "connect →" line and single CONNACK
  // checked below show that they shared one attempt.
  const auto first = start(publisher->connect());
  const auto second = start(publisher->connect());
  ASSERT_TRUE(runUntil([&] { return first->done && second->done; })) << broker.log();
  ASSERT_FALSE(first->error) << first->what();
  ASSERT_FALSE(second->error) << second->what();
  EXPECT_EQ(countLines(kTag + "connect → 127.0.0.1:" + std::to_string(broker.tlsPort())), 1u);
  EXPECT_EQ(countLines(kTag + "CONNACK accepted"), 1u);
  EXPECT_EQ(publisher->connectionState(), "connected");
  EXPECT_TRUE(publisher->isLive());
  // MQTT 5, clean start, keep-alive 90 s, our user.
  EXPECT_THAT(broker.log(), HasSubstr("as pyx-bridge-test (p5, c1, k90, u'bridge')"));

  // The fields are topic, payload, retain and requested QoS. QoS 2 and -1 are mapped by mqttQos,
  // which is why the check below compares against mqttQos. The binary payload has an explicit
  // length of 5 so its NUL byte is kept.
  const std::vector<MqttMessage> messages = {
      {"pyx/t/flag", "{\"flag\":\"green\"}", true, 1},
      {"pyx/t/car/7/pass", "{\"lap\":1}", false, 0},
      {"pyx/t/flag", "{\"flag\":\"yellow\"}", true, 1},
      {"pyx/t/msg", std::string("bin\0\xFF", 5), false, 2},
      {"pyx/t/car/7/loop", "{}", false, -1},
  };
  const auto published = start(publishAll(publisher.get(), messages));
  // Waits for both the publishing coroutine and the subscriber's full count before comparing.
  ASSERT_TRUE(runUntil([&] { return published->done && live.received().size() == messages.size(); }));
  const std::vector<Received> got = live.received();
  // The comparison goes index by index, so arrival order must match publishing order exactly.
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(got[i].topic, messages[i].topic) << i;
    EXPECT_EQ(got[i].payload, messages[i].payload) << i;
    EXPECT_EQ(got[i].qos, mqttQos(messages[i].qos)) << i;
  }

  // A late subscriber gets only the last retained message, marked retained.
  const Subscriber late(broker, "pyx/t/#");
  ASSERT_TRUE(runUntil([&] { return !late.received().empty(); }));
  // After the first retained copy arrives, the wait gives any further copies time to arrive, so
  // the size check of 1 means something.
  std::this_thread::sleep_for(200ms);
  const std::vector<Received> retained = late.received();
  ASSERT_EQ(retained.size(), 1u);
  EXPECT_EQ(retained[0].topic, "pyx/t/flag");
  EXPECT_EQ(retained[0].payload, "{\"flag\":\"yellow\"}");
  EXPECT_TRUE(retained[0].retained);

  disconnect(*publisher);
  EXPECT_EQ(publisher->connectionState(), "disconnected");
  EXPECT_FALSE(publisher->isLive());
  // An MQTT disconnect, not a dropped connection.
  EXPECT_THAT(broker.log(), HasSubstr("Client pyx-bridge-test disconnected."));
  // connect() after disconnect() completes without error but logs no new "connect →" line: a
  // disconnected publisher stays disconnected.
  const auto again = start(publisher->connect());
  ASSERT_TRUE(runUntil([&] { return again->done; }));
  EXPECT_FALSE(again->error);
  EXPECT_EQ(countLines(kTag + "connect →"), 1u);
  EXPECT_FALSE(anyLineContains(kPassword));
}

TEST_F(MqttBroker, RefusesAServerItCannotVerify) {
  // Both verification cases expect this text followed by the reason the TLS library gave.
  const std::string tlsFailed = "connect failed: TLS handshake failed";
  struct Case {
    std::string name;
    std::string host;
    std::uint16_t port;
    bool withCa;
    ::testing::Matcher<std::string> state;
  };
  const std::vector<Case> cases = {
      {"certificate for another host", "127.0.0.2", broker.tlsPort(), true,
       tlsFailed + ": host name verification failed"},
      {"CA outside the trust store", "127.0.0.1", broker.tlsPort(), false, tlsFailed + ": certificate verify failed"},
      // The plain listener hangs up on the TLS hello, one way or another.
      {"no TLS at all", "127.0.0.1", broker.plainPort(), true, StartsWith("connect failed: ")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing lines for each case makes lines.back() this case's last log line.
    lines.clear();
    auto publisher = make(config(c.host, c.port), c.withCa ? trusted() : MqttTlsOptions{});
    const auto connected = start(publisher->connect());
    ASSERT_TRUE(runUntil([&] { return connected->done; }));
    EXPECT_TRUE(connected->error);
    EXPECT_THAT(publisher->connectionState(), c.state);
    // The state text is "connect failed: " followed by the exact message of the exception that
    // connect() threw.
    EXPECT_EQ(publisher->connectionState(), "connect failed: " + connected->what());
    EXPECT_EQ(lines.back(), kTag + publisher->connectionState());
    EXPECT_FALSE(publisher->isLive());
    // Each publisher is disconnected before the next case builds its own.
    disconnect(*publisher);
  }
  // The password never went to a server that failed verification.
  EXPECT_THAT(broker.log(), ::testing::Not(HasSubstr("as pyx-bridge-test")));
}

TEST_F(MqttBroker, ClientCertificateOpensABrokerThatRequiresOne) {
  // The certificate listener sees the CA but no client certificate, so it must refuse.
  auto without = make(config("127.0.0.1", broker.certPort()), trusted());
  const auto refused = start(without->connect());
  ASSERT_TRUE(runUntil([&] { return refused->done; }));
  // Under TLS 1.3 the refusal only shows once the handshake is over, so the
  // library's wording varies; that it failed is what counts.
  EXPECT_TRUE(refused->error);
  EXPECT_THAT(without->connectionState(), StartsWith("connect failed: "));
  EXPECT_FALSE(without->isLive());
  disconnect(*without);

  // CA, client certificate and client key together get through the certificate listener.
  auto with = make(config("127.0.0.1", broker.certPort()),
                   MqttTlsOptions{broker.caFile(), broker.clientCertFile(), broker.clientKeyFile()});
  const auto accepted = start(with->connect());
  ASSERT_TRUE(runUntil([&] { return accepted->done; }));
  EXPECT_FALSE(accepted->error) << accepted->what() << broker.log();
  EXPECT_EQ(with->connectionState(), "connected");
  disconnect(*with);
}

TEST_F(MqttBroker, WrongCredentialsShowInTheState) {
  // Only the password differs from the working configuration. The broker refuses after TLS
  // succeeds, so the refusal reason reaches the state text.
  auto publisher = make(config("127.0.0.1", broker.tlsPort(), "not-the-password"), trusted());
  const auto connected = start(publisher->connect());
  ASSERT_TRUE(runUntil([&] { return connected->done; }));
  EXPECT_EQ(connected->what(), "connection refused: not authorized");
  EXPECT_EQ(publisher->connectionState(), "connect failed: connection refused: not authorized");
  EXPECT_EQ(lines.back(), kTag + "connect failed: connection refused: not authorized");
  // The wrong password must not show up in any log line either.
  EXPECT_FALSE(anyLineContains("not-the-password"));
  disconnect(*publisher);
}

TEST_F(MqttBroker, SubscriptionsReachTheHandlerAndSurviveABrokerRestart) {
  auto publisher = make(config("127.0.0.1", broker.tlsPort()), trusted());
  std::vector<Received> handled;
  // Only topic and payload come from the handler. QoS 1 and not-retained are filled in to reuse
  // the Received type.
  publisher->onMessage([&](const std::string& topic, const std::string& payload) {
    handled.push_back({topic, payload, 1, false});
  });
  const auto connected = start(publisher->connect());
  ASSERT_TRUE(runUntil([&] { return connected->done; }));
  ASSERT_FALSE(connected->error) << connected->what();
  // subscribe() is not awaited, so the broker may not have the subscription yet when the operator
  // first publishes.
  publisher->subscribe("pyx/ctrl/cmd", 1);

  // The subscription is made in the background: the operator repeats the
  // command until it gets through.
  const auto commandGetsThrough = [&](const std::string& payload) {
    // Up to 50 rounds of one second each. Each round also publishes on an unsubscribed topic; the
    // topic check after the loop shows that none of those reached the handler.
    for (int attempt = 0; attempt < 50; ++attempt) {
      operatorPublishes(broker, "pyx/ctrl/cmd", payload);
      operatorPublishes(broker, "pyx/ctrl/other", "not subscribed");
      if (runUntil([&] { return !handled.empty() && handled.back().payload == payload; }, 1s)) return true;
    }
    return false;
  };
  ASSERT_TRUE(commandGetsThrough("{\"cmd\":\"status\"}"));
  for (const Received& r : handled) EXPECT_EQ(r.topic, "pyx/ctrl/cmd");

  // A broker restart: the publisher must notice the outage and reconnect on its own. Exactly one
  // "reconnected ✓" line and one "connection down" line are expected, within 60s.
  broker.stop();
  broker.start();
  ASSERT_TRUE(runUntil([&] { return countLines(kTag + "reconnected ✓") == 1; }, 60s)) << broker.log();
  EXPECT_EQ(countLines(kTag + "connection down — reconnecting until it is back"), 1u);
  EXPECT_TRUE(publisher->isLive());

  // The command arrives again only if the subscription was renewed on the new connection.
  ASSERT_TRUE(commandGetsThrough("{\"cmd\":\"after restart\"}"));

  // The subscriber is created after the restart. The publish below shows that publishing works on
  // the regained connection too.
  const Subscriber live(broker, "pyx/t/#");
  const MqttMessage after{"pyx/t/after", "{}", false, 1};
  const auto published = start(publisher->publish(after));
  ASSERT_TRUE(runUntil([&] { return published->done && !live.received().empty(); }));
  EXPECT_EQ(live.received()[0].topic, "pyx/t/after");
  disconnect(*publisher);
}

// The client library's retained flag reaches the publisher: a command
// published retained is taken once, live, and the copy the broker hands
// over at the next subscription is ignored. A message too large to be a
// command never reaches the handler: one far too large is not even sent by
// the broker (the connection asked for a maximum packet size), one just
// above the limit is refused unread.
TEST_F(MqttBroker, RetainedCopiesAndOversizedMessagesAreNotHandled) {
  std::vector<std::string> handled;
  const auto handler = [&](const std::string&, const std::string& payload) { handled.push_back(payload); };
  auto first = make(config("127.0.0.1", broker.tlsPort()), trusted());
  first->onMessage(handler);
  const auto connected = start(first->connect());
  ASSERT_TRUE(runUntil([&] { return connected->done; }));
  first->subscribe("pyx/ctrl/cmd", 1);
  const std::string command = "{\"cmd\":\"restart\"}";
  bool through = false;
  // The command is published retained, so the broker keeps a copy. The loop stops at the first
  // live delivery to the handler.
  for (int attempt = 0; attempt < 50 && !through; ++attempt) {
    operatorPublishes(broker, "pyx/ctrl/cmd", command, true);
    through = runUntil([&] { return !handled.empty(); }, 1s);
  }
  ASSERT_TRUE(through);
  const test::TempDir scratch;
  const auto huge = scratch.path() / "huge";
  // A payload of 1 << 20 = 1,048,576 bytes written to a scratch file, which mosquitto_pub sends
  // with -f.
  std::ofstream(huge) << std::string(std::size_t{1} << 20, 'y');
  run("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker.tlsPort()) + " --cafile " + broker.caFile() + " -u " +
      kUser + " -P " + kPassword + " -q 1 -t pyx/ctrl/cmd -f " + huge.string());
  // One byte over kMaxIncomingBytes: the broker delivers it, and the publisher refuses it unread
  // and logs its size.
  operatorPublishes(broker, "pyx/ctrl/cmd", std::string(kMaxIncomingBytes + 1, 'x'));
  const std::string refused = kTag + "incoming message on pyx/ctrl/cmd refused unread";
  ASSERT_TRUE(runUntil([&] { return anyLineContains(refused + ": " + std::to_string(kMaxIncomingBytes + 1) + " bytes"); }));
  // Only one refusal line: the megabyte message never came.
  EXPECT_EQ(countLines(refused), 1u);  // the larger one never came
  EXPECT_TRUE(first->isLive());
  disconnect(*first);
  // The baselines are taken after the first publisher is gone, so the second publisher's "ignored"
  // line shows up as one more than before.
  const std::size_t handledLive = handled.size();
  const std::size_t ignoredBefore = countLines(kTag + "retained message on pyx/ctrl/cmd ignored");

  // A new subscription receives the broker's retained command. The handler count must stay
  // unchanged, and one "ignored" line must be added.
  auto second = make(config("127.0.0.1", broker.tlsPort()), trusted());
  second->onMessage(handler);
  const auto reconnected = start(second->connect());
  ASSERT_TRUE(runUntil([&] { return reconnected->done; }));
  second->subscribe("pyx/ctrl/cmd", 1);
  ASSERT_TRUE(runUntil(
      [&] { return countLines(kTag + "retained message on pyx/ctrl/cmd ignored") == ignoredBefore + 1; }));
  EXPECT_EQ(handled.size(), handledLive);
  for (const std::string& payload : handled) EXPECT_EQ(payload, command);
  // In MQTT, an empty retained payload deletes the topic's retained message on the broker.
  operatorPublishes(broker, "pyx/ctrl/cmd", "", true);  // clears the retained command
  disconnect(*second);
}

TEST_F(MqttBroker, BadTopicIsRefusedWithoutDroppingTheConnection) {
  const Subscriber live(broker, "pyx/#");
  auto publisher = make(config("127.0.0.1", broker.tlsPort()), trusted());
  const auto connected = start(publisher->connect());
  ASSERT_TRUE(runUntil([&] { return connected->done; }));
  ASSERT_FALSE(connected->error) << connected->what();

  // Three topics are refused before sending (two wildcards and a control character), then one good
  // topic. publish() does not throw on a refusal, so publishAll goes on to pyx/ok.
  const std::vector<MqttMessage> messages = {
      {"pyx/+/flag", "{}", true, 1},
      {"pyx/zelt/#", "{}", false, 0},
      {"pyx/\x01", "{}", false, 1},
      {"pyx/ok", "{}", false, 1},
  };
  const auto published = start(publishAll(publisher.get(), messages));
  ASSERT_TRUE(runUntil([&] { return published->done && !live.received().empty(); }));
  EXPECT_EQ(countLines(kTag + "publish pyx/+/flag failed: topic contains a wildcard"), 1u);
  EXPECT_EQ(countLines(kTag + "publish pyx/zelt/# failed: topic contains a wildcard"), 1u);
  // The control character is logged escaped as \x01, keeping the log line on one line.
  EXPECT_EQ(countLines(kTag + "publish pyx/\\x01 failed: topic contains a control character"), 1u);
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(live.received().size(), 1u);
  EXPECT_EQ(live.received()[0].topic, "pyx/ok");
  EXPECT_TRUE(publisher->isLive());
  // The state shows the last refusal even though the connection stayed live and no "connection
  // down" line was logged.
  EXPECT_EQ(publisher->connectionState(), "publish failed: topic contains a control character");
  EXPECT_EQ(countLines(kTag + "connection down"), 0u);
  // Only pyx/ok is handed over and confirmed; the three refused ones count as badTopic and nothing
  // else.
  ASSERT_TRUE(runUntil([&] { return publisher->deliveryCounts().handedOver == 1; }));
  EXPECT_EQ(publisher->deliveryCounts(),
            (DeliveryCounts{.handedOver = 1, .failed = 0, .badTopic = 3, .unconfirmed = 0, .confirmed = 1}));
  disconnect(*publisher);
}

TEST_F(MqttBroker, WindowLetsAThousandQos1MessagesThroughInOrder) {
  // Above 100, more than the client library buffers by default.
  for (const std::size_t window : {std::size_t{64}, std::size_t{1}, std::size_t{1000}}) {
    SCOPED_TRACE("window " + std::to_string(window));
    const Subscriber live(broker, "pyx/n/#");
    auto publisher = make(config("127.0.0.1", broker.tlsPort()), trusted(), window);
    const auto connected = start(publisher->connect());
    ASSERT_TRUE(runUntil([&] { return connected->done; }));
    ASSERT_FALSE(connected->error) << connected->what();

    // Two tasks publish at once, each in its own order.
    std::vector<MqttMessage> a, b;
    for (int i = 0; i < 500; ++i) {
      a.push_back({"pyx/n/a", std::to_string(i), false, 1});
      b.push_back({"pyx/n/b", std::to_string(i), false, 1});
    }
    const auto taskA = start(publishAll(publisher.get(), a));
    const auto taskB = start(publishAll(publisher.get(), b));
    // A refused message is logged at once: no need to wait for the rest.
    ASSERT_TRUE(runUntil(
        [&] {
          // The wait also ends as soon as any "publish" line appears, because a refused message is
          // logged at once. The checks below then fail without waiting the full 120s.
          return taskA->done && taskB->done &&
                 (live.count() == 1000 || countLines(kTag + "publish") > 0);
        },
        120s))
        << live.count();
    std::vector<std::string> gotA, gotB, wantA, wantB;
    // Messages from the two tasks may interleave, so order is checked per topic against each
    // task's own sequence.
    for (const Received& r : live.received()) (r.topic == "pyx/n/a" ? gotA : gotB).push_back(r.payload);
    for (const MqttMessage& m : a) wantA.push_back(m.payload);
    for (const MqttMessage& m : b) wantB.push_back(m.payload);
    EXPECT_EQ(gotA, wantA);
    EXPECT_EQ(gotB, wantB);
    EXPECT_EQ(countLines(kTag + "publish"), 0u);
    disconnect(*publisher);
  }
}

TEST_F(MqttBroker, UnacknowledgedMessagesAreKeptWhenTheConnectionDrops) {
  // A window of 4 makes the fifth publish wait once the frozen broker holds four.
  auto publisher = make(config("127.0.0.1", broker.tlsPort()), trusted(), 4);
  const auto connected = start(publisher->connect());
  ASSERT_TRUE(runUntil([&] { return connected->done; }));
  ASSERT_FALSE(connected->error) << connected->what();

  // A frozen broker takes the first four and answers none; the fifth waits
  // for the window.
  broker.pause();
  std::vector<MqttMessage> messages;
  for (int i = 0; i < 10; ++i) messages.push_back({"pyx/t/q", std::to_string(i), false, 1});
  std::vector<std::shared_ptr<Outcome>> publishes;
  for (int i = 0; i < 5; ++i) publishes.push_back(start(publisher->publish(messages[i])));
  // The first four publish calls complete once the library has taken them. 200ms more shows that
  // the fifth stays waiting for the window.
  ASSERT_TRUE(runUntil([&] { return publishes[3]->done; }));
  io.run_for(200ms);
  EXPECT_FALSE(publishes[4]->done);

  // It dies: the four go back to the outbox, and the rest are taken at
  // once instead of waiting for a window that would never open.
  broker.kill();
  // Started after the kill. All ten must finish, and counts show all ten waiting in the outbox
  // with none failed.
  for (int i = 5; i < 10; ++i) publishes.push_back(start(publisher->publish(messages[i])));
  ASSERT_TRUE(runUntil([&] {
    for (const auto& p : publishes) {
      if (!p->done) return false;
    }
    return true;
  }));
  const DeliveryCounts counts = publisher->deliveryCounts();
  EXPECT_EQ(counts.failed, 0);
  EXPECT_EQ(counts.outboxMessages, 10);
  EXPECT_EQ(countLines(kTag + "publish pyx/t/q failed: "), 0u);
  disconnect(*publisher);
}

TEST_F(MqttBroker, EverythingPublishedWhileTheBrokerIsDownArrivesOnceItIsBack) {
  // The subscriber's session outlives the broker's restart, so it misses
  // nothing the broker was given: what it lacks, the bridge never sent.
  Broker persistent(Broker::Options{.persistence = true});
  // The persistent broker and the fixed client id keep the subscriber's session across the
  // restart, so anything missing was never sent by the publisher.
  const Subscriber live(persistent, "pyx/down/#", Subscriber::Options{.clientId = "outbox-watcher"});
  auto publisher = make(config("127.0.0.1", persistent.tlsPort()), MqttTlsOptions{persistent.caFile()});
  const auto connected = start(publisher->connect());
  ASSERT_TRUE(runUntil([&] { return connected->done; }));
  ASSERT_FALSE(connected->error) << connected->what();

  persistent.stop();
  // Publishing only starts once the publisher has seen the outage, so every message goes to the
  // outbox.
  ASSERT_TRUE(runUntil([&] { return !publisher->isLive(); }));
  constexpr int kMessages = 40;
  std::vector<MqttMessage> messages;
  // Topics cycle by i % 3 and QoS alternates by i % 2. For example, i = 4 goes to pyx/down/1 at
  // QoS 0.
  for (int i = 0; i < kMessages; ++i) messages.push_back({"pyx/down/" + std::to_string(i % 3), std::to_string(i), false, i % 2});
  const auto published = start(publishAll(publisher.get(), messages));
  ASSERT_TRUE(runUntil([&] { return published->done; }));
  EXPECT_EQ(publisher->deliveryCounts().outboxMessages, kMessages);

  persistent.start();
  // Uses >= because a message sent again may arrive twice. Each message is then looked up by topic
  // and payload.
  ASSERT_TRUE(runUntil([&] { return live.count() >= kMessages; }, 60s)) << live.count();
  std::vector<std::string> got;
  for (const Received& r : live.received()) got.push_back(r.topic + " " + r.payload);
  for (const MqttMessage& m : messages) {
    EXPECT_NE(std::ranges::find(got, m.topic + " " + m.payload), got.end()) << m.topic << " " << m.payload;
  }
  // In publishing order, each topic on its own.
  std::vector<std::string> firstTopic;
  for (const Received& r : live.received()) {
    if (r.topic == "pyx/down/0") firstTopic.push_back(r.payload);
  }
  std::vector<std::string> wantFirst;
  for (const MqttMessage& m : messages) {
    if (m.topic == "pyx/down/0") wantFirst.push_back(m.payload);
  }
  EXPECT_EQ(firstTopic, wantFirst);
  EXPECT_EQ(publisher->deliveryCounts().failed, 0);
  disconnect(*publisher);
}

TEST_F(MqttBroker, ASilentConnectionIsDroppedAndItsUnconfirmedQos0MessagesCounted) {
  const Subscriber live(broker, "pyx/s/#");
  // A 1s stall limit makes the publisher drop the silent connection quickly.
  auto publisher = make(config("127.0.0.1", broker.tlsPort()), trusted(), 64, 1s);
  const auto connected = start(publisher->connect());
  ASSERT_TRUE(runUntil([&] { return connected->done; }));
  ASSERT_FALSE(connected->error) << connected->what();

  // The acknowledgement of c1 shows the broker read c0 before it.
  start(publishAll(publisher.get(), {{"pyx/s/c0", "0", false, 0}, {"pyx/s/c1", "1", false, 1}}));
  ASSERT_TRUE(runUntil([&] { return publisher->deliveryCounts().handedOver == 2; }));

  // A broker that stops answering keeps the connection open: d0 is written,
  // d1 never acknowledged, and the library alone would wait minutes.
  broker.pause();
  // d0 is QoS 0 and d1 is QoS 1. After the pause neither is confirmed, so both wait in the outbox
  // when the connection is dropped.
  start(publishAll(publisher.get(), {{"pyx/s/d0", "0", false, 0}, {"pyx/s/d1", "1", false, 1}}));
  ASSERT_TRUE(runUntil([&] { return anyLineContains("connection down"); }));
  EXPECT_TRUE(anyLineContains("no answer from the broker for 1s on a live connection"));
  const DeliveryCounts dropped = publisher->deliveryCounts();
  EXPECT_EQ(dropped.handedOver, 3);
  EXPECT_EQ(dropped.failed, 0);
  EXPECT_EQ(dropped.unconfirmed, 1);
  // Of the three handed over, c0 and c1 count as confirmed. The two in the outbox, d0 and d1, go
  // out again after the reconnection.
  EXPECT_EQ(dropped.confirmed, 2);
  EXPECT_EQ(dropped.outboxMessages, 2);  // d0 and d1, to be sent again

  broker.resume();
  ASSERT_TRUE(runUntil([&] { return publisher->connectionState() == "reconnected"; }, 60s));
  const auto after = start(publisher->publish({"pyx/s/e", "e", false, 1}));
  // Waits until e is the last message received. At least five must have arrived: c0, c1, d0, d1,
  // e.
  ASSERT_TRUE(runUntil([&] { return after->done && live.count() >= 5 && live.received().back().topic == "pyx/s/e"; }));
  std::vector<std::string> topics;
  for (const Received& r : live.received()) topics.push_back(r.topic);
  // The last three show that d0 and d1 were sent again in order, before e.
  EXPECT_THAT(std::vector(topics.end() - 3, topics.end()), ::testing::ElementsAre("pyx/s/d0", "pyx/s/d1", "pyx/s/e"));
  disconnect(*publisher);
}

}  // namespace
}  // namespace pyx
