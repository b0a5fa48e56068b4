// The fault matrix's stack: every peer on loopback, the simulator feeding
// both feeds, the real bridge, and a persistent subscriber whose messages
// are matched with the simulator's stamp log. A thread reads the bridge's
// metrics page every 100 ms so that its counts survive its restarts;
// everything else runs on the harness thread.
#include "faults/fault_stack.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "faults/child_process.h"
#include "faults/metrics_scrape.h"
#include "faults/server_downloads.h"
#include "peers/delay_proxy.h"
#include "peers/mosquitto_peer.h"
#include "peers/process.h"
#include "peers/sshd_peer.h"
#include "peers/vsftpd_peer.h"

namespace pyx::faults {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kCommandTopic = "pyx/ctrl/cmd";
constexpr std::string_view kAckTopic = "pyx/ctrl/ack";
// A received topic under this prefix counts toward `received` but not toward `timingReceived`.
constexpr std::string_view kControlPrefix = "pyx/ctrl/";
constexpr const char* kKafkaTopic = "timing";
// The session is "Race": the bridge's timing topics are under its slug.
constexpr const char* kSession = "Race";
// Both the ledger and staleRetained strip this prefix to get the topic suffixes that stamp lines
// name.
constexpr const char* kTimingPrefix = "pyx/zelt/race/";
// The longest session the simulator runs: the matrix never reaches its end.
constexpr const char* kSessionSeconds = "172000";

// Writes a plist dict of string entries, keys and values as given. Permissions are set to owner
// read and write after the file is closed.
void writeSecrets(const fs::path& file, const std::vector<std::pair<std::string, std::string>>& entries) {
  std::ofstream out(file);
  out << "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>\n";
  for (const auto& [key, value] : entries) out << "<key>" << key << "</key><string>" << value << "</string>\n";
  out << "</dict></plist>\n";
  out.close();
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace

// Sums the changes in both counters: dropped 2 and unconfirmed 1 before, dropped 5 and unconfirmed
// 1 after, gives 3.
std::int64_t droppedBetween(const Counters& before, const Counters& after) {
  return after.dropped + after.unconfirmed - before.dropped - before.unconfirmed;
}

// Counts non-overlapping matches, since each search restarts past the previous match: "aaa" holds
// "aa" once.
std::size_t occurrences(std::string_view text, std::string_view word) {
  std::size_t count = 0;
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + word.size())) {
    ++count;
  }
  return count;
}

// Polls every 50 ms and checks `done` before the deadline, so a condition met on the last poll
// still counts. It returns the seconds elapsed, or nothing on timeout.
std::optional<double> secondsUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (done()) return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (std::chrono::steady_clock::now() - start > timeout) return std::nullopt;
    std::this_thread::sleep_for(50ms);
  }
}

struct FaultStack::Impl {
  test::TempDir dir;
  // Peers first: they outlive the bridge and the simulator.
  std::unique_ptr<test::MosquittoBroker> broker;
  std::unique_ptr<test::DelayProxy> brokerLink;
  std::unique_ptr<test::MqttSubscriber> subscriber;
  std::unique_ptr<ChildProcess> kafka;
  std::unique_ptr<test::VsftpdPeer> ftp;
  std::unique_ptr<test::SshdPeer> sftp;
  std::unique_ptr<ChildProcess> sim;
  std::unique_ptr<ChildProcess> commandPublisher;
  std::unique_ptr<ChildProcess> bridge;

  // The bridge's metrics port, picked free at construction and passed in STATUS_LISTEN.
  std::uint16_t statusPort = 0;
  // Numbers the bridge's runs; each run writes its own log file, and bridgeLogFile() names the
  // latest one.
  int bridgeRuns = 0;
  // Numbers the inject files, so one injection never overwrites another's bytes.
  int injections = 0;
  bool mountNamespace = false;

  // What the subscriber got, counted once per message.
  std::size_t seen = 0;
  std::int64_t received = 0;
  std::int64_t timingReceived = 0;
  std::vector<std::string> acks;
  std::unique_ptr<DeliveryLedger> ledger;

