// The real pyx-bridge process on the Kafka path, from a record produced to the
// mock Kafka cluster until it arrives at an MQTT subscriber, against a
// baseline built from stock tools in the same run: kcat consuming the topic,
// piped into one mosquitto_pub that publishes each line (`-l`, one
// connection). The bridge decodes, maps and re-encodes every record; the
// baseline only copies lines. Both read the same topic at the same time, so
// every record is measured on both paths under the same load, and both fetch
// with "fetch.wait.max.ms" = 10 (the mock answers a fetch only when that wait
// runs out). Both publish at QoS 0 over TLS to mosquitto; mosquitto_sub's own
// timestamps give the arrival times.
//
// Latency: records produced at a steady pace, each timed from just before it
// is produced to its arrival; p50 and p99. Throughput: bursts produced as
// fast as the producer takes them, each timed from the first produce to the
// last arrival on each path; the median burst. Cost: the CPU time (user +
// system) each side spent from the first latency record to the last burst's
// arrival, and its peak resident memory (VmHWM) at the end; the baseline's
// processes added up.
//
//   e2e_kafka_path_bench [LATENCY_MESSAGES] [PER_SECOND] [BURST_MESSAGES] [ROUNDS]
//   (defaults 1000, 200, 20000 and 5; the bridge binary from PYX_BRIDGE, else
//   ../src/app/pyx-bridge next to this program)
//
// One thread: it produces and reads the subscribers.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pass_sequence.h"
#include "process_usage.h"
#include "peers/kafka_mock_peer.h"
#include "peers/mosquitto_peer.h"
#include "peers/process.h"
#include "peers/vsftpd_peer.h"

namespace {

using namespace pyx;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

constexpr const char* kFetchWait = "10";
constexpr const char* kTopic = "timing";

std::string bridgeBinary() {
  if (const char* given = std::getenv("PYX_BRIDGE"); given != nullptr && *given != '\0') return given;
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / ".." / "src" / "app" / "pyx-bridge")
      .lexically_normal()
      .string();
}

// The real program with a generated configuration: Kafka primary, the FTP
// backup on vsftpd over an empty folder (set PYX_BENCH_FTP_DOWN=1 to point it
// at a closed port instead), no status page.
class BridgeProcess {
 public:
  BridgeProcess(const test::KafkaMockCluster& cluster, const test::MosquittoBroker& broker) {
    std::filesystem::create_directories(ftpRoot_.path() / "changes");
    const bool ftpDown = std::getenv("PYX_BENCH_FTP_DOWN") != nullptr;
    if (!ftpDown) ftp_ = std::make_unique<test::VsftpdPeer>(ftpRoot_.path());
    const std::string kafkaPort = cluster.bootstraps().substr(cluster.bootstraps().rfind(':') + 1);
    const std::vector<std::pair<std::string, std::string>> entries = {
        {"SESSION", "Bench"},
        {"FEED_MODE", "plain_ftp_lan"},
        {"FTP_LAN_HOST", "127.0.0.1"},
        {"FTP_LAN_PORT", std::to_string(ftpDown ? test::freeTcpPort() : ftp_->port())},
        {"FTP_LAN_USERNAME", test::VsftpdPeer::kUser},
        {"FTP_LAN_PASSWORD", test::VsftpdPeer::kPassword},
        {"FTP_LAN_CHANGES_PATH", "changes"},
        {"KAFKA_HOST", "127.0.0.1"},
        {"KAFKA_PORT", kafkaPort},
        {"KAFKA_TOPIC", kTopic},
        {"KAFKA_GROUP_ID", "pyx-bench-" + std::to_string(::getpid())},
        {"KAFKA_OPTIONS", std::string("fetch.wait.max.ms=") + kFetchWait},
        {"MQTT_HOST", "127.0.0.1"},
        {"MQTT_PORT", std::to_string(broker.tlsPort())},
        {"MQTT_USERNAME", test::MosquittoBroker::kUser},
        {"MQTT_PASSWORD", test::MosquittoBroker::kPassword},
        {"MQTT_CA_FILE", broker.caFile()},
        {"MQTT_CLIENT_ID", "pyx-bench-" + std::to_string(::getpid())},
        {"SFTP_HOST", "127.0.0.1"},
        {"STATUS_LISTEN", "off"},
    };
    const auto secrets = config_.path() / "Secrets.plist";
    {
      std::ofstream out(secrets);
      out << "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>\n";
      for (const auto& [key, value] : entries) out << "<key>" << key << "</key><string>" << value << "</string>\n";
      out << "</dict></plist>\n";
    }
    std::filesystem::permissions(secrets, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    process_ = std::make_unique<test::PeerProcess>(
        std::vector<std::string>{bridgeBinary(), "--config-dir", config_.path().string(), "--state-dir",
                                 state_.path().string()},
        state_.path() / "bridge.log");
  }

  std::string log() const { return test::readFile(state_.path() / "bridge.log"); }
  bench::Usage usage() const { return bench::usageOf(process_->pid()); }

 private:
  test::TempDir ftpRoot_;
  std::unique_ptr<test::VsftpdPeer> ftp_;
  test::TempDir config_;
  test::TempDir state_;
  std::unique_ptr<test::PeerProcess> process_;
};

// kcat | mosquitto_pub -l: one consumer, one broker connection.
class StockPipe {
 public:
  StockPipe(const test::KafkaMockCluster& cluster, const test::MosquittoBroker& broker) {
    const std::string pipe = std::string("kcat -C -q -u -o end -b ") + cluster.bootstraps() + " -t " + kTopic +
                             " -X fetch.wait.max.ms=" + kFetchWait + " | mosquitto_pub -h 127.0.0.1 -p " +
                             std::to_string(broker.tlsPort()) + " --cafile " + broker.caFile() + " -u " +
                             test::MosquittoBroker::kUser + " -P " + test::MosquittoBroker::kPassword +
                             " -i pyx-bench-stock -l -t pyx/baseline/raw";
    process_ = std::make_unique<test::PeerProcess>(std::vector<std::string>{"sh", "-c", pipe},
                                                   dir_.path() / "pipe.log");
  }

