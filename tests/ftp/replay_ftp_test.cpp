// `pyx-bridge replay ftp://...` end to end: the real program, run as a child
// process, against a real vsftpd on 127.0.0.1 serving a folder of update
// archives. What it prints, how it reports a server that refuses it, and
// its exit status.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/bridge_process.h"
#include "support/replay_feed.h"
#include "peers/process.h"
#include "peers/vsftpd_peer.h"

namespace pyx {
namespace {

namespace fs = std::filesystem;
using test::BridgeProcess;
using test::kConsoleConnected;

using test::lines;

class ReplayFtpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run vsftpd and make its user";
    makeFolder(root());
    makeFolder(feed());
    server = std::make_unique<test::VsftpdPeer>(root());
  }

  static void makeFolder(const fs::path& path) {
    fs::create_directories(path);
    fs::permissions(path, fs::perms(0755));
  }

  fs::path root() const { return dir.path() / "root"; }
  fs::path feed() const { return root() / "feed"; }

  // PATH as the address writes it: relative to the login folder, or
  // absolute after a second slash.
  std::string url(const std::string& path, std::uint16_t port = 0) const {
    return std::string("ftp://") + test::VsftpdPeer::kUser + "@127.0.0.1:" +
           std::to_string(port != 0 ? port : server->port()) + "/" + path;
  }

  static std::vector<std::string> password(const std::string& password = test::VsftpdPeer::kPassword) {
    return {"PYX_FEED_PASSWORD=" + password};
  }

  test::TempDir dir;
  std::unique_ptr<test::VsftpdPeer> server;
};

TEST_F(ReplayFtpTest, ReplaysTheServersArchivesInVersionOrderThenFollowsNewOnes) {
  for (const int v : {3, 1, 2}) test::publishVersion(feed(), v);
  std::ofstream(feed() / "notes.txt") << "not an archive";
  fs::permissions(feed() / "notes.txt", fs::perms(0644));

  // The same folder, chrooted to "/", named both ways.
  test::expectReplaysInOrderThenFollows(feed(),
                                        {{"replay", url("feed"), "--interval", "0.05"},
                                         {"replay", url("/feed"), "--interval", "0.05"}},
                                        password());
}

TEST_F(ReplayFtpTest, GapsADamagedArchiveAndARestartedNumberingLoseOnlyTheDamagedArchive) {
  test::expectEveryReadableArchiveInOrder(feed(), {"replay", url("feed"), "--interval", "0.05"}, password());
}

TEST_F(ReplayFtpTest, AMissingFolderIsReportedOnceAndReplayedOnceItAppears) {
  BridgeProcess bridge({"replay", url("late"), "--interval", "0.05"}, password());
  ASSERT_TRUE(bridge.waitForErr("poll failed: directory late not found on the server\n")) << bridge.err();
  // Give the same failure a few more polls: it is not repeated.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  makeFolder(root() / "late");
  test::publishVersion(root() / "late", 1);
  const std::string expected = std::string(kConsoleConnected) + test::feedLines(1);
  ASSERT_TRUE(bridge.waitForOut(expected)) << bridge.out() << bridge.err();

  EXPECT_EQ(bridge.stop(SIGTERM), 0);
  EXPECT_EQ(bridge.out(), expected);
  EXPECT_EQ(lines(bridge.err()), std::vector<std::string>{"poll failed: directory late not found on the server"});
}

TEST_F(ReplayFtpTest, ARefusingServerIsReportedWithoutPublishingAndWithoutShowingThePassword) {
  test::publishVersion(feed(), 1);
  const std::uint16_t closedPort = test::freeTcpPort();
  struct Case {
    std::string name;
    std::string url;
    std::vector<std::string> env;
    std::string error;  // how the one error line starts
    std::optional<int> exitsAlone;  // status when the program ends by itself
  };
  const std::vector<Case> cases = {
      {"wrong password", url("feed"), password("not-the-password"),
       "poll failed: all connection attempts failed: unexpected FTP reply 530: 530 Login incorrect.",
       std::nullopt},
      {"nothing listening", url("feed", closedPort), password(),
       "poll failed: all connection attempts failed: connecting to 127.0.0.1 port " + std::to_string(closedPort) +
           ": Connection refused",
       std::nullopt},
      {"no password given", url("feed"), {"PYX_FEED_PASSWORD"},
       "pyx-bridge replay: set PYX_FEED_PASSWORD to the feed server's password", 1},
  };
  for (const Case& c : cases) {
    BridgeProcess bridge({"replay", c.url, "--interval", "0.05"}, c.env);
    ASSERT_TRUE(bridge.waitForErr(c.error)) << c.name << "\n" << bridge.err();
    if (c.exitsAlone) {
      EXPECT_EQ(bridge.exitStatus(), c.exitsAlone) << c.name;
      EXPECT_EQ(bridge.out(), "") << c.name;
    } else {
      // A refusal is no reason to stop: the replay keeps polling until told.
      ASSERT_TRUE(bridge.waitForOut(std::string(kConsoleConnected))) << c.name;
      EXPECT_EQ(bridge.stop(SIGTERM), 0) << c.name;
      EXPECT_EQ(bridge.out(), kConsoleConnected) << c.name;
    }
    const std::vector<std::string> errors = lines(bridge.err());
    ASSERT_EQ(errors.size(), 1u) << c.name << "\n" << bridge.err();
    EXPECT_TRUE(errors[0].starts_with(c.error)) << c.name << ": " << errors[0];
    EXPECT_EQ(bridge.err().find("not-the-password"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace pyx
