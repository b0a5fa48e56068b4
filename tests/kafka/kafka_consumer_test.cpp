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
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "peers/kafka_mock_peer.h"
#include "peers/process.h"
#include "core/feed/kafka_envelope_decoder.h"
#include "core/base/task.h"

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
      lines_.emplace_back(line);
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

  // Reads `stream` into `values` until it ends; `ended` turns true then.
  void read(AsyncStream<std::string> stream) {
    reader = Task::spawn(io.get_executor(), [this, s = std::move(stream)]() mutable -> asio::awaitable<void> {
      for (;;) {
        auto value = co_await s.next();
        if (!value) break;
        values.push_back(std::move(*value));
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

  // With "auto.offset.reset" latest, what is produced before the group
  // assigns the partition is never seen: produce probes until one arrives.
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
  bool ended = false;
  Task reader;
};

const std::string kThread(KafkaConsumer::kThreadName.substr(0, 15));

TEST_F(KafkaConsumerTest, MessagesFlowInOrderUntilStopClosesTheClient) {
  cluster.createTopic(kTopic);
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

TEST_F(KafkaConsumerTest, ExtraPropertiesComeFirstAndRejectedOnesAreSkipped) {
  cluster.createTopic(kTopic);
  cluster.produce("before the consumer");
  const auto consumer = makeConsumer(cluster.bootstraps(), {
                                                               {"auto.offset.reset", "earliest"},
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
  // The consumer's own "latest" won over the operator's "earliest".
  EXPECT_EQ(received(), (std::vector<std::string>{"after"}));
  EXPECT_TRUE(logs.contains("PYXKAFKA option auto.offset.reset=earliest overridden"));

  // An accepted property took effect: librdkafka's debug lines arrive.
  EXPECT_TRUE(logs.contains("PYXKAFKA librdkafka debug "));
  EXPECT_TRUE(logs.contains("PYXKAFKA option debug=cgrp set"));
  // Rejected ones are logged with librdkafka's reason, and the consumer runs
  // without them.
  EXPECT_TRUE(logs.contains("PYXKAFKA option no.such.property=1 skipped: No such configuration property"));
  EXPECT_TRUE(logs.contains("PYXKAFKA option fetch.wait.max.ms=soon skipped: Invalid value"));
  // Secrets never reach the log, set or skipped.
  EXPECT_TRUE(logs.contains("PYXKAFKA option sasl.password set (value hidden)"));
  EXPECT_TRUE(logs.contains("PYXKAFKA option my.secret skipped: "));
  for (const std::string& line : logs.lines()) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
}

TEST_F(KafkaConsumerTest, TheReaderGoingAwayOrTheConsumerBeingDestroyedEndsTheThread) {
  auto consumer = makeConsumer("127.0.0.1:" + std::to_string(test::freeTcpPort()));
  {
    AsyncStream<std::string> stream = consumer->values();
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
  std::optional<std::string> firstEnd = std::string("still open");
  const Task firstReader = Task::spawn(
      io.get_executor(),
      [&, s = consumer->values()]() mutable -> asio::awaitable<void> { firstEnd = co_await s.next(); });
  read(consumer->values());
  ASSERT_TRUE(runUntil([&] { return firstEnd == std::nullopt; }));

  // The second client joins once the first has left: it gets the partition
  // and runs alone.
  waitForAssignment();
  cluster.produce("m1");
  ASSERT_TRUE(runUntil([&] { return received().size() == 1; }));
  EXPECT_TRUE(eventually([] { return threadsNamed(kThread) == 1; }));
  EXPECT_FALSE(ended);
}

}  // namespace
}  // namespace pyx