  // The shell and the two tools under it.
  bench::Usage usage() const {
    std::vector<pid_t> pids = test::descendantsOf(process_->pid());
    pids.push_back(process_->pid());
    return bench::usageOf(pids);
  }

 private:
  test::TempDir dir_;
  std::unique_ptr<test::PeerProcess> process_;
};

struct Latency {
  double p50Ms = 0;
  double p99Ms = 0;
  std::size_t samples = 0;
};

double millisBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Produces probes until one arrives on both paths: the bridge's group takes
// a few seconds to form, and what is produced before is never consumed.
void warmUp(test::KafkaMockCluster& cluster, const test::MqttSubscriber& bridge, const test::MqttSubscriber& stock,
            const BridgeProcess& process) {
  for (int attempt = 0; attempt < 60; ++attempt) {
    cluster.produce(kTopic, bench::envelope(0));
    if (bridge.waitFor(1, 500ms) && stock.waitFor(1, 500ms)) {
      std::this_thread::sleep_for(500ms);  // late probes
      return;
    }
  }
  throw std::runtime_error("the probes did not arrive on both paths; bridge log:\n" + process.log());
}

// With PYX_BENCH_SAMPLES=FILE every sample is also written to FILE as
// "TOPIC SEQUENCE MS", to see when the slow ones happen.
Latency latencyOf(const test::MqttSubscriber& subscriber, std::size_t before,
                  const std::map<int, Clock::time_point>& sent) {
  const char* samplesFile = std::getenv("PYX_BENCH_SAMPLES");
  std::unique_ptr<FILE, int (*)(FILE*)> samplesOwner(
      samplesFile != nullptr ? std::fopen(samplesFile, "a") : nullptr, [](FILE* f) { return f ? std::fclose(f) : 0; });
  FILE* samples = samplesOwner.get();
  std::vector<double> latencies;
  const std::vector<test::MqttReceived>& arrived = subscriber.received();
  for (std::size_t i = before; i < arrived.size(); ++i) {
    const auto n = bench::sequenceOf(arrived[i].payload);
    if (const auto at = n ? sent.find(*n) : sent.end(); at != sent.end()) {
      latencies.push_back(millisBetween(at->second, arrived[i].arrival));
      if (samples != nullptr) {
        std::fprintf(samples, "%s %d %.3f\n", arrived[i].topic.c_str(), *n, latencies.back());
      }
    }
  }
  if (latencies.empty()) throw std::runtime_error("no latency sample");
  std::sort(latencies.begin(), latencies.end());
  return {bench::percentile(latencies, 0.50), bench::percentile(latencies, 0.99), latencies.size()};
}

// Messages per second for `count` messages from `start` to the last arrival;
// 0 when not all of them arrived.
double rateOf(const test::MqttSubscriber& subscriber, std::size_t before, int count, Clock::time_point start) {
  if (!subscriber.waitFor(before + static_cast<std::size_t>(count), 120s)) return 0;
  return count / (millisBetween(start, subscriber.received()[before + count - 1].arrival) / 1000);
}

std::string ratio(double ours, double base) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f×", base > 0 ? ours / base : 0.0);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::optional<bench::PathRun> run = bench::pathRun(argc, argv, "e2e_kafka_path_bench");
    if (!run) return 2;
    const auto [latencyCount, perSecond, burstCount, rounds] = *run;
    test::MosquittoBroker broker;
    test::KafkaMockCluster cluster;
    cluster.createTopic(kTopic);
    const test::MqttSubscriber bridgeSeen(broker, "pyx/zelt/bench/#");
    const test::MqttSubscriber stockSeen(broker, "pyx/baseline/#");
    const BridgeProcess bridge(cluster, broker);
    const StockPipe stock(cluster, broker);
    warmUp(cluster, bridgeSeen, stockSeen, bridge);