  // The metrics thread's state.
  std::mutex lock;
  // Guarded by `lock`: the scraper thread adds samples while the harness thread reads totals or
  // ends a run.
  CounterTotals totals;
  std::atomic<bool> stopScraping = false;
  std::thread scraper;

  fs::path ftpRoot() const { return dir.path() / "feed"; }
  fs::path changes() const { return ftpRoot() / "changes"; }
  fs::path configDir() const { return dir.path() / "config"; }
  fs::path stateDir() const { return dir.path() / "state"; }
  fs::path bridgeLogFile() const { return dir.path() / ("bridge-" + std::to_string(bridgeRuns) + ".log"); }
  fs::path simLogFile() const { return dir.path() / "sim.log"; }
  fs::path stampLogFile() const { return dir.path() / "stamps.log"; }

  // A line in events.log with the wall-clock time, to line up with the
  // subscriber's arrival times when a loss needs explaining.
  void event(const std::string& what) {
    // counters() also drains the subscriber, so each event line reflects the messages up to that
    // moment.
    const auto now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const Counters c = counters();
    std::ofstream(dir.path() / "events.log", std::ios::app)
        << std::fixed << now << " " << what << " (handed over " << c.published << ", received " << c.received
        << ", dropped " << c.dropped << ")\n";
  }

  // With PYX_FAULTS_ARTIFACTS set, the logs, the simulator's stamp log and
  // every message the subscriber got are copied there for a post-mortem.
  void keepArtifacts() {
    const char* target = std::getenv("PYX_FAULTS_ARTIFACTS");
    // Does nothing without a target, or when construction failed before the subscriber existed.
    if (target == nullptr || *target == '\0' || !subscriber) return;
    const fs::path to = fs::path(target) / dir.path().filename();
    std::error_code ignored;
    fs::create_directories(to, ignored);
    for (const auto& entry : fs::directory_iterator(dir.path(), ignored)) {
      if (entry.is_regular_file() && entry.path().extension() == ".log") {
        fs::copy_file(entry.path(), to / entry.path().filename(), fs::copy_options::overwrite_existing, ignored);
      }
    }
    if (broker) std::ofstream(to / "mosquitto.log") << broker->log();
    std::ofstream out(to / "received.txt");
    for (const test::MqttReceived& m : subscriber->received()) {
      out << std::fixed
          << std::chrono::duration<double>(m.arrival.time_since_epoch()).count() << " " << m.topic << " q"
          << m.qos << (m.retained ? " retained " : " live ") << m.payload << "\n";
    }
  }

  // Runs on the scraper thread, and also from stopBridge just before the signal, so the last
  // counts before an exit are taken. A failed fetch, such as while the bridge is down, is simply
  // skipped.
  void scrapeOnce() {
    const std::optional<std::string> page = fetchMetrics(statusPort);
    if (!page) return;
    const MetricsSample sample = parseMetrics(*page);
    const std::lock_guard guard(lock);
    totals.add(sample);
  }

  void readSubscriber() {
    const auto& messages = subscriber->received();
    for (; seen < messages.size(); ++seen) {
      const test::MqttReceived& m = messages[seen];
      // The ledger sees every message, retained and command ones included, and filters by its own
      // prefix.
      ledger->received(m.topic, m.payload);
      // For the bridge's counters' sake: a retained copy comes with every
      // (re)subscription and repeats a message already counted live.
      if (m.retained || m.topic.starts_with(kCommandTopic)) continue;
      ++received;
      if (!m.topic.starts_with(kControlPrefix)) ++timingReceived;
      if (m.topic == kAckTopic) acks.push_back(m.payload);
    }
  }

  Counters counters() {
    readSubscriber();
    MetricsSample sample;
    {
      const std::lock_guard guard(lock);
      sample = totals.totals();
    }
    return Counters{
        .accepted = sample.accepted,
        .published = sample.published,
        .engineMessages = sample.engineMessages,
        .dropped = sample.dropped,
        .unconfirmed = sample.unconfirmed,
        .received = received,
        .timingReceived = timingReceived,
        .connected = sample.connected,
        .activeSource = sample.primary ? "primary" : "backup",
    };
  }

