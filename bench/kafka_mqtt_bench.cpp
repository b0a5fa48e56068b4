// The primary feed's whole path, from a message produced to Kafka to its
// arrival at an MQTT subscriber: the mock Kafka cluster, KafkaConsumer,
// KafkaSource, BridgeEngine and MqttClientPublisher over TLS to mosquitto,
// against a baseline in the same run: a plain librdkafka consumer whose
// thread hands each raw payload straight to libmosquitto run the library's
// usual way, with a network thread of its own, publishing to the same
// broker. Both consumers run with "fetch.wait.max.ms" 10 (the mock
// answers a fetch only when that wait runs out), both publish at QoS 0 (what
// a pass is published with) and both are read by a mosquitto_sub subscriber,
// whose own timestamps give the arrival times.
//
// Latency: messages produced at a steady pace, each one timed from just
// before it is produced to its arrival; p50 and p99. Throughput: bursts
// produced as fast as the producer takes them, each timed from the first
// produce to the last arrival, the two paths taking turns.
//
//   kafka_mqtt_bench [LATENCY_MESSAGES] [PER_SECOND] [BURST_MESSAGES] [ROUNDS]
//   (defaults 1000, 200, 20000 and 5)
//
// The bridge path runs on a loop thread of its own, the baseline on its
// consumer's thread; the main thread produces and reads the subscribers.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <librdkafka/rdkafka.h>
#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mqtt/mqtt_client_publisher.h"
#include "kafka/kafka_consumer.h"
#include "pass_sequence.h"
#include "peers/kafka_mock_peer.h"
#include "peers/mosquitto_peer.h"
#include "core/bridge/bridge_engine.h"
#include "core/bridge/kafka_source.h"
#include "core/base/task.h"

namespace {

using namespace pyx;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

constexpr const char* kFetchWait = "10";

// The bridge's own path, as the application wires it, on a loop thread.
class BridgePath {
 public:
  BridgePath(const test::KafkaMockCluster& cluster, const std::string& kafkaTopic,
             const test::MosquittoBroker& broker) {
    const auto executor = io_.get_executor();
    auto consumer = std::make_shared<KafkaConsumer>(
        executor, KafkaConsumer::Settings{.brokers = cluster.bootstraps(),
                                          .topic = kafkaTopic,
                                          .groupId = "pyx-bench-bridge",
                                          .options = {{"fetch.wait.max.ms", kFetchWait}}});
    source_ = std::make_shared<KafkaSource>(executor, "Swiss Timing Kafka", consumer);
    publisher_ = std::make_shared<MqttClientPublisher>(
        executor,
        MqttConfig{"127.0.0.1", broker.tlsPort(), test::MosquittoBroker::kUser,
                   test::MosquittoBroker::kPassword, "pyx-bench-bridge"},
        MqttTlsOptions{broker.caFile()});
    engine_ =
        std::make_shared<BridgeEngine>(TopicMapper("pyx/zelt", "Bench"), publisher_, 0.0, FailoverTimings{});
    run_ = Task::spawn(executor, engine_->run(source_, nullptr, std::chrono::seconds(1)));
    thread_ = std::thread([this] { io_.run(); });
  }

  ~BridgePath() {
    asio::co_spawn(io_, stop(run_, publisher_), [this](std::exception_ptr) { work_.reset(); });
    thread_.join();
  }

  BridgePath(const BridgePath&) = delete;
  BridgePath& operator=(const BridgePath&) = delete;