    const bench::Usage bridgeStart = bridge.usage();
    const bench::Usage stockStart = stock.usage();
    std::map<int, Clock::time_point> sent;
    const std::size_t bridgeBefore = bridgeSeen.count();
    const std::size_t stockBefore = stockSeen.count();
    const auto pace = std::chrono::microseconds(1'000'000 / perSecond);
    auto next = std::chrono::steady_clock::now();
    for (int n = 1; n <= latencyCount; ++n) {
      std::this_thread::sleep_until(next);
      next += pace;
      sent[n] = Clock::now();
      cluster.send(kTopic, bench::envelope(n));
    }
    cluster.flush();
    bridgeSeen.waitFor(bridgeBefore + latencyCount, 60s);
    stockSeen.waitFor(stockBefore + latencyCount, 60s);
    const Latency ours = latencyOf(bridgeSeen, bridgeBefore, sent);
    const Latency base = latencyOf(stockSeen, stockBefore, sent);

    std::vector<double> oursRate;
    std::vector<double> baseRate;
    for (int round = 0; round < rounds; ++round) {
      std::this_thread::sleep_for(500ms);  // stragglers of the step before
      const std::size_t bridgeFrom = bridgeSeen.count();
      const std::size_t stockFrom = stockSeen.count();
      const Clock::time_point start = Clock::now();
      for (int n = 1; n <= burstCount; ++n) cluster.send(kTopic, bench::envelope(n));
      cluster.flush();
      oursRate.push_back(rateOf(bridgeSeen, bridgeFrom, burstCount, start));
      baseRate.push_back(rateOf(stockSeen, stockFrom, burstCount, start));
    }
    const bench::Usage bridgeEnd = bridge.usage();
    const bench::Usage stockEnd = stock.usage();
    const double bridgeCpu = bridgeEnd.cpuSeconds - bridgeStart.cpuSeconds;
    const double stockCpu = stockEnd.cpuSeconds - stockStart.cpuSeconds;

    std::printf(
        "Kafka record to MQTT subscriber, fetch.wait.max.ms=%s on both sides, QoS 0 passes over TLS; latency over "
        "%d records at %d/s (%zu and %zu samples); throughput: median of %d bursts of %d (0: a burst lost "
        "messages)\n\n",
        kFetchWait, latencyCount, perSecond, ours.samples, base.samples, rounds, burstCount);
    const auto each = [](const std::vector<double>& rates) {
      std::string text;
      for (const double r : rates) text += (text.empty() ? "" : " ") + std::to_string(static_cast<long>(r));
      return text;
    };
    std::printf(
        "| path | p50 ms | p99 ms | msg/s | CPU s | peak MiB | bursts, msg/s |\n"
        "|---|---:|---:|---:|---:|---:|---|\n");
    std::printf("| pyx-bridge | %.2f | %.2f | %.0f | %.2f | %.1f | %s |\n", ours.p50Ms, ours.p99Ms,
                bench::median(oursRate), bridgeCpu, bridgeEnd.peakMiB, each(oursRate).c_str());
    std::printf("| kcat \\| mosquitto_pub -l | %.2f | %.2f | %.0f | %.2f | %.1f | %s |\n", base.p50Ms, base.p99Ms,
                bench::median(baseRate), stockCpu, stockEnd.peakMiB, each(baseRate).c_str());
    std::printf("| pyx-bridge / baseline | %s | %s | %s | %s | %s | |\n", ratio(ours.p50Ms, base.p50Ms).c_str(),
                ratio(ours.p99Ms, base.p99Ms).c_str(), ratio(bench::median(oursRate), bench::median(baseRate)).c_str(),
                ratio(bridgeCpu, stockCpu).c_str(), ratio(bridgeEnd.peakMiB, stockEnd.peakMiB).c_str());
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "e2e_kafka_path_bench: " << e.what() << "\n";
    return 1;
  }
}