  void startCommandPublisher() {
    // The old child is killed and reaped before the new one is made. Its input is a pipe, because
    // "-l" publishes each line read from standard input.
    commandPublisher.reset();
    commandPublisher = std::make_unique<ChildProcess>(
        std::vector<std::string>{"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker->tlsPort()),
                                 "--cafile", broker->caFile(), "-u", test::MosquittoBroker::kUser, "-P",
                                 test::MosquittoBroker::kPassword, "-i", "pyx-fault-commands", "-q", "1", "-t",
                                 std::string(kCommandTopic), "-l"},
        dir.path() / "commands.log", true);
  }

  // Writes the bytes to a numbered file and sends "WORD PATH" to the simulator. It then waits up
  // to 30 s for the count of answers plus failures in the simulator's log to grow: 2 before and 3
  // after means answered.
  void inject(const std::string& bytes, std::string_view word, std::string_view answer) {
    const fs::path file = dir.path() / ("inject-" + std::to_string(++injections) + ".bin");
    std::ofstream(file, std::ios::binary) << bytes;
    const auto answered = [&] {
      const std::string log = test::readFile(simLogFile());
      return occurrences(log, answer) + occurrences(log, "inject failed");
    };
    const std::size_t before = answered();
    // Failures are counted apart from answers, so a failure is raised with the last "inject
    // failed" line of the log.
    const std::size_t failedBefore = occurrences(test::readFile(simLogFile()), "inject failed");
    if (!sim->writeLine(std::string(word) + " " + file.string())) throw std::runtime_error("the simulator is gone");
    if (!secondsUntil([&] { return answered() > before; }, 30s)) {
      throw std::runtime_error("the simulator did not answer " + std::string(word));
    }
    if (occurrences(test::readFile(simLogFile()), "inject failed") > failedBefore) {
      const std::string log = test::readFile(simLogFile());
      const std::size_t at = log.rfind("inject failed");
      throw std::runtime_error("simulator: " + log.substr(at, log.find('\n', at) - at));
    }
  }
};

