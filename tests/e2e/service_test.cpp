// The real pyx-bridge program as a systemd service sees it: the
// notifications on $NOTIFY_SOCKET (ready once the status page listens,
// watchdog pings, reloading and ready again around SIGHUP, stopping), and
// SIGHUP reading the configuration files again: the next messages go out
// under the new session's topic, and a file edited into a mistake keeps the
// running configuration. Console output, a local folder feed, no servers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "peers/process.h"
#include "support/bridge_process.h"
#include "support/peer_secrets.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace pyx {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The service manager's end of $NOTIFY_SOCKET: a datagram socket in a
// scratch folder.
class NotifySocket {
 public:
  NotifySocket() : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path().c_str(), sizeof address.sun_path - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("notify socket: " + std::string(std::strerror(errno)));
    }
  }
  ~NotifySocket() { ::close(fd_); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  std::string path() const { return (dir_.path() / "notify").string(); }

  // True once a datagram equal to `text` arrived; the ones before it are
  // kept in seen(). False when none came within the patience.
  bool waitFor(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + test::BridgeProcess::kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&ready, 1, 100) != 1) continue;
      char buffer[512];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) continue;
      const std::string got(buffer, static_cast<std::size_t>(n));
      seen_ += got + "\n";
      if (got == text) return true;
    }
    return false;
  }

  const std::string& seen() const { return seen_; }

 private:
  test::TempDir dir_;
  int fd_;
  std::string seen_;
};

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() { std::filesystem::create_directories(updates()); }

  std::filesystem::path updates() const { return feedDir.path() / "updates"; }

  void writeSecrets(const std::string& session, std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> entries = {
        {"SESSION", session},
        {"FEED_MODE", "local_directory"},
        {"LOCAL_CHANGES_PATH", updates().string()},
        {"STATUS_LISTEN", "127.0.0.1:" + std::to_string(statusPort)},
        // The device report's reachability probes stay on loopback.
        {"MQTT_HOST", "127.0.0.1"},
        {"KAFKA_HOST", "127.0.0.1"},
        {"FTP_LAN_HOST", "127.0.0.1"},
        {"SFTP_HOST", "127.0.0.1"},
    };
    entries.merge(extra);
    test::writeSecretsFile(configDir.path(), entries);
  }

  // Update `version` with one pass of car 7 on lap `version`, renamed into
  // place so the bridge never reads it half written.
  void addArchive(int version) {
    const auto temporary = updates() / ".incoming";
    std::ofstream(temporary, std::ios::binary) << test::buildZip(
        "<FILE><PASS><ID>F" + std::to_string(version) + "</ID><DT>25.06.2023 14:31:02.500</DT><BB>7</BB><LP>" +
        std::to_string(version) + "</LP><DR>1</DR><ST>I1</ST><IT>32000</IT></PASS></FILE>");
    std::filesystem::rename(temporary, updates() / ("HEAT_UPDATE_V_" + std::to_string(version) + ".ZIP"));
  }

  test::TempDir feedDir;
  test::TempDir configDir;
  test::TempDir stateDir;
  NotifySocket notify;
  const std::uint16_t statusPort = test::freeTcpPort();
};

TEST_F(ServiceTest, NotifiesTheServiceManagerAndReloadsItsFilesOnSighup) {
  writeSecrets("Heat One");
  addArchive(1);
  test::BridgeProcess bridge(
      {"--console", "--config-dir", configDir.path().string(), "--state-dir", stateDir.path().string()},
      {"NOTIFY_SOCKET=" + notify.path(), "WATCHDOG_USEC=1000000", "WATCHDOG_PID"});

  // Ready means the status page answers already.
  ASSERT_TRUE(notify.waitFor("READY=1")) << notify.seen() << bridge.err();
  EXPECT_TRUE(test::waitForPort("127.0.0.1", statusPort, std::chrono::milliseconds(1)));
  ASSERT_TRUE(bridge.waitForOut(R"(pyx/zelt/heat-one/car/7/pass  {"bib":"7","driver":1,"lap":1)")) << bridge.err();
  // The watchdog asked for is fed from the loop.
  ASSERT_TRUE(notify.waitFor("WATCHDOG=1")) << notify.seen();

  // The session changed in the file: the next update goes out under it.
  writeSecrets("Heat Two");
  ASSERT_EQ(::kill(bridge.pid(), SIGHUP), 0);
  ASSERT_TRUE(notify.waitFor("RELOADING=1")) << notify.seen() << bridge.err();
  ASSERT_TRUE(notify.waitFor("READY=1")) << notify.seen();
  ASSERT_TRUE(bridge.waitForErr("session=Heat Two")) << bridge.err();
  addArchive(2);
  ASSERT_TRUE(bridge.waitForOut(R"(pyx/zelt/heat-two/car/7/pass  {"bib":"7","driver":1,"lap":2)")) << bridge.err();

  // A file edited into a mistake: the bridge goes on as it was.
  writeSecrets("Heat Three", {{"MQTT_PASSWROD", "x"}});
  ASSERT_EQ(::kill(bridge.pid(), SIGHUP), 0);
  ASSERT_TRUE(bridge.waitForErr("configuration not reloaded, the previous one stays in force")) << bridge.err();
  EXPECT_THAT(bridge.err(), HasSubstr("MQTT_PASSWROD"));
  addArchive(3);
  ASSERT_TRUE(bridge.waitForOut(R"(pyx/zelt/heat-two/car/7/pass  {"bib":"7","driver":1,"lap":3)")) << bridge.err();
  EXPECT_THAT(bridge.out(), Not(HasSubstr("heat-three")));

  EXPECT_EQ(bridge.stop(SIGTERM), 0) << bridge.err();
  EXPECT_TRUE(notify.waitFor("STOPPING=1")) << notify.seen();
}

// Under systemd each line goes to the journal once, marked with its
// priority, and the log level an operator stored holds from the launch on.
TEST_F(ServiceTest, InTheJournalLinesCarryTheirPriorityAndTheStoredLogLevelHolds) {
  writeSecrets("Heat One");
  std::ofstream(stateDir.path() / "preferences.json") << R"({"pyx.runtimeOverrides":{"log_level":"notice"}})";
  addArchive(1);
  test::BridgeProcess bridge(
      {"--console", "--config-dir", configDir.path().string(), "--state-dir", stateDir.path().string()}, {}, true);
  ASSERT_TRUE(bridge.waitForOut(R"(pyx/zelt/heat-one/car/7/pass)")) << bridge.err();
  EXPECT_EQ(bridge.stop(SIGTERM), 0) << bridge.err();
  EXPECT_THAT(bridge.err(), HasSubstr("<5>PYXAPP stopping on SIGTERM\n"));
  EXPECT_THAT(bridge.err(), HasSubstr("<5>PYXAPP stopped\n"));
  EXPECT_THAT(bridge.err(), Not(HasSubstr("PYXAPP start:")));  // info, below the level
}

}  // namespace
}  // namespace pyx
