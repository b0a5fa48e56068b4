// The librdkafka consumer against a mock cluster: a real-protocol broker on a
// loopback port, inside this test process, fed by a producer of the test's
// own. Group subscription, message flow and order, the messages that are
// dropped, the ways a consumption ends, an unreachable broker, the operator's
// extra properties and the thread. Tests wait for outcomes, never time spans.
#include "kafka/kafka_consumer.h"

#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "peers/kafka_mock_peer.h"
#include "peers/process.h"
#include "core/feed/kafka_envelope_decoder.h"
#include "core/base/task.h"
#include "core/base/log_priority.h"

namespace pyx {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTopic = "zelt-timing";
constexpr const char* kGroup = "pyx-iphone-bridge";

// The mock cluster, with the topic of these tests as the default.
class MockCluster : public test::KafkaMockCluster {
 public:
  void produce(const std::optional<std::string>& value, const std::string& topic = kTopic) {
    test::KafkaMockCluster::produce(topic, value);
  }
};

// The consumer's log lines; the sink is called from several threads.
class LogLines {
 public:
  KafkaConsumer::LogSink sink() {
    return [this](std::string_view line) {
      const std::lock_guard guard(lock_);
      lines_.emplace_back(splitPriority(line).text);
    };
  }
  std::vector<std::string> lines() const {
    const std::lock_guard guard(lock_);
    return lines_;
  }
  bool contains(std::string_view part) const {
    const std::lock_guard guard(lock_);
    return std::ranges::any_of(lines_,
                               [&](const std::string& line) { return line.find(part) != std::string::npos; });
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
};

// Threads of this process whose name is `name`.
int threadsNamed(std::string_view name) {
  int count = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

// Waits, off the loop, until `done()` holds; false at the cap.
template <class Predicate>
bool eventually(Predicate done) {
  const auto cap = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > cap) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class KafkaConsumerTest : public ::testing::Test {
 protected:
  std::unique_ptr<KafkaConsumer> makeConsumer(std::string brokers, std::vector<KafkaOption> options = {}) {
    return std::make_unique<KafkaConsumer>(
        io.get_executor(),
        KafkaConsumer::Settings{
            .brokers = std::move(brokers), .topic = kTopic, .groupId = kGroup, .options = std::move(options)},
        logs.sink());
  }

  // Reads `stream` into `values` and `positions` until it ends; `ended`
  // turns true then.
  void read(AsyncStream<KafkaPayload> stream) {
    reader = Task::spawn(io.get_executor(), [this, s = std::move(stream)]() mutable -> asio::awaitable<void> {
      for (;;) {
        auto value = co_await s.next();
        if (!value) break;
        values.push_back(std::move(value->payload));
        positions.push_back(value->position);
      }
      ended = true;
    });
  }

  // Runs the loop until `done()` holds or `limit` has passed.
  template <class Predicate>
  bool runFor(std::chrono::milliseconds limit, Predicate done) {
    const auto until = std::chrono::steady_clock::now() + limit;
    io.restart();
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      io.run_one_for(20ms);
    }
    return true;
  }
  template <class Predicate>
  bool runUntil(Predicate done) {
    return runFor(30s, done);
  }

  // Probes until one arrives: the group has assigned the partition.
  void waitForAssignment() {
    for (int probe = 0; probe < 60; ++probe) {
      cluster.produce("probe");
      if (runFor(1s, [&] { return !values.empty(); })) return;
    }
    FAIL() << "the consumer never got its partition";
  }

  // What arrived, without the probes.
  std::vector<std::string> received() const {
    std::vector<std::string> out;
    std::ranges::copy_if(values, std::back_inserter(out), [](const std::string& v) { return v != "probe"; });
    return out;
  }

  // A failed test shows what the consumer logged.
  void TearDown() override {
    if (!HasFailure()) return;
    for (const std::string& line : logs.lines()) std::cerr << line << "\n";
  }

  asio::io_context io;
  MockCluster cluster;
  LogLines logs;
  std::vector<std::string> values;
  std::vector<KafkaPosition> positions;
  bool ended = false;
  Task reader;
};

const std::string kThread(KafkaConsumer::kThreadName.substr(0, 15));

TEST_F(KafkaConsumerTest, MessagesFlowInOrderUntilStopClosesTheClient) {
  cluster.createTopic(kTopic);
  // The producer's broker thread starts with its first message: started
  // now, on a topic of its own, so that only the consumer's threads come
  // and go below.
  cluster.createTopic("warm-up");
  cluster.produce("x", "warm-up");
  const int libraryThreads = rd_kafka_thread_cnt();
  const auto consumer = makeConsumer(cluster.bootstraps());
  read(consumer->values());
  EXPECT_TRUE(eventually([] { return threadsNamed(kThread) == 1; }));
  waitForAssignment();
  EXPECT_TRUE(logs.contains(std::string("PYXKAFKA consuming ") + kTopic + " from " + cluster.bootstraps() +
                            " as " + kGroup));

  // Empty messages and payloads too large to be an envelope are dropped.
  const std::string tooLarge(KafkaEnvelopeDecoder::kMaxEnvelopeBytes + 1, 'x');
  const std::optional<std::string> sent[] = {"m1", std::nullopt, "m2", "", tooLarge, "m3"};
  for (const auto& value : sent) cluster.produce(value);
  ASSERT_TRUE(runUntil([&] { return received().size() >= 3; }));
  EXPECT_EQ(received(), (std::vector<std::string>{"m1", "m2", "m3"}));
  EXPECT_TRUE(logs.contains("PYXKAFKA message dropped: 1048577 bytes"));
  EXPECT_FALSE(ended);

  consumer->stop();
  ASSERT_TRUE(runUntil([&] { return ended; }));
  // The stream ends only after the client is closed and destroyed.
  EXPECT_TRUE(
      eventually([&] { return threadsNamed(kThread) == 0 && rd_kafka_thread_cnt() == libraryThreads; }));
  consumer->stop();  // again: harmless
}

TEST_F(KafkaConsumerTest, ErrorEventsAreDroppedAndTheStreamGoesOn) {
  cluster.createTopic(kTopic);
  const auto consumer = makeConsumer(cluster.bootstraps());
  read(consumer->values());
  waitForAssignment();

  // The broker refuses the next fetch: the client delivers that as an error
  // event in place of a message, then fetches again. A refusal that lands on
  // a fetch the client has already given up on (its partition restarted in
  // between) is silently discarded, so refuse again until one gets through.
  const auto errorLogged = [&] { return logs.contains("PYXKAFKA consumer error: "); };
  for (int attempt = 0; attempt < 30 && !errorLogged(); ++attempt) {
    cluster.failNextFetch(RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED);
    runFor(1s, errorLogged);
  }
  ASSERT_TRUE(errorLogged());
  EXPECT_FALSE(ended);
  EXPECT_TRUE(received().empty());

  cluster.produce("m1");
  ASSERT_TRUE(runUntil([&] { return received().size() == 1; }));
  EXPECT_EQ(received(), (std::vector<std::string>{"m1"}));
  EXPECT_FALSE(ended);
}

TEST_F(KafkaConsumerTest, AnUnreachableBrokerGivesAnOpenButEmptyStream) {
  const std::string brokers = "127.0.0.1:" + std::to_string(test::freeTcpPort());
  const auto consumer = makeConsumer(brokers);
  read(consumer->values());
  // The client has tried and failed to connect.
  ASSERT_TRUE(runUntil([&] { return logs.contains("Connect to ipv4#" + brokers + " failed"); }));
  EXPECT_FALSE(ended);
  EXPECT_TRUE(values.empty());

  consumer->stop();
  ASSERT_TRUE(runUntil([&] { return ended; }));
  EXPECT_TRUE(values.empty());
}

TEST_F(KafkaConsumerTest, AllowedPropertiesAreAppliedAndOthersSkipped) {
  cluster.createTopic(kTopic);
  cluster.produce("before the consumer");
  const auto consumer = makeConsumer(cluster.bootstraps(), {
                                                               {"auto.offset.reset", "latest"},
                                                               {"debug", "cgrp"},
                                                               {"no.such.property", "1"},
                                                               {"fetch.wait.max.ms", "soon"},
                                                               {"sasl.password", "hunter2"},
                                                               {"my.secret", "hunter2"},
                                                           });
  read(consumer->values());
  waitForAssignment();
  cluster.produce("after");
  ASSERT_TRUE(runUntil([&] { return !received().empty(); }));
  ASSERT_TRUE(runUntil([&] { return received().size() == 2; }));
  // The consumer's own "earliest" stays: a new group reads what was
  // produced before it joined.
  EXPECT_EQ(received(), (std::vector<std::string>{"before the consumer", "after"}));
  EXPECT_TRUE(logs.contains("PYXKAFKA option auto.offset.reset=latest skipped: not a property the bridge allows"));

  // An accepted property took effect: librdkafka's debug lines arrive.
  EXPECT_TRUE(logs.contains("PYXKAFKA librdkafka debug "));
  EXPECT_TRUE(logs.contains("PYXKAFKA option debug=cgrp set"));
  // Rejected ones are logged with librdkafka's reason, and the consumer runs
  // without them.
  EXPECT_TRUE(logs.contains("PYXKAFKA option no.such.property=1 skipped: not a property the bridge allows"));
  EXPECT_TRUE(logs.contains("PYXKAFKA option fetch.wait.max.ms=soon skipped: Invalid value"));
  // Secrets never reach the log, set or skipped.
  EXPECT_TRUE(logs.contains("PYXKAFKA option sasl.password set (value hidden)"));
  EXPECT_TRUE(logs.contains("PYXKAFKA option my.secret skipped: "));
  for (const std::string& line : logs.lines()) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
}

TEST_F(KafkaConsumerTest, TheReaderGoingAwayOrTheConsumerBeingDestroyedEndsTheThread) {
  auto consumer = makeConsumer("127.0.0.1:" + std::to_string(test::freeTcpPort()));
  {
    AsyncStream<KafkaPayload> stream = consumer->values();
    EXPECT_TRUE(eventually([] { return threadsNamed(kThread) == 1; }));
  }
  EXPECT_TRUE(eventually([] { return threadsNamed(kThread) == 0; }));

  read(consumer->values());
  EXPECT_TRUE(eventually([] { return threadsNamed(kThread) == 1; }));
  consumer.reset();  // waits for the thread
  EXPECT_TRUE(eventually([] { return threadsNamed(kThread) == 0; }));
  // Its last act reaches the loop: the stream ends.
  ASSERT_TRUE(runUntil([&] { return ended; }));
}

TEST_F(KafkaConsumerTest, ASecondValuesCallReplacesTheFirstConsumption) {
  cluster.createTopic(kTopic);
  const auto consumer = makeConsumer(cluster.bootstraps());
  bool firstEnded = false;
  const Task firstReader =
      Task::spawn(io.get_executor(), [&, s = consumer->values()]() mutable -> asio::awaitable<void> {
        const std::optional<KafkaPayload> end = co_await s.next();
        firstEnded = !end.has_value();
      });
  read(consumer->values());
  ASSERT_TRUE(runUntil([&] { return firstEnded; }));

  // The second client joins once the first has left: it gets the partition
  // and runs alone.
  waitForAssignment();
  cluster.produce("m1");
  ASSERT_TRUE(runUntil([&] { return received().size() == 1; }));
  EXPECT_TRUE(eventually([] { return threadsNamed(kThread) == 1; }));
  EXPECT_FALSE(ended);
}

// Only what the loop marked done is committed: a member that consumed
// without marking anything (its broker never confirmed) leaves every message
// to the next member of the group, which gets them again; once some are
// marked done, the member after that resumes past them.
TEST_F(KafkaConsumerTest, OnlyMessagesMarkedDoneAreCommittedForTheNextMember) {
  cluster.createTopic(kTopic);
  // Produced before any member joined: a new group starts at the beginning.
  for (const char* value : {"m1", "m2", "m3"}) cluster.produce(value);
  // The mock holds a left group for the session time-out less a second.
  const std::vector<KafkaOption> quick = {{"session.timeout.ms", "6000"},
                                          {"heartbeat.interval.ms", "500"},
                                          {"auto.commit.interval.ms", "100"}};
  const auto member = [&] {
    values.clear();
    positions.clear();
    ended = false;
    auto consumer = makeConsumer(cluster.bootstraps(), quick);
    read(consumer->values());
    return consumer;
  };
  const std::vector<std::string> all = {"m1", "m2", "m3"};

  auto first = member();
  ASSERT_TRUE(runUntil([&] { return values.size() == 3; }));
  EXPECT_EQ(values, all);
  // Destroyed without marking anything done, as when the bridge dies with
  // the messages still in its outbox: the group commits nothing.
  first.reset();
  ASSERT_TRUE(runUntil([&] { return ended; }));

  auto second = member();
  ASSERT_TRUE(runUntil([&] { return values.size() == 3; }));
  EXPECT_EQ(values, all);
  // The first two reached the broker.
  const KafkaPosition throughM2 = positions[1];
  second->storeOffsets(std::span(&throughM2, 1));
  second->stop();
  ASSERT_TRUE(runUntil([&] { return ended; }));
  second.reset();

  auto third = member();
  cluster.produce("m4");
  ASSERT_TRUE(runUntil([&] { return values.size() == 2; }));
  EXPECT_EQ(values, (std::vector<std::string>{"m3", "m4"}));
}

// Paused, the assignment delivers nothing new; resumed, it goes on where it
// stopped, losing nothing.
TEST_F(KafkaConsumerTest, APausedConsumerHoldsMessagesBackUntilResumed) {
  cluster.createTopic(kTopic);
  const auto consumer = makeConsumer(cluster.bootstraps(), {{"fetch.wait.max.ms", "50"}});
  read(consumer->values());
  waitForAssignment();
  consumer->pause(true);
  ASSERT_TRUE(runUntil([&] { return logs.contains("PYXKAFKA paused"); }));
  const std::size_t before = values.size();
  cluster.produce("held");
  // Unpaused, it would arrive within a few fetch waits of 50 ms.
  runFor(500ms, [&] { return values.size() > before; });
  EXPECT_EQ(values.size(), before);
  consumer->pause(false);
  ASSERT_TRUE(runUntil([&] { return logs.contains("PYXKAFKA resumed"); }));
  ASSERT_TRUE(runUntil([&] { return received().size() == 1; }));
  EXPECT_EQ(received(), (std::vector<std::string>{"held"}));
}

}  // namespace
}  // namespace pyx