FaultStack::FaultStack(StackOptions options) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  ::signal(SIGPIPE, SIG_IGN);
  fs::create_directories(s.changes());
  // The feed's folder is opened to every user.
  fs::permissions(s.changes(), fs::perms::all);
  fs::create_directories(s.configDir());
  fs::permissions(s.configDir(), fs::perms::owner_all);

  s.broker = std::make_unique<test::MosquittoBroker>(test::MosquittoBroker::Options{.persistence = true});
  // Only the bridge connects through this proxy (MQTT_PORT is its port), so cutting the link
  // touches the bridge alone. The subscriber and mosquitto_pub reach the broker's TLS port
  // directly.
  s.brokerLink = std::make_unique<test::DelayProxy>("127.0.0.1", s.broker->tlsPort(), 0ms);
  // A persistent session from before the bridge's first message to the
  // end: the broker queues for it across every fault of the stack.
  s.subscriber = std::make_unique<test::MqttSubscriber>(*s.broker, "pyx/#",
                                                        test::MqttSubscriber::Options{.clientId = "pyx-fault-sub"});
  s.ledger = std::make_unique<DeliveryLedger>(s.stampLogFile(), kTimingPrefix);
  s.startCommandPublisher();
  s.statusPort = test::freeTcpPort();

  std::vector<std::pair<std::string, std::string>> secrets = {
      {"SESSION", kSession},
      {"MQTT_HOST", "127.0.0.1"},
      {"MQTT_PORT", std::to_string(s.brokerLink->port())},
      {"MQTT_USERNAME", test::MosquittoBroker::kUser},
      {"MQTT_PASSWORD", test::MosquittoBroker::kPassword},
      {"MQTT_CA_FILE", s.broker->caFile()},
      {"MQTT_CLIENT_ID", "pyx-faults"},
      {"STATUS_LISTEN", "127.0.0.1:" + std::to_string(s.statusPort)},
      // Every server the device report probes is on loopback too.
      {"FTP_LAN_HOST", "127.0.0.1"},
      {"SFTP_HOST", "127.0.0.1"},
      {"KAFKA_HOST", "127.0.0.1"},
  };
  std::vector<std::string> simArgs = {PYX_TRACK_SIM, "--stamp-log", s.stampLogFile().string(),
                                      "--dir", s.changes().string(), "--speed",
                                      std::to_string(options.speed), "--cars", std::to_string(options.cars),
                                      "--seed", std::to_string(options.seed), "--duration", kSessionSeconds,
                                      "--progress", "0"};
  if (options.backup == BackupFeed::ftpLan) {
    s.kafka = std::make_unique<ChildProcess>(std::vector<std::string>{PYX_KAFKA_MOCK, "--topic", kKafkaTopic},
                                             s.dir.path() / "kafka.log");
    std::string bootstrap;
    // Waits up to 10 s for a complete "bootstrap: " line. The newline check avoids reading an
    // address still being written, and 11 is the length of "bootstrap: ".
    const auto found = secondsUntil(
        [&] {
          const std::string log = test::readFile(s.dir.path() / "kafka.log");
          const std::size_t at = log.find("bootstrap: ");
          if (at == std::string::npos || log.find('\n', at) == std::string::npos) return false;
          bootstrap = log.substr(at + 11, log.find('\n', at) - at - 11);
          return true;
        },
        10s);
    if (!found) throw std::runtime_error("the mock Kafka cluster did not start");
    s.ftp = std::make_unique<test::VsftpdPeer>(s.ftpRoot());
    secrets.insert(secrets.end(), {
                                      {"FEED_MODE", "plain_ftp_lan"},
                                      {"FTP_LAN_PORT", std::to_string(s.ftp->port())},
                                      {"FTP_LAN_USERNAME", test::VsftpdPeer::kUser},
                                      {"FTP_LAN_PASSWORD", test::VsftpdPeer::kPassword},
                                      {"FTP_LAN_CHANGES_PATH", "changes"},
                                      {"KAFKA_PORT", bootstrap.substr(bootstrap.rfind(':') + 1)},
                                      {"KAFKA_TOPIC", kKafkaTopic},
                                      // A fresh group: the mock holds a departed member's partitions.
                                      {"KAFKA_GROUP_ID", "pyx-faults-" + std::to_string(::getpid())},
                                      {"KAFKA_OPTIONS", "fetch.wait.max.ms=50"},
                                  });
    simArgs.insert(simArgs.end(), {"--brokers", bootstrap, "--topic", kKafkaTopic});
  } else {
    s.sftp = std::make_unique<test::SshdPeer>(s.ftpRoot());
    secrets.insert(secrets.end(), {
                                      {"FEED_MODE", "sftp_internet"},
                                      {"SFTP_PORT", std::to_string(s.sftp->port())},
                                      {"SFTP_USERNAME", test::SshdPeer::kUser},
                                      {"SFTP_PASSWORD", test::SshdPeer::kPassword},
                                      {"SFTP_SESSION_PATH", "changes"},
                                  });
  }
  writeSecrets(s.configDir() / "Secrets.plist", secrets);
  // Normally the simulator runs before the bridge starts; with sessionAfterBridge it starts
  // further down, once the bridge is connected.
  if (!options.sessionAfterBridge) s.sim = std::make_unique<ChildProcess>(simArgs, s.simLogFile(), true);

  // The thread holds `s` by reference; the destructor stops and joins it before the members go
  // away.
  s.scraper = std::thread([&s] {
    while (!s.stopScraping) {
      s.scrapeOnce();
      std::this_thread::sleep_for(100ms);
    }
  });

  startBridge();
  if (options.sessionAfterBridge) {
    // counters().connected comes from the scraped metrics, so this also waits for the first
    // successful scrape.
    if (!secondsUntil([&] { return counters().connected; }, 60s)) {
      throw std::runtime_error("the bridge did not connect to the broker; its log:\n" + bridgeLog());
    }
    // The Kafka consumer starts at the end of the topic once it has its
    // partition, which the mock cluster hands out about 3 s after joining: a
    // timing system starting in that moment is a different fault.
    std::this_thread::sleep_for(6s);
    s.sim = std::make_unique<ChildProcess>(simArgs, s.simLogFile(), true);
  }
  // The stack counts as ready only once a timing message has gone from the simulator through the
  // bridge to the subscriber.
  if (!secondsUntil([&] { return counters().timingReceived > 0; }, 90s)) {
    throw std::runtime_error("no timing message reached the subscriber; the bridge's log:\n" + bridgeLog() +
                             "\nthe simulator's log:\n" + simLog());
  }
}