 private:
  static asio::awaitable<void> stop(Task run, std::shared_ptr<MqttClientPublisher> publisher) {
    run.cancel();
    co_await run.join();
    co_await publisher->disconnect();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::shared_ptr<KafkaSource> source_;
  std::shared_ptr<MqttClientPublisher> publisher_;
  std::shared_ptr<BridgeEngine> engine_;
  Task run_;
  std::thread thread_;
};

// The baseline: librdkafka's consumer and libmosquitto's client, on its own
// network thread, with nothing in between; the connection's settings and
// the bound of messages not yet written are the bridge's.
class BaselinePath {
 public:
  BaselinePath(const test::KafkaMockCluster& cluster, const std::string& kafkaTopic,
               const test::MosquittoBroker& broker, std::string mqttTopic)
      : mqttTopic_(std::move(mqttTopic)) {
    mosquitto_lib_init();
    mosq_ = mosquitto_new("pyx-bench-baseline", true, this);
    if (mosq_ == nullptr) throw std::runtime_error("mosquitto_new failed");
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_username_pw_set(mosq_, test::MosquittoBroker::kUser, test::MosquittoBroker::kPassword);
    mosquitto_tls_set(mosq_, broker.caFile().c_str(), nullptr, nullptr, nullptr, nullptr);
    mosquitto_connect_v5_callback_set(mosq_, [](mosquitto*, void* self, int rc, int, const mosquitto_property*) {
      static_cast<BaselinePath*>(self)->connected(rc);
    });
    mosquitto_publish_v5_callback_set(mosq_, [](mosquitto*, void* self, int, int, const mosquitto_property*) {
      static_cast<BaselinePath*>(self)->written();
    });
    check(mosquitto_connect(mosq_, "127.0.0.1", broker.tlsPort(), 90), "connect");
    check(mosquitto_loop_start(mosq_), "loop_start");
    {
      std::unique_lock lock(mutex_);
      if (!changed_.wait_for(lock, 10s, [&] { return connack_.has_value(); }) || *connack_ != 0) {
        throw std::runtime_error("the baseline's client was not accepted");
      }
    }

    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    char reason[512] = {};
    const std::vector<std::pair<const char*, std::string>> settings = {
        {"bootstrap.servers", cluster.bootstraps()},
        {"group.id", "pyx-bench-baseline"},
        {"auto.offset.reset", "latest"},
        {"enable.auto.commit", "true"},
        {"enable.partition.eof", "false"},
        {"fetch.wait.max.ms", kFetchWait}};
    for (const auto& [name, value] : settings) {
      if (rd_kafka_conf_set(conf, name, value.c_str(), reason, sizeof reason) != RD_KAFKA_CONF_OK) {
        rd_kafka_conf_destroy(conf);
        throw std::runtime_error(reason);
      }
    }
    consumer_ = rd_kafka_new(RD_KAFKA_CONSUMER, conf, reason, sizeof reason);
    if (consumer_ == nullptr) {
      rd_kafka_conf_destroy(conf);
      throw std::runtime_error(reason);
    }
    rd_kafka_poll_set_consumer(consumer_);
    rd_kafka_topic_partition_list_t* topics = rd_kafka_topic_partition_list_new(1);
    rd_kafka_topic_partition_list_add(topics, kafkaTopic.c_str(), RD_KAFKA_PARTITION_UA);
    const rd_kafka_resp_err_t err = rd_kafka_subscribe(consumer_, topics);
    rd_kafka_topic_partition_list_destroy(topics);
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) throw std::runtime_error(rd_kafka_err2str(err));
    thread_ = std::jthread([this](std::stop_token stop) { relay(stop); });
  }

  ~BaselinePath() {
    thread_.request_stop();
    changed_.notify_all();
    thread_.join();
    rd_kafka_consumer_close(consumer_);
    rd_kafka_destroy(consumer_);
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
  }

  BaselinePath(const BaselinePath&) = delete;
  BaselinePath& operator=(const BaselinePath&) = delete;

 private:
  static void check(int rc, const char* what) {
    if (rc != MOSQ_ERR_SUCCESS) throw std::runtime_error(std::string(what) + ": " + mosquitto_strerror(rc));
  }

  void connected(int rc) {
    const std::lock_guard lock(mutex_);
    connack_ = rc;
    changed_.notify_all();
  }

  void written() {
    const std::lock_guard lock(mutex_);
    --unwritten_;
    changed_.notify_all();
  }

  void relay(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      rd_kafka_message_t* message = rd_kafka_consumer_poll(consumer_, 200);
      if (message == nullptr) continue;
      if (message->err == RD_KAFKA_RESP_ERR_NO_ERROR && message->len > 0) {
        {
          std::unique_lock lock(mutex_);
          changed_.wait(lock, [&] { return unwritten_ < kWindow || stop.stop_requested(); });
          ++unwritten_;
        }
        mosquitto_publish(mosq_, nullptr, mqttTopic_.c_str(), static_cast<int>(message->len), message->payload, 0,
                          false);
      }
      rd_kafka_message_destroy(message);
    }
  }

  static constexpr std::size_t kWindow = 64;

  std::string mqttTopic_;
  mosquitto* mosq_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<int> connack_;   // guarded by mutex_
  std::size_t unwritten_ = 0;    // guarded by mutex_
  rd_kafka_t* consumer_ = nullptr;
  std::jthread thread_;
};

struct Latency {
  double p50Ms = 0;
  double p99Ms = 0;
  std::size_t samples = 0;
};

double millisBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Produces probes until one arrives: the group's first assignment takes a
// few seconds, and what is produced before it is never consumed.
void warmUp(test::KafkaMockCluster& cluster, const std::string& topic,
            const test::MqttSubscriber& subscriber) {
  for (int attempt = 0; attempt < 120; ++attempt) {
    cluster.produce(topic, bench::envelope(0));
    if (subscriber.waitFor(1, 500ms)) {
      std::this_thread::sleep_for(500ms);  // late probes
      return;
    }
  }
  throw std::runtime_error("nothing arrived from " + topic);
}

