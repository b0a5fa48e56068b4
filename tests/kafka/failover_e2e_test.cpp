// The whole bridge path end to end: the real engine runs a Kafka source over
// the mock cluster as primary and a polling source over a folder of update
// archives as backup, and publishes through the broker client to mosquitto
// over TLS, with the wired failover timings (5 s stale, 3 s fresh, 10 s
// dwell) and a 1 s tick. A mosquitto_sub subscriber checks what a dashboard
// sees: Kafka's records while Kafka is live, the archives' records once it
// has been silent, Kafka's again after the dwell; and at each switch the
// records the inactive feed delivered in the seconds before it, so nothing
// is lost either way. Every record is a race-control message whose text
// names its feed and number, so the subscriber's view reads as one sequence.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "archive/local_directory_transport.h"
#include "mqtt/mqtt_client_publisher.h"
#include "kafka/kafka_consumer.h"
#include "peers/kafka_mock_peer.h"
#include "peers/mosquitto_peer.h"
#include "peers/process.h"
#include "support/zip_builder.h"
#include "core/bridge/bridge_engine.h"
#include "core/bridge/ftp_polling_source.h"
#include "core/bridge/kafka_source.h"
#include "core/feed/feed_zone.h"
#include "core/feed/swiss_timing_parser.h"
#include "core/base/task.h"
#include "core/base/log_priority.h"

namespace pyx {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kTopic = "zelt-timing";
constexpr const char* kGroup = "pyx-bridge-e2e";

std::string kafkaMessage(int n) {
  const std::string id = std::to_string(n);
  return R"({"type":"msge","data":{"ID":"K)" + id + R"(","DT":"25.06.2023 14:31:02.500","ME":"kafka )" + id +
         R"(","MT":"RC"}})";
}

std::string archiveDocument(int n) {
  const std::string id = std::to_string(n);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><FILE><MSGE><ID>A" + id +
         "</ID><DT>25.06.2023 14:31:02.500</DT><ME>archive " + id + "</ME><MT>RC</MT></MSGE></FILE>";
}

// "kafka 3" or "archive 2" from a race-control message, or the topic and
// payload when it is something else.
std::string textOf(const test::MqttReceived& message) {
  constexpr std::string_view key = "\"text\":\"";
  const std::size_t at = message.payload.find(key);
  const std::size_t end = at == std::string::npos ? at : message.payload.find('"', at + key.size());
  if (!message.topic.ends_with("/msg") || end == std::string::npos) {
    return message.topic + " " + message.payload;
  }
  return message.payload.substr(at + key.size(), end - at - key.size());
}

// Log lines of the consumer (several threads) and the publisher.
class Logs {
 public:
  void add(std::string_view line) {
    const std::lock_guard guard(lock_);
    lines_.emplace_back(splitPriority(line).text);
  }
  void print() const {
    const std::lock_guard guard(lock_);
    for (const std::string& line : lines_) std::cerr << line << "\n";
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
};

class FailoverEndToEnd : public ::testing::Test {
 protected:
  FailoverEndToEnd() { cluster.createTopic(kTopic); }

  // Written under a temporary name and renamed into place, as a feed server
  // mirror would, so no half-written archive is ever listed.
  void dropArchive(int version) {
    const std::string name = "E2E_UPDATE_V_" + std::to_string(version) + ".ZIP";
    const fs::path part = feed.path() / (name + ".part");
    std::ofstream(part, std::ios::binary) << test::buildZip(archiveDocument(version));
    fs::rename(part, feed.path() / name);
  }

  // Runs the loop until `done` holds; false at the cap, which only turns a
  // hang into a failure.
  template <class Predicate>
  bool runUntil(Predicate done, std::chrono::milliseconds cap = 40s) {
    const auto until = std::chrono::steady_clock::now() + cap;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      io.run_for(10ms);
    }
    return true;
  }

  std::vector<std::string> seen() const {
    std::vector<std::string> texts;
    for (const auto& message : subscriber->received()) texts.push_back(textOf(message));
    return texts;
  }

  void TearDown() override {
    if (!HasFailure()) return;
    logs.print();
    std::cerr << broker.log();
  }

  asio::io_context io;
  test::MosquittoBroker broker;
  test::KafkaMockCluster cluster;
  test::TempDir feed;
  Logs logs;
  std::optional<test::MqttSubscriber> subscriber;
};