FaultStack::~FaultStack() {
  Impl& s = *impl_;
  if (s.bridge && s.bridge->alive()) {
    // A bridge stopped by SIGSTOP is continued first, so it can act on SIGTERM.
    s.bridge->signal(SIGCONT);
    stopBridge(SIGTERM);
  }
  s.stopScraping = true;
  if (s.scraper.joinable()) s.scraper.join();
  if (s.sim) {
    s.sim->signal(SIGTERM);
    // The file servers are resumed afterwards, in case a scenario left them paused. The artifacts
    // are copied last, once every log is complete.
    s.sim->waitExit(5s);
  }
  if (s.ftp) s.ftp->resume();
  if (s.sftp) s.sftp->resume();
  s.keepArtifacts();
}

Counters FaultStack::counters() { return impl_->counters(); }

std::size_t FaultStack::stamped() { return impl_->ledger->readStamps(); }

// Polls every 200 ms while anything is lost. The patience restarts only when the lost count falls,
// so a steadily draining queue keeps waiting. It returns the last tally either way.
DeliveryTally FaultStack::awaitDeliveries(std::size_t from, std::size_t to, std::chrono::milliseconds patience) {
  Impl& s = *impl_;
  s.ledger->readStamps();
  s.readSubscriber();
  DeliveryTally best = s.ledger->tally(from, to);
  auto lastProgress = std::chrono::steady_clock::now();
  while (best.lost > 0 && std::chrono::steady_clock::now() - lastProgress < patience) {
    std::this_thread::sleep_for(200ms);
    s.ledger->readStamps();
    s.readSubscriber();
    DeliveryTally now = s.ledger->tally(from, to);
    if (now.lost < best.lost) lastProgress = std::chrono::steady_clock::now();
    best = std::move(now);
  }
  return best;
}

std::vector<std::string> FaultStack::staleRetained(std::size_t to) {
  Impl& s = *impl_;
  // A clean session: the broker sends it the retained messages right after
  // the subscription, then live ones. Read until no retained copy came for
  // a while; counting every message would wait on the live stream forever.
  test::MqttSubscriber fresh(*s.broker, std::string(kTimingPrefix) + "#");
  const auto retainedCount = [&] {
    return std::ranges::count_if(fresh.received(), [](const test::MqttReceived& m) { return m.retained; });
  };
  // Stops once 1.5 s pass with no new retained copy arriving.
  for (auto count = retainedCount();;) {
    std::this_thread::sleep_for(1500ms);
    const auto now = retainedCount();
    if (now == count) break;
    count = now;
  }
  std::map<std::string, std::string> atBroker;
  for (const test::MqttReceived& m : fresh.received()) {
    if (m.retained && m.topic.starts_with(kTimingPrefix)) atBroker[m.topic.substr(std::strlen(kTimingPrefix))] = m.payload;
  }
  s.ledger->readStamps();
  std::vector<std::string> stale;
  for (const auto& [suffix, payloads] : s.ledger->currentRetained(to)) {
    const auto held = atBroker.find(suffix);
    // The broker's value is fine when it equals the last payload before `to` or any later one.
    // Otherwise "SUFFIX PAYLOAD" is listed, or "SUFFIX (none)" when the broker holds nothing for
    // the topic.
    if (held != atBroker.end() && std::ranges::find(payloads, held->second) != payloads.end()) continue;
    stale.push_back(suffix + " " + (held == atBroker.end() ? std::string("(none)") : held->second));
  }
  return stale;
}

pid_t FaultStack::bridgePid() const { return impl_->bridge ? impl_->bridge->pid() : -1; }

bool FaultStack::bridgeAlive() { return impl_->bridge && impl_->bridge->alive(); }

