// `pyx-bridge replay sftp://...` end to end: the real program, run as a child
// process, against a real sshd on 127.0.0.1 serving a folder of update
// archives. What it prints, the host key it records on first contact, and
// how it refuses a server whose key is not the one it expects.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/bridge_process.h"
#include "support/replay_feed.h"
#include "peers/process.h"
#include "peers/sshd_peer.h"

namespace pyx {
namespace {

namespace fs = std::filesystem;
using test::BridgeProcess;
using test::kConsoleConnected;

using test::lines;

class ReplaySftpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(feed());
    fs::create_directories(stateDir());
  }

  fs::path root() const { return dir.path() / "root"; }
  fs::path feed() const { return root() / "feed"; }
  fs::path stateDir() const { return dir.path() / "state"; }
  fs::path knownHosts() const { return stateDir() / "known_hosts"; }

  static std::string url(const test::SshdPeer& server, const std::string& path) {
    return std::string("sftp://") + test::SshdPeer::kUser + "@127.0.0.1:" + std::to_string(server.port()) + "/" +
           path;
  }

  std::vector<std::string> args(const test::SshdPeer& server, const std::string& path = "feed") const {
    return {"replay", url(server, path), "--state-dir", stateDir().string(), "--interval", "0.05"};
  }

  static std::vector<std::string> password() {
    return {std::string("PYX_FEED_PASSWORD=") + test::SshdPeer::kPassword};
  }

  test::TempDir dir;
};

TEST_F(ReplaySftpTest, ReplaysTheServersArchivesInVersionOrderThenFollowsNewOnes) {
  for (const int v : {3, 1, 2}) test::publishVersion(feed(), v);
  test::SshdPeer server(root());

  // Relative to the folder the session starts in, and absolute.
  test::expectReplaysInOrderThenFollows(feed(), {args(server, "feed"), args(server, "/" + feed().string())},
                                        password());
  // The key met on first contact is recorded, and trusted at the second.
  const std::string recorded = test::readFile(knownHosts());
  EXPECT_NE(recorded.find("[127.0.0.1]:" + std::to_string(server.port()) + " ssh-ed25519 " + server.publicKeyBase64()),
            std::string::npos)
      << recorded;
  EXPECT_EQ(server.logins(), 2);
}

TEST_F(ReplaySftpTest, GapsADamagedArchiveAndARestartedNumberingLoseOnlyTheDamagedArchive) {
  test::SshdPeer server(root());
  test::expectEveryReadableArchiveInOrder(feed(), args(server), password());
}

TEST_F(ReplaySftpTest, AHostKeyOtherThanTheExpectedOneIsRefusedBeforeThePasswordIsSent) {
  test::publishVersion(feed(), 1);
  test::SshdPeer server(root());
  const std::string oldFingerprint = server.fingerprint();
  // known_hosts holds the key the server had before it was given a new one.
  std::ofstream(knownHosts()) << "[127.0.0.1]:" << server.port() << " ssh-ed25519 " << server.publicKeyBase64()
                              << "\n";
  server.stop();
  server.replaceHostKey();
  server.start();
  const std::string newFingerprint = server.fingerprint();
  ASSERT_NE(newFingerprint, oldFingerprint);

  struct Case {
    std::string name;
    std::vector<std::string> extra;
    std::vector<std::string> errorParts;  // of the one error line
    std::optional<int> exitsAlone;        // status when the program ends by itself
  };
  const std::vector<Case> cases = {
      {"recorded key changed", {}, {"poll failed: ", "has changed", newFingerprint, knownHosts().string()}, {}},
      {"other key pinned",
       {"--host-key", oldFingerprint},
       {"poll failed: ", "refused", newFingerprint, "not the pinned " + oldFingerprint},
       {}},
      {"malformed pin",
       {"--host-key", "SHA256:nope"},
       {"pyx-bridge replay: ", "\"SHA256:nope\" is not a SHA256 fingerprint"},
       1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> command = args(server);
    command.insert(command.end(), c.extra.begin(), c.extra.end());
    BridgeProcess bridge(command, password());
    ASSERT_TRUE(bridge.waitForErr("\n")) << c.name;
    if (c.exitsAlone) {
      EXPECT_EQ(bridge.exitStatus(), c.exitsAlone) << c.name;
      EXPECT_EQ(bridge.out(), "") << c.name;
    } else {
      // The refusal is printed once; the replay keeps polling until told to stop.
      ASSERT_TRUE(bridge.waitForOut(std::string(kConsoleConnected))) << c.name;
      EXPECT_EQ(bridge.stop(SIGTERM), 0) << c.name;
      EXPECT_EQ(bridge.out(), kConsoleConnected) << c.name;
    }
    const std::vector<std::string> errors = lines(bridge.err());
    ASSERT_EQ(errors.size(), 1u) << c.name << "\n" << bridge.err();
    EXPECT_TRUE(errors[0].starts_with(c.errorParts[0])) << c.name << ": " << errors[0];
    for (const std::string& part : c.errorParts) EXPECT_NE(errors[0].find(part), std::string::npos) << c.name << ": " << errors[0];
  }
  EXPECT_EQ(server.logins(), 0) << "the password went to a server with an unexpected key";

  // The right pin decides alone, whatever known_hosts holds.
  const std::string before = test::readFile(knownHosts());
  std::vector<std::string> pinned = args(server);
  pinned.insert(pinned.end(), {"--host-key", newFingerprint});
  BridgeProcess bridge(pinned, password());
  const std::string expected = std::string(kConsoleConnected) + test::feedLines(1);
  ASSERT_TRUE(bridge.waitForOut(expected)) << bridge.out() << bridge.err();
  EXPECT_EQ(bridge.stop(SIGTERM), 0);
  EXPECT_EQ(bridge.err(), "");
  EXPECT_EQ(test::readFile(knownHosts()), before);
}

}  // namespace
}  // namespace pyx
