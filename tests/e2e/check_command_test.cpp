// `pyx-bridge check` against real peers on loopback: mosquitto with TLS,
// vsftpd serving a folder with one update archive, and the Kafka mock
// cluster. A good configuration passes; each wrong setting fails with the
// line that names it, and the exit status says whether all passed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "peers/kafka_mock_peer.h"
#include "peers/mosquitto_peer.h"
#include "peers/vsftpd_peer.h"
#include "support/bridge_process.h"
#include "support/peer_secrets.h"
#include "support/zip_builder.h"

namespace pyx {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The topic is created in the mock cluster and passed into every case's settings. The "unknown
// topic" case swaps it for one that was never created.
const std::string kTopic = "pyx.timing";

// Members are built in declaration order, so the broker, the Kafka mock and the scratch root exist
// before the constructor body runs. The FTP server is started last, once its folder and archive
// are in place.
class CheckCommandTest : public ::testing::Test {
 protected:
  CheckCommandTest() {
    // Creating the topic up front is what lets the good case report "topic pyx.timing with 1
    // partition".
    kafka.createTopic(kTopic);
    const auto changes = ftpRoot.path() / "changes";
    std::filesystem::create_directories(changes);
    std::filesystem::permissions(changes, std::filesystem::perms::all);
    // The "_V_3" in the name is what the good case expects back as "update 3 read and decoded".
    const auto archive = changes / "CHECK_UPDATE_V_3.ZIP";
    // The document holds one PASS element, which is where the "(1 record)" in the good feed line
    // comes from.
    std::ofstream(archive, std::ios::binary) << test::buildZip(
        "<FILE><PASS><ID>F1</ID><DT>25.06.2023 14:31:02.500</DT><BB>7</BB><LP>1</LP><DR>1</DR>"
        "<ST>I1</ST><IT>32000</IT></PASS></FILE>");
    // Sets the archive to mode 0644: owner read and write, group and others read.
    std::filesystem::permissions(archive, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                              std::filesystem::perms::group_read | std::filesystem::perms::others_read);
    ftp = std::make_unique<test::VsftpdPeer>(ftpRoot.path());
  }

  // Holds one run's result. `status` stays empty if no exit status was obtained, `lines` is
  // standard output split into lines, and `err` is standard error, which is appended to assertion
  // messages.
  struct Outcome {
    std::optional<int> status;
    std::vector<std::string> lines;
    std::string err;
  };

  // Runs the check over `entries`.
  Outcome check(const std::map<std::string, std::string>& entries) {
    // Fresh configuration and state folders on every call, so no case sees files left by another.
    const test::TempDir configDir;
    const test::TempDir stateDir;
    test::writeSecretsFile(configDir.path(), entries);
    test::BridgeProcess process(
        {"check", "--config-dir", configDir.path().string(), "--state-dir", stateDir.path().string()}, {});
    const std::optional<int> status = process.exitStatus();
    std::vector<std::string> lines;
    std::istringstream out(process.out());
    // Splitting with getline yields no empty last element for a trailing newline, so three printed
    // lines give a size of 3.
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    return {status, lines, process.err()};
  }

  test::MosquittoBroker broker;
  test::KafkaMockCluster kafka;
  test::TempDir ftpRoot;
  std::unique_ptr<test::VsftpdPeer> ftp;
};

TEST_F(CheckCommandTest, AGoodConfigurationPassesAndEachWrongSettingIsNamed) {
  const std::string mqtt = "127.0.0.1:" + std::to_string(broker.tlsPort());
  struct Case {
    std::string name;
    std::map<std::string, std::string> changes;
    // Each expected string is matched as a prefix with StartsWith. `feedEnd` is matched with
    // EndsWith, and its empty default matches any line, so only the failing feed cases set it.
    std::string broker;  // the start of each line, in order
    std::string kafka;
    std::string feed;
    std::string feedEnd;  // and how the feed line ends, when it failed
  };
  const std::vector<Case> cases = {
      {"good", {}, "broker: ok (" + mqtt + ", TLS verified, logged in as bridge)",
       "kafka: ok (" + kafka.bootstraps() + ", topic pyx.timing with 1 partition)",
       "feed: ok (127.0.0.1:" + std::to_string(ftp->port()) +
           ", 1 update archive in changes, update 3 read and decoded (1 record))"},
      // A certificate from the broker's CA, but not the CA itself.
      {"wrong CA", {{"MQTT_CA_FILE", broker.clientCertFile()}},
       "broker: TLS certificate verify failed: self-signed certificate in certificate chain \u2014 check "
       "MQTT_CA_FILE",
       "kafka: ok", "feed: ok"},
      // The certificate names 127.0.0.1 and localhost only.
      {"host the certificate does not name", {{"MQTT_HOST", "127.0.0.2"}},
       "broker: TLS certificate verify failed: the broker's certificate does not name 127.0.0.2 \u2014 check "
       "MQTT_HOST, MQTT_CA_FILE",
       "kafka: ok", "feed: ok"},
      {"wrong broker password", {{"MQTT_PASSWORD", "not-the-password"}},
       "broker: login to " + mqtt + " failed: connection refused: not authorized \u2014 check MQTT_USERNAME, "
       "MQTT_PASSWORD",
       "kafka: ok", "feed: ok"},
      {"wrong feed password", {{"FTP_LAN_PASSWORD", "not-the-password"}}, "broker: ok", "kafka: ok",
       "feed: all connection attempts failed: unexpected FTP reply 530",
       "\u2014 check FTP_LAN_USERNAME, FTP_LAN_PASSWORD"},
      {"missing folder", {{"FTP_LAN_CHANGES_PATH", "elsewhere"}}, "broker: ok", "kafka: ok",
       "feed: listing elsewhere failed: ", "\u2014 check FTP_LAN_CHANGES_PATH"},
      {"unknown topic", {{"KAFKA_TOPIC", "pyx.nothing"}}, "broker: ok",
       "kafka: the cluster at " + kafka.bootstraps() + " has no topic pyx.nothing \u2014 check KAFKA_TOPIC",
       "feed: ok"},
  };
  // Each case starts again from the peers' settings and overrides only its own keys, so one case's
  // change never carries into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> entries = test::lanPeerSecrets(broker, *ftp, kafka, kTopic);
    for (const auto& [key, value] : c.changes) entries[key] = value;
    const auto [status, lines, err] = check(entries);
    // Stops the case before lines[0] to lines[2] are read whenever fewer or more than three lines
    // came back.
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines) << err;
    EXPECT_THAT(lines[0], StartsWith(c.broker));
    EXPECT_THAT(lines[1], StartsWith(c.kafka));
    EXPECT_THAT(lines[2], StartsWith(c.feed));
    EXPECT_THAT(lines[2], ::testing::EndsWith(c.feedEnd));
    // Both password cases use this value, and it must not be echoed in the feed line.
    EXPECT_THAT(lines[2], ::testing::Not(HasSubstr("not-the-password")));
    // For example, "wrong CA" has one change, so `changes` is non-empty and the expected status is
    // 1.
    EXPECT_EQ(status, c.changes.empty() ? 0 : 1);
  }
}

}  // namespace
}  // namespace pyx