int FaultStack::stopBridge(int signal, std::chrono::milliseconds timeout) {
  Impl& s = *impl_;
  if (!s.bridge) return -1;
  // Scrapes right before the signal, so the counts from the run's last moments are not missed.
  s.scrapeOnce();
  s.event("bridge signal " + std::to_string(signal));
  s.bridge->signal(signal);
  std::optional<int> status = s.bridge->waitExit(timeout);
  // If the bridge does not exit in time, it is killed. The result is -1 if there is no bridge, or
  // if it still had not exited 5 s after the kill.
  if (!status) {
    s.bridge->signal(SIGKILL);
    status = s.bridge->waitExit(5s);
  }
  return status.value_or(-1);
}

void FaultStack::startBridge() {
  Impl& s = *impl_;
  if (s.bridge && s.bridge->alive()) throw std::logic_error("the bridge runs already");
  {
    const std::lock_guard guard(s.lock);
    // Closes the previous run's counts before the new process starts, so the totals span the
    // bridge's restarts.
    s.totals.endRun();
  }
  ++s.bridgeRuns;
  s.event("bridge start " + std::to_string(s.bridgeRuns));
  std::vector<std::string> argv = {PYX_BRIDGE, "--config-dir", s.configDir().string(), "--state-dir",
                                   s.stateDir().string()};
  // Wraps the bridge in unshare, giving it a private mount namespace.
  if (s.mountNamespace) argv.insert(argv.begin(), {"unshare", "--mount", "--propagation", "private", "--"});
  s.bridge = std::make_unique<ChildProcess>(argv, s.bridgeLogFile());
}

std::string FaultStack::bridgeLog() const { return test::readFile(impl_->bridgeLogFile()); }

fs::path FaultStack::stateDir() const { return impl_->stateDir(); }

void FaultStack::useMountNamespace(bool on) { impl_->mountNamespace = on; }

void FaultStack::restartBroker() {
  stopBroker();
  startBroker();
}

void FaultStack::stopBroker() {
  impl_->event("broker stop");
  impl_->broker->stop();
  impl_->event("broker stopped");
}

void FaultStack::startBroker() {
  impl_->broker->start();
  impl_->event("broker started");
  // mosquitto_pub in line mode does not come back by itself.
  impl_->startCommandPublisher();
}

void FaultStack::blackholeBrokerLink() {
  impl_->event("broker link blackholed");
  // Blackhole and reset are two ways of cutting the link; restoreBrokerLink() undoes either one.
  impl_->brokerLink->cut(test::DelayProxy::Cut::blackhole);
}

void FaultStack::resetBrokerLink() {
  impl_->event("broker link reset");
  impl_->brokerLink->cut(test::DelayProxy::Cut::reset);
}

void FaultStack::restoreBrokerLink() {
  impl_->brokerLink->restore();
  impl_->event("broker link restored");
}

void FaultStack::freezeKafkaBroker() {
  // SIGSTOP freezes the mock Kafka cluster in place; thawKafkaBroker() sends SIGCONT.
  if (impl_->kafka) impl_->kafka->signal(SIGSTOP);
  impl_->event("Kafka broker frozen");
}

void FaultStack::thawKafkaBroker() {
  if (impl_->kafka) impl_->kafka->signal(SIGCONT);
  impl_->event("Kafka broker thawed");
}

std::uint16_t FaultStack::statusPort() const { return impl_->statusPort; }

void FaultStack::pauseFtp() {
  if (impl_->ftp) impl_->ftp->pause();
  if (impl_->sftp) impl_->sftp->pause();
  impl_->event("file server frozen");
}

void FaultStack::resumeFtp() {
  if (impl_->ftp) impl_->ftp->resume();
  if (impl_->sftp) impl_->sftp->resume();
  impl_->event("file server resumed");
}

void FaultStack::replaceSftpHostKey() {
  if (!impl_->sftp) throw std::logic_error("this stack has no SFTP server");
  impl_->sftp->stop();
  impl_->sftp->replaceHostKey();
  impl_->sftp->start();
}

