// The real pyx-bridge program against real peers on loopback: mosquitto with
// TLS, vsftpd serving the backup feed's archives, and the Kafka mock cluster
// fed by a producer. Records flow, failover happens both ways on live data,
// every command is acknowledged once, a stored session applies at the next
// launch, and SIGTERM ends the program cleanly. Outcomes are waited for;
// nothing asserts how long anything took.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "peers/kafka_mock_peer.h"
#include "peers/mosquitto_peer.h"
#include "peers/process.h"
#include "peers/vsftpd_peer.h"
#include "support/peer_secrets.h"
#include "support/zip_builder.h"

namespace pyx {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

const std::string kTopic = "pyx.timing";
const std::string kBase = "pyx/zelt/e2e-race/";

// Kafka carries car 7, the FTP server car 99: where a pass comes from shows
// which feed is active.
std::string kafkaPass(int lap) {
  return R"({"type":"pass","data":{"ID":"K)" + std::to_string(lap) + R"(","DT":"25.06.2023 14:31:02.500","BB":7,"LP":)" +
         std::to_string(lap) + R"(,"DR":1,"ST":"I1","IT":31000}})";
}

std::string ftpDocument(int lap) {
  return "<FILE><PASS><ID>F" + std::to_string(lap) +
         "</ID><DT>25.06.2023 14:31:02.500</DT><BB>99</BB><LP>" + std::to_string(lap) +
         "</LP><DR>1</DR><ST>I1</ST><IT>32000</IT></PASS></FILE>";
}

// The exit status of a child, waited for up to `limit`.
std::optional<int> waitExit(pid_t pid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

class BridgeProgramTest : public ::testing::Test {
 protected:
  BridgeProgramTest() {
    kafka.createTopic(kTopic);
    std::filesystem::create_directories(ftpRoot.path() / "changes");
    std::filesystem::permissions(ftpRoot.path() / "changes", std::filesystem::perms::all);
    ftp = std::make_unique<test::VsftpdPeer>(ftpRoot.path());
    std::map<std::string, std::string> secrets = test::lanPeerSecrets(broker, *ftp, kafka, kTopic);
    secrets.insert({
        {"SESSION", "E2E Race"},
        // A fresh group: the mock holds a departed member's partitions.
        {"KAFKA_GROUP_ID", "pyx-e2e-" + std::to_string(::getpid())},
        {"KAFKA_OPTIONS", "fetch.wait.max.ms=50"},
        {"MQTT_CLIENT_ID", "pyx-e2e"},
        // The probes of the device report go to loopback too.
        {"SFTP_HOST", "127.0.0.1"},
        {"STATUS_LISTEN", "off"},
    });
    test::writeSecretsFile(configDir.path(), secrets);
  }

  std::unique_ptr<test::PeerProcess> launch(const std::string& logName) {
    logFile = stateDir.path() / logName;
    return std::make_unique<test::PeerProcess>(
        std::vector<std::string>{PYX_BRIDGE, "--config-dir", configDir.path().string(), "--state-dir",
                                 stateDir.path().string()},
        logFile);
  }

  void addArchive(int version) {
    const auto name = ftpRoot.path() / "changes" / ("E2E_UPDATE_V_" + std::to_string(version) + ".ZIP");
    const auto temporary = ftpRoot.path() / "changes" / ".incoming";
    std::ofstream(temporary, std::ios::binary) << test::buildZip(ftpDocument(version));
    std::filesystem::permissions(temporary, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                                std::filesystem::perms::group_read |
                                                std::filesystem::perms::others_read);
    std::filesystem::rename(temporary, name);
  }

  void command(const std::string& payload) {
    const std::string line = "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker.tlsPort()) + " --cafile " +
                             broker.caFile() + " -u " + test::MosquittoBroker::kUser + " -P " +
                             test::MosquittoBroker::kPassword + " -q 1 -t pyx/ctrl/cmd -m '" + payload + "'";
    ASSERT_EQ(std::system(line.c_str()), 0) << line;
  }

  // Runs `step` every `period` until `done()` holds or the cap passes.
  template <class Step, class Done>
  bool keepGoingUntil(Step step, Done done, std::chrono::milliseconds period = 200ms,
                      std::chrono::seconds cap = 60s) {
    const auto until = std::chrono::steady_clock::now() + cap;
    while (std::chrono::steady_clock::now() < until) {
      step();
      if (done()) return true;
      std::this_thread::sleep_for(period);
    }
    return false;
  }

  std::vector<test::MqttReceived> on(const test::MqttSubscriber& sub, const std::string& topic) const {
    std::vector<test::MqttReceived> out;
    for (const auto& m : sub.received()) {
      if (m.topic == topic) out.push_back(m);
    }
    return out;
  }

  std::string lastStatus(const test::MqttSubscriber& sub) const {
    const auto statuses = on(sub, "pyx/ctrl/status");
    return statuses.empty() ? "" : statuses.back().payload;
  }

  std::string lastAck() const {
    const auto acks = on(*subscriber, "pyx/ctrl/ack");
    return acks.empty() ? "" : acks.back().payload;
  }

  std::string bridgeLog() const { return test::readFile(logFile); }

  std::vector<std::string> presence(const test::MqttSubscriber& sub) const {
    std::vector<std::string> states;
    for (const auto& m : on(sub, "pyx/ctrl/presence")) states.push_back(m.payload);
    return states;
  }

  test::MosquittoBroker broker;
  test::KafkaMockCluster kafka;
  test::TempDir ftpRoot;
  std::unique_ptr<test::VsftpdPeer> ftp;
  test::TempDir configDir;
  test::TempDir stateDir;
  std::filesystem::path logFile;
  std::unique_ptr<test::MqttSubscriber> subscriber;
};

TEST_F(BridgeProgramTest, FailsOverBothWaysOnLiveDataAndStopsCleanly) {
  test::MqttSubscriber sub(broker, "pyx/#");
  auto bridge = launch("bridge.log");
  ASSERT_TRUE(sub.waitFor(1)) << bridgeLog();

  // Primary: Kafka passes flow; the backup's archives are held back.
  int lap = 0;
  int version = 0;
  const auto feedBoth = [&] {
    kafka.produce(kTopic, kafkaPass(++lap));
    addArchive(++version);
  };
  ASSERT_TRUE(keepGoingUntil(feedBoth, [&] { return on(sub, kBase + "car/7/pass").size() >= 3; }))
      << bridgeLog();
  EXPECT_THAT(lastStatus(sub), HasSubstr(R"("activeSource":"primary")"));
  EXPECT_TRUE(on(sub, kBase + "car/99/pass").empty());
  // The device report with every configured server reachable, retained: a
  // dashboard subscribing now gets it at once.
  ASSERT_TRUE(keepGoingUntil([] {}, [&] { return !on(sub, "pyx/ctrl/device").empty(); })) << bridgeLog();
  const test::MqttSubscriber late(broker, "pyx/ctrl/device");
  ASSERT_TRUE(late.waitFor(1));
  const test::MqttReceived device = late.received().front();
  EXPECT_TRUE(device.retained);
  EXPECT_EQ(device.qos, 1);
  EXPECT_THAT(device.payload, HasSubstr(R"("reach":{"ftp":true,"hivemq":true,"kafka":true})"));

  // Kafka falls silent: after 5 s the backup takes over and its passes flow.
  const auto feedBackup = [&] { addArchive(++version); };
  ASSERT_TRUE(keepGoingUntil(feedBackup, [&] {
    return lastStatus(sub).find(R"("activeSource":"backup")") != std::string::npos &&
           !on(sub, kBase + "car/99/pass").empty();
  })) << bridgeLog();

  // Kafka is back: after the backup's 10 s dwell the primary returns.
  ASSERT_TRUE(keepGoingUntil(feedBoth, [&] {
    return lastStatus(sub).find(R"("activeSource":"primary")") != std::string::npos;
  })) << bridgeLog();
  const std::size_t kafkaSeen = on(sub, kBase + "car/7/pass").size();
  ASSERT_TRUE(keepGoingUntil(feedBoth, [&] { return on(sub, kBase + "car/7/pass").size() > kafkaSeen; }));

  // SIGTERM: a clean stop, the broker told with a disconnect, the
  // presence topic told first.
  ASSERT_EQ(::kill(bridge->pid(), SIGTERM), 0);
  EXPECT_EQ(waitExit(bridge->pid(), 20s), 0) << bridgeLog();
  EXPECT_THAT(bridgeLog(), HasSubstr("PYXAPP stopped"));
  EXPECT_THAT(broker.log(), HasSubstr("Client pyx-e2e disconnected."));
  EXPECT_TRUE(keepGoingUntil([] {}, [&] { return presence(sub) == std::vector<std::string>{"online", "offline"}; },
                             100ms, 5s))
      << testing::PrintToString(presence(sub));
}

TEST_F(BridgeProgramTest, PresenceSaysOfflineAsSoonAsTheBridgeDies) {
  test::MqttSubscriber sub(broker, "pyx/ctrl/presence");
  auto bridge = launch("bridge.log");
  ASSERT_TRUE(keepGoingUntil([] {}, [&] { return presence(sub) == std::vector<std::string>{"online"}; }))
      << bridgeLog();
  // Retained: a dashboard that subscribes later hears it at once.
  const test::MqttSubscriber late(broker, "pyx/ctrl/presence");
  ASSERT_TRUE(late.waitFor(1));
  EXPECT_TRUE(late.received().front().retained);
  EXPECT_EQ(late.received().front().payload, "online");

  // No disconnect, no last word: the broker's will says it, at once, not
  // after the keep-alive, since the kernel closes the connection.
  ASSERT_EQ(::kill(bridge->pid(), SIGKILL), 0);
  waitExit(bridge->pid(), 20s);
  EXPECT_TRUE(keepGoingUntil([] {}, [&] { return presence(sub) == std::vector<std::string>{"online", "offline"}; },
                             100ms, 10s))
      << testing::PrintToString(presence(sub));
  const test::MqttSubscriber after(broker, "pyx/ctrl/presence");
  ASSERT_TRUE(after.waitFor(1));
  EXPECT_EQ(after.received().front().payload, "offline");
}

TEST_F(BridgeProgramTest, EveryCommandIsAcknowledgedOnceAndASessionAppliesAtTheRestartItTriggers) {
  subscriber = std::make_unique<test::MqttSubscriber>(broker, "pyx/ctrl/#");
  const test::MqttSubscriber& sub = *subscriber;
  auto bridge = launch("bridge.log");
  ASSERT_TRUE(keepGoingUntil([] {}, [&] { return !lastStatus(sub).empty(); })) << bridgeLog();

  const std::vector<std::pair<std::string, std::string>> commands = {
      {R"({"cmd":"set_poll_interval","id":"c1","args":{"seconds":0.5}})",
       R"({"cmd":"set_poll_interval","detail":"pollInterval=0.5s","id":"c1","ok":true})"},
      {R"({"cmd":"reconnect","id":"c2"})", R"({"cmd":"reconnect","detail":"reconnecting","id":"c2","ok":true})"},
      {R"({"cmd":"resend_snapshot","id":"c3"})",
       R"({"cmd":"resend_snapshot","detail":"snapshot requested","id":"c3","ok":true})"},
      {R"({"cmd":"set_log_level","id":"c4","args":{"level":"debug"}})",
       R"({"cmd":"set_log_level","detail":"logLevel=debug","id":"c4","ok":true})"},
      {R"({"cmd":"join_wifi","id":"c5","args":{"ssid":"Pit","password":"pw"}})",
       R"({"cmd":"join_wifi","detail":"joining Wi-Fi 'Pit'","id":"c5","ok":true})"},
      {R"({"cmd":"set_session","id":"c6","args":{"name":"Race Two"}})",
       R"({"cmd":"set_session","detail":"session=Race Two","id":"c6","ok":true})"},
      {R"({"cmd":"restart","id":"c7"})", R"({"cmd":"restart","detail":"restarting","id":"c7","ok":true})"},
      {R"({"cmd":"warp","id":"c8"})",
       R"x({"cmd":"invalid","detail":"badArgument(\"unknown command 'warp'\")","ok":false})x"},
  };
  // The bridge's connections as the broker saw them.
  const auto connections = [&] {
    const std::string log = broker.log();
    std::size_t count = 0;
    for (std::size_t at = log.find(" as pyx-e2e "); at != std::string::npos; at = log.find(" as pyx-e2e ", at + 1)) {
      ++count;
    }
    return count;
  };
  int probe = 0;
  for (const auto& [payload, ack] : commands) {
    const std::size_t before = on(sub, "pyx/ctrl/ack").size();
    const std::size_t connected = connections();
    command(payload);
    ASSERT_TRUE(keepGoingUntil([] {}, [&] { return on(sub, "pyx/ctrl/ack").size() > before; }, 50ms))
        << payload << "\n" << bridgeLog() << broker.log();
    EXPECT_EQ(on(sub, "pyx/ctrl/ack").back().payload, ack);
    // A restart keeps its connection (the broker settings did not change),
    // so the subscription never lapses: the next command is answered by the
    // new start.
    if (ack.find("restarting") != std::string::npos || ack.find("session=") != std::string::npos) {
      ASSERT_TRUE(keepGoingUntil(
          [&] {
            command(R"({"cmd":"set_log_level","id":"probe-)" + std::to_string(++probe) +
                    R"(","args":{"level":"info"}})");
          },
          [&] {
            std::this_thread::sleep_for(300ms);
            return lastAck().find("\"probe-" + std::to_string(probe) + "\"") != std::string::npos;
          }))
          << bridgeLog();
      EXPECT_EQ(connections(), connected) << broker.log();
    }
  }
  // Two restarts later the bridge is back and still answers.
  command(R"({"cmd":"set_poll_interval","id":"c9","args":{"seconds":0.25}})");
  ASSERT_TRUE(keepGoingUntil([] {}, [&] { return lastAck().find("\"c9\"") != std::string::npos; }, 50ms))
      << bridgeLog();
  std::this_thread::sleep_for(1s);  // room for a duplicate to show up
  std::map<std::string, int> perPayload;
  for (const auto& m : on(sub, "pyx/ctrl/ack")) ++perPayload[m.payload];
  for (const auto& [payload, count] : perPayload) EXPECT_EQ(count, 1) << payload;
  // The session applied at the restart it triggered.
  ASSERT_TRUE(keepGoingUntil([] {}, [&] {
    return lastStatus(sub).find(R"("session":"Race Two")") != std::string::npos;
  })) << bridgeLog();

  ASSERT_EQ(::kill(bridge->pid(), SIGTERM), 0);
  ASSERT_EQ(waitExit(bridge->pid(), 20s), 0) << bridgeLog();
  bridge.reset();

  // The stored session holds at the next launch too. (The retained status
  // already names it, so the launch's own start line is what tells.)
  auto again = launch("bridge-again.log");
  ASSERT_TRUE(keepGoingUntil([] {}, [&] { return bridgeLog().find("session=Race Two") != std::string::npos; }))
      << bridgeLog();
  ASSERT_TRUE(keepGoingUntil([] {}, [&] { return lastStatus(sub).find(R"("session":"Race Two")") != std::string::npos; }));
  ASSERT_EQ(::kill(again->pid(), SIGTERM), 0);
  EXPECT_EQ(waitExit(again->pid(), 20s), 0) << bridgeLog();
}

}  // namespace
}  // namespace pyx