TEST_F(FailoverEndToEnd, KafkaFailsOverToTheArchivesAndReturnsAfterTheDwell) {
  // On the server before the start: a live bridge skips it.
  dropArchive(1);
  subscriber.emplace(broker, "pyx/zelt/#");

  const auto executor = io.get_executor();
  auto consumer = std::make_shared<KafkaConsumer>(
      executor, KafkaConsumer::Settings{.brokers = cluster.bootstraps(), .topic = kTopic, .groupId = kGroup},
      [this](std::string_view line) { logs.add(line); });
  const auto kafka = std::make_shared<KafkaSource>(executor, "Swiss Timing Kafka", consumer);
  const auto archives = std::make_shared<FtpPollingSource>(
      executor, "Swiss Timing FTP", std::make_shared<LocalDirectoryTransport>(feed.path()),
      std::make_shared<const SwissTimingParser>(kFeedZone), 0.1, true, [this](std::exception_ptr error) {
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          logs.add(std::string("poll failed: ") + e.what());
        }
      });
  MqttClientOptions options;
  options.log = [this](std::string_view line) { logs.add(line); };
  const auto publisher = std::make_shared<MqttClientPublisher>(
      executor,
      MqttConfig{"127.0.0.1", broker.tlsPort(), test::MosquittoBroker::kUser,
                 test::MosquittoBroker::kPassword, "pyx-bridge-e2e"},
      MqttTlsOptions{broker.caFile()}, options);
  const auto engine = std::make_shared<BridgeEngine>(TopicMapper("pyx/zelt", "Failover Test"), publisher, 0.0,
                                                     FailoverTimings{});
  Task run = Task::spawn(executor, engine->run(kafka, archives, 1s));

  int next = 0;  // the number of the last Kafka message produced
  const auto produceKafka = [&] { cluster.produce(kTopic, kafkaMessage(++next)); };
  const auto lastSeenIs = [&](const std::string& text) {
    const auto texts = seen();
    return !texts.empty() && texts.back() == text;
  };

  // Live Kafka. A new group starts at the topic's beginning: produce until
  // messages get through, and every one produced meanwhile arrives.
  bool flowing = false;
  for (int attempt = 0; attempt < 60 && !flowing; ++attempt) {
    produceKafka();
    flowing = runUntil([&] { return subscriber->count() > 0; }, 500ms);
  }
  ASSERT_TRUE(flowing) << "no Kafka message reached the subscriber";
  EXPECT_EQ(engine->activeSource(), ActiveSource::primary);
  const int firstKafka = next;
  ASSERT_TRUE(runUntil([&] { return subscriber->count() >= static_cast<std::size_t>(firstKafka); }));
  std::vector<std::string> produced;
  for (int i = 1; i <= firstKafka; ++i) produced.push_back("kafka " + std::to_string(i));
  ASSERT_EQ(seen(), produced);

  // An archive appearing while Kafka is live is read and held: the Kafka
  // message after it is published, the archive not yet.
  dropArchive(2);
  ASSERT_TRUE(runUntil([&] { return archives->poller().lastVersion() == 2; }));
  produceKafka();
  ASSERT_TRUE(runUntil([&] { return lastSeenIs("kafka " + std::to_string(next)); }));
  EXPECT_EQ(engine->activeSource(), ActiveSource::primary);

  // Kafka goes silent: the tick loop hands over to the backup.
  ASSERT_TRUE(runUntil([&] { return engine->activeSource() == ActiveSource::backup; }));

  // Kafka speaks again at once, well inside the backup's dwell: held. The
  // archives that appear now are published.
  produceKafka();
  dropArchive(3);
  dropArchive(4);
  ASSERT_TRUE(runUntil([&] { return lastSeenIs("archive 4"); }));
  EXPECT_EQ(engine->activeSource(), ActiveSource::backup);

  // Kafka keeps speaking; once the dwell has passed, its next message brings
  // the primary back, after the Kafka messages held during the dwell.
  const std::size_t beforeReturn = subscriber->count();
  bool returned = false;
  for (int attempt = 0; attempt < 120 && !returned; ++attempt) {
    produceKafka();
    returned = runUntil([&] { return subscriber->count() > beforeReturn; }, 250ms);
  }
  ASSERT_TRUE(returned) << "the primary never came back";
  EXPECT_EQ(engine->activeSource(), ActiveSource::primary);

  // Back on Kafka, archives are held again, and never published while Kafka
  // stays live.
  dropArchive(5);
  ASSERT_TRUE(runUntil([&] { return archives->poller().lastVersion() == 5; }));
  produceKafka();
  ASSERT_TRUE(runUntil([&] { return lastSeenIs("kafka " + std::to_string(next)); }));

  // Nothing lost on either side of the switches, nothing twice: every Kafka
  // message in order (those of the dwell too, held and published at the
  // return), and the archives the backup had while Kafka was silent or about
  // to be (2 was held at the failover). Archive 1 predates the start and 5
  // came while Kafka was active again.
  std::vector<std::string> kafkaTexts;
  std::vector<std::string> archiveTexts;
  for (const std::string& text : seen()) (text.starts_with("kafka ") ? kafkaTexts : archiveTexts).push_back(text);
  std::vector<std::string> allKafka;
  for (int n = 1; n <= next; ++n) allKafka.push_back("kafka " + std::to_string(n));
  EXPECT_EQ(kafkaTexts, allKafka);
  EXPECT_EQ(archiveTexts, (std::vector<std::string>{"archive 2", "archive 3", "archive 4"}));

  // Every message arrived as published: QoS 1, not retained.
  for (const auto& message : subscriber->received()) {
    EXPECT_EQ(message.topic, "pyx/zelt/failover-test/msg");
    EXPECT_EQ(message.qos, 1);
    EXPECT_FALSE(message.retained);
  }

  run.cancel();
  ASSERT_TRUE(runUntil([&] { return run.done(); }));
  EXPECT_FALSE(run.error());
  bool disconnected = false;
  asio::co_spawn(io, publisher->disconnect(), [&](std::exception_ptr) { disconnected = true; });
  ASSERT_TRUE(runUntil([&] { return disconnected; }));
}

}  // namespace
}  // namespace pyx