void FaultStack::restoreSftpHostKey() {
  if (!impl_->sftp) throw std::logic_error("this stack has no SFTP server");
  impl_->sftp->stop();
  impl_->sftp->restoreHostKey();
  impl_->sftp->start();
}

// Commands go through the simulator's standard input; the result of writeLine is not checked.
void FaultStack::pauseKafkaFeed() { impl_->sim->writeLine("pause"); }

void FaultStack::resumeKafkaFeed() { impl_->sim->writeLine("resume"); }

std::string FaultStack::injectArchive(const std::string& bytes) {
  Impl& s = *impl_;
  s.inject(bytes, "inject-archive", "injected archive");
  s.event("archive injected");
  const std::string log = test::readFile(s.simLogFile());
  // 17 is the length of "injected archive "; the version is the rest of the last such line.
  const std::size_t at = log.rfind("injected archive ") + 17;
  const std::string version = log.substr(at, log.find('\n', at) - at);
  // The simulator's names end in "_UPDATE_V_", the version zero-padded, and ".ZIP".
  for (const auto& entry : fs::directory_iterator(s.changes())) {
    const std::string name = entry.path().filename().string();
    const std::size_t marker = name.rfind("_V_");
    const std::size_t end = name.rfind('.');
    if (marker == std::string::npos || end == std::string::npos || end < marker) continue;
    const std::string digits = name.substr(marker + 3, end - marker - 3);
    // Strips leading zeros but keeps one digit: "00042" gives "42", and "000" gives "0".
    const std::size_t first = std::min(digits.find_first_not_of('0'), digits.size() - 1);
    if (digits.substr(first) == version) return name;
  }
  throw std::runtime_error("the simulator's archive " + version + " is not in the feed's folder");
}

void FaultStack::capFtpRate(bool on) {
  if (!impl_->ftp) throw std::logic_error("this stack has no FTP server");
  // kFtpBytesPerSecond while on; no cap while off.
  impl_->ftp->setMaxRate(on ? std::optional(kFtpBytesPerSecond) : std::nullopt);
  impl_->event(on ? "FTP rate capped" : "FTP rate uncapped");
}

bool FaultStack::ftpSendingPartway(const std::string& fileName) {
  return impl_->ftp && sendingPartway(impl_->ftp->pid(), fileName);
}

void FaultStack::injectEnvelope(const std::string& bytes) {
  impl_->inject(bytes, "inject-envelope", "injected envelope");
}

void FaultStack::sendCommand(const std::string& payload, bool retained) {
  Impl& s = *impl_;
  // Line mode sends each line as one message: a payload that is empty,
  // spans lines or is retained goes out on its own.
  if (retained || payload.empty() || payload.find('\n') != std::string::npos) {
    // The same file is rewritten on every call. Each one-off publisher is waited on for up to 15
    // s, and its exit status is not checked.
    const fs::path file = s.dir.path() / "command.bin";
    std::ofstream(file, std::ios::binary) << payload;
    std::vector<std::string> argv = {"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(s.broker->tlsPort()),
                                     "--cafile", s.broker->caFile(), "-u", test::MosquittoBroker::kUser, "-P",
                                     test::MosquittoBroker::kPassword, "-q", "1", "-t", std::string(kCommandTopic)};
    if (retained) argv.push_back("-r");
    if (payload.empty()) {
      argv.push_back("-n");
    } else {
      argv.insert(argv.end(), {"-f", file.string()});
    }
    ChildProcess once(argv, s.dir.path() / "commands.log");
    once.waitExit(15s);
    return;
  }
  // If the line-mode publisher has exited or its pipe is closed, a new one is started and the line
  // is tried once more.
  if (!s.commandPublisher->alive() || !s.commandPublisher->writeLine(payload)) {
    s.startCommandPublisher();
    if (!s.commandPublisher->writeLine(payload)) throw std::runtime_error("mosquitto_pub does not take commands");
  }
}

std::vector<std::string> FaultStack::acknowledgements() {
  impl_->readSubscriber();
  // A copy of every acknowledgement received since the stack started.
  return impl_->acks;
}

std::string FaultStack::simLog() const { return test::readFile(impl_->simLogFile()); }

}  // namespace pyx::faults