// Messages 1..count at `perSecond`, each timed from just before it is
// produced to its arrival.
Latency measureLatency(test::KafkaMockCluster& cluster, const std::string& topic,
                       const test::MqttSubscriber& subscriber, int count, int perSecond) {
  std::map<int, Clock::time_point> sent;
  const std::size_t before = subscriber.count();
  const auto pace = std::chrono::microseconds(1'000'000 / perSecond);
  auto next = std::chrono::steady_clock::now();
  for (int n = 1; n <= count; ++n) {
    std::this_thread::sleep_until(next);
    next += pace;
    sent[n] = Clock::now();
    cluster.send(topic, bench::envelope(n));
  }
  cluster.flush();
  subscriber.waitFor(before + count, 60s);
  std::vector<double> latencies;
  const std::vector<test::MqttReceived> arrived = subscriber.received();
  for (std::size_t i = before; i < arrived.size(); ++i) {
    const auto n = bench::sequenceOf(arrived[i].payload);
    if (const auto at = n ? sent.find(*n) : sent.end(); at != sent.end()) {
      latencies.push_back(millisBetween(at->second, arrived[i].arrival));
    }
  }
  if (latencies.empty()) throw std::runtime_error("no latency sample from " + topic);
  std::sort(latencies.begin(), latencies.end());
  return {bench::percentile(latencies, 0.50), bench::percentile(latencies, 0.99), latencies.size()};
}

// Messages per second for a burst of `count`, produced as fast as the
// producer takes them, from the first produce to the last arrival; 0 when
// not all of them arrived.
double measureBurst(test::KafkaMockCluster& cluster, const std::string& topic,
                    const test::MqttSubscriber& subscriber, int count) {
  std::this_thread::sleep_for(300ms);  // stragglers of the step before
  const std::size_t before = subscriber.count();
  const Clock::time_point start = Clock::now();
  for (int n = 1; n <= count; ++n) cluster.send(topic, bench::envelope(n));
  cluster.flush();
  if (!subscriber.waitFor(before + count, 120s)) return 0;
  return count / (millisBetween(start, subscriber.received().back().arrival) / 1000);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::optional<bench::PathRun> run = bench::pathRun(argc, argv, "kafka_mqtt_bench");
    if (!run) return 2;
    const auto [latencyCount, perSecond, burstCount, rounds] = *run;
    test::MosquittoBroker broker;
    test::KafkaMockCluster cluster;
    cluster.createTopic("bench-bridge");
    cluster.createTopic("bench-baseline");
    const test::MqttSubscriber bridgeSeen(broker, "pyx/zelt/bench/#");
    const test::MqttSubscriber baselineSeen(broker, "pyx/baseline/#");
    const BridgePath bridge(cluster, "bench-bridge", broker);
    const BaselinePath baseline(cluster, "bench-baseline", broker, "pyx/baseline/raw");
    warmUp(cluster, "bench-bridge", bridgeSeen);
    warmUp(cluster, "bench-baseline", baselineSeen);

    const Latency ours = measureLatency(cluster, "bench-bridge", bridgeSeen, latencyCount, perSecond);
    const Latency base = measureLatency(cluster, "bench-baseline", baselineSeen, latencyCount, perSecond);
    // Alternating rounds, so load from elsewhere on the machine hits both
    // paths alike; the median of each.
    std::vector<double> oursRate;
    std::vector<double> baseRate;
    for (int round = 0; round < rounds; ++round) {
      oursRate.push_back(measureBurst(cluster, "bench-bridge", bridgeSeen, burstCount));
      baseRate.push_back(measureBurst(cluster, "bench-baseline", baselineSeen, burstCount));
    }

    std::printf(
        "Kafka to MQTT, fetch.wait.max.ms=%s, QoS 0 passes; latency over %d messages at %d/s; "
        "throughput: median of %d bursts of %d (0: a burst lost messages)\n\n",
        kFetchWait, latencyCount, perSecond, rounds, burstCount);
    std::printf("| %-34s | %8s | %8s | %10s | %s |\n", "path", "p50 ms", "p99 ms", "msg/s", "bursts, msg/s");
    std::printf("|%s|%s|%s|%s|%s|\n", "------------------------------------",
                "---------:", "---------:", "-----------:", "---------------");
    const auto row = [&](const char* name, const Latency& l, const std::vector<double>& rates) {
      std::string each;
      for (const double r : rates) each += (each.empty() ? "" : " ") + std::to_string(static_cast<long>(r));
      std::printf("| %-34s | %8.2f | %8.2f | %10.0f | %s |\n", name, l.p50Ms, l.p99Ms, bench::median(rates),
                  each.c_str());
    };
    row("bridge (consumer, source, engine)", ours, oursRate);
    row("baseline (librdkafka -> mosquitto)", base, baseRate);
    std::printf("| %-34s | %7.2fx | %7.2fx | %9.2fx | |\n", "bridge / baseline", ours.p50Ms / base.p50Ms,
                ours.p99Ms / base.p99Ms, bench::median(oursRate) / bench::median(baseRate));
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "kafka_mqtt_bench: " << e.what() << "\n";
    return 1;
  }
}
