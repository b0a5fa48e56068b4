// The replay command end to end, in a thread of the test: real archives in a
// temporary folder, the real engine and polling source, and a real SIGTERM or
// SIGINT to the test process to stop it.
#include "app/cli/replay_command.h"
#include "archive/update_archive.h"
#include "core/bridge/poller.h"

#include <gtest/gtest.h>

#include "support/replay_feed.h"
#include "support/zip_builder.h"
#include "support/temp_dir.h"
#include <zip.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pyx {
namespace {

namespace fs = std::filesystem;

// How long any outcome may take before the test gives up on it: generous,
// it is only there so a fault fails the test instead of hanging it.
constexpr auto kPatience = std::chrono::seconds(60);

// Text written by the command's thread and read by the test's.
class SharedText final : public std::streambuf {
 public:
  std::string text() const {
    const std::lock_guard lock(mutex_);
    return text_;
  }

 protected:
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      const std::lock_guard lock(mutex_);
      text_.push_back(traits_type::to_char_type(c));
    }
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    const std::lock_guard lock(mutex_);
    text_.append(s, static_cast<std::size_t>(n));
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

class TempFolder {
 public:
  const fs::path& path() const { return dir_.path(); }

  // Written under a name that is no update archive, then renamed into place,
  // as a feed server publishes: the command never sees half a file.
  void drop(std::int64_t version, const std::string& bytes) const {
    const std::string name = "R_UPDATE_V_" + std::to_string(version) + ".ZIP";
    const fs::path part = path() / (name + ".part");
    {
      std::ofstream file(part, std::ios::binary | std::ios::trunc);
      file << bytes;
      if (!file) throw std::runtime_error("cannot write " + part.string());
    }
    fs::rename(part, path() / name);
  }

 private:
  test::TempDir dir_;
};

std::string makeZip(const std::string& content) { return test::buildZip(content); }

// Version v of the feed (v below 10): a pass on lap v, a flag and car 7's
// classification row after lap v.
std::string updateDocument(int v) {
  const std::string n = std::to_string(v);
  const std::string time = "<DT>24.06.2023 16:30:0" + n + ".000</DT>";
  const std::string pass =
      "<PASS><ID>P" + n + "</ID>" + time + "<BB>7</BB><LP>" + n + "</LP><ST>I1</ST></PASS>";
  const std::string flag = "<FLAG><ID>F" + n + "</ID>" + time + "<FL>GREEN</FL><LV>TRACK</LV></FLAG>";
  const std::string row = "<RES><Bib>7</Bib><Rank>1</Rank><Pos>1</Pos><Laps>" + n + "</Laps></RES>";
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><FILE>" + pass + flag + row + "</FILE>";
}

// The console lines of updateDocument(v) under `base` (root and session slug).
std::string linesOf(int v, const std::string& base = "pyx/zelt/prologue-session-1") {
  const std::string lap = std::to_string(v);
  const std::string ts = std::to_string(1687617000000 + 1000LL * v);
  const std::string when = "\"ts\":" + ts + ",\"tsRaw\":\"24.06.2023 16:30:0" + lap + ".000\"}";
  return "[mqtt] " + base + "/car/7/pass  {\"bib\":\"7\",\"lap\":" + lap + ",\"split\":\"I1\"," + when +
         "\n" + "[mqtt] [retained] " + base + "/flag  {\"flag\":\"GREEN\",\"level\":\"TRACK\"," + when +
         "\n" + "[mqtt] [retained] " + base + "/classification/7  {\"bib\":\"7\",\"laps\":" + lap +
         ",\"pos\":1,\"rank\":1}\n";
}

constexpr std::string_view kConnected = "[mqtt] (console) connected\n";

// runReplayCommand in its own thread with its output captured.
class Replay {
 public:
  explicit Replay(std::vector<std::string> args) : args_(std::move(args)) {
    auto done = std::make_shared<std::promise<int>>();
    status_ = done->get_future().share();
    thread_ = std::thread([this, done] {
      const std::vector<std::string_view> views(args_.begin(), args_.end());
      done->set_value(runReplayCommand(views, out_, err_));
    });
  }
  ~Replay() {
    if (!finished()) stop(SIGTERM);
    thread_.join();
  }
  Replay(const Replay&) = delete;
  Replay& operator=(const Replay&) = delete;

  std::string out() const { return outText_.text(); }
  std::string err() const { return errText_.text(); }

  using Duration = std::chrono::steady_clock::duration;

  // True once `ready` holds; false after `patience`.
  static bool waitUntil(const std::function<bool()>& ready, Duration patience = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!ready()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  bool waitForOut(const std::string& text, Duration patience = kPatience) const {
    return waitUntil([&] { return out().find(text) != std::string::npos; }, patience);
  }
  bool waitForErr(const std::string& text) const {
    return waitUntil([&] { return err().find(text) != std::string::npos; });
  }

  bool finished() const { return status_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

  // Sends `signal` to this process once the command is surely listening for
  // it (it connects its publisher after installing the handler) and returns
  // the command's exit status.
  int stop(int signal) {
    if (!finished() && waitForOut(std::string(kConnected))) std::raise(signal);
    if (status_.wait_for(kPatience) != std::future_status::ready) {
      // The thread cannot be taken back; hanging would hide the fault.
      std::fputs("replay did not stop on its signal\n", stderr);
      std::abort();
    }
    return status_.get();
  }

 private:
  std::vector<std::string> args_;
  SharedText outText_;
  SharedText errText_;
  std::ostream out_{&outText_};
  std::ostream err_{&errText_};
  std::shared_future<int> status_;
  std::thread thread_;
};

TEST(ReplayCommand, ReplaysInVersionOrderThenFollowsNewArchives) {
  const TempFolder folder;
  for (const int v : {3, 1, 2}) folder.drop(v, makeZip(updateDocument(v)));
  std::ofstream(folder.path() / "notes.txt") << "not an archive";
  fs::create_directory(folder.path() / "R_UPDATE_V_9.ZIP");

  Replay replay({folder.path().string()});
  const std::string replayed = std::string(kConnected) + linesOf(1) + linesOf(2) + linesOf(3);
  ASSERT_TRUE(replay.waitForOut(replayed)) << replay.out() << replay.err();
  EXPECT_EQ(replay.out(), replayed);

  folder.drop(4, makeZip(updateDocument(4)));
  ASSERT_TRUE(replay.waitForOut(linesOf(4))) << replay.out() << replay.err();

  EXPECT_EQ(replay.stop(SIGTERM), 0);
  EXPECT_EQ(replay.out(), replayed + linesOf(4));
  EXPECT_EQ(replay.err(), "");
}

TEST(ReplayCommand, LiveSkipsWhatIsAlreadyThere) {
  const TempFolder folder;
  for (const int v : {1, 2, 3}) folder.drop(v, makeZip(updateDocument(v)));
  Replay replay({"--live", folder.path().string(), "--session", "Race 1 (Main)", "--root", "pyx/test",
                 "--interval", "0"});
  const std::string base = "pyx/test/race-1-main";
  ASSERT_TRUE(replay.waitForOut(std::string(kConnected)));

  // The folder may be listed first before or after an archive lands; a
  // version in that first listing is skipped like the rest, so keep adding
  // until one is followed.
  int v = 4;
  folder.drop(v, makeZip(updateDocument(v)));
  while (!replay.waitForOut(linesOf(v, base), std::chrono::seconds(2)) && v < 9) {
    ++v;
    folder.drop(v, makeZip(updateDocument(v)));
  }
  ASSERT_TRUE(replay.waitForOut(linesOf(v, base))) << replay.out() << replay.err();

  EXPECT_EQ(replay.stop(SIGINT), 0);
  const std::string out = replay.out();
  for (const int old : {1, 2, 3}) EXPECT_EQ(out.find(linesOf(old, base)), std::string::npos) << old;
  EXPECT_TRUE(out.starts_with(kConnected)) << out;
  EXPECT_TRUE(out.ends_with(linesOf(v, base))) << out;
  EXPECT_EQ(replay.err(), "");
}

TEST(ReplayCommand, ReportsFailedPollsResumesOnceFixedAndGivesUpWhatStaysBroken) {
  const TempFolder folder;
  folder.drop(1, makeZip(updateDocument(1)));
  folder.drop(2, makeZip("<NOTFILE/>"));

  Replay replay({folder.path().string(), "--interval", "0.05"});
  ASSERT_TRUE(replay.waitForErr("poll failed: update 2: missing <FILE> root\n")) << replay.err();
  // Nothing after the failing version goes out, so nothing is out of order.
  EXPECT_EQ(replay.out(), std::string(kConnected) + linesOf(1));

  folder.drop(2, makeZip(updateDocument(2)));
  const std::string two = std::string(kConnected) + linesOf(1) + linesOf(2);
  ASSERT_TRUE(replay.waitForOut(two)) << replay.out() << replay.err();

  // A damaged archive only leaves a gap; once later ones keep arriving
  // past it, it is given up and the feed goes on.
  folder.drop(3, "damaged in transfer");
  folder.drop(4, makeZip(updateDocument(4)));
  const std::string givenUp =
      "poll failed: update 3: Not a zip archive (given up: it kept failing while later ones arrived)";
  ASSERT_TRUE(replay.waitForErr(givenUp + "\n")) << replay.err();
  const std::string all = two + linesOf(4);
  ASSERT_TRUE(replay.waitForOut(all)) << replay.out() << replay.err();
  EXPECT_EQ(replay.stop(SIGTERM), 0);
  EXPECT_EQ(replay.out(), all);

  // Each error line is whole.
  std::istringstream lines(replay.err());
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line == "poll failed: update 2: missing <FILE> root" || line == givenUp) << line;
  }
}

TEST(ReplayCommand, BombsAndLyingHeadersAreRefusedWithTheirCauseAndTheFeedGoesOn) {
  const TempFolder folder;
  for (const int v : {1, 3, 5}) folder.drop(v, makeZip(updateDocument(v)));
  const std::string bomb = test::zipBomb(std::size_t{16} << 20);
  folder.drop(2, bomb);
  folder.drop(4, test::declaringSize(test::buildZip(std::string(std::size_t{2} << 20, '\0')), 100));

  Replay replay({folder.path().string(), "--interval", "0.05"});
  const std::string all = std::string(kConnected) + linesOf(1) + linesOf(3) + linesOf(5);
  ASSERT_TRUE(replay.waitForOut(all)) << replay.out() << replay.err();
  EXPECT_EQ(replay.stop(SIGTERM), 0);
  EXPECT_EQ(replay.out(), all);
  const std::string bombCause = readUpdateArchive(bomb).error().message;
  EXPECT_TRUE(bombCause.starts_with("archive entry declares 16777216 bytes unpacked from ")) << bombCause;
  EXPECT_EQ(replay.err(), "poll failed: update 2: " + bombCause +
                              ": refused, skipped\n"
                              "poll failed: update 4: archive entry inflates past the 100 bytes it declares: "
                              "refused, skipped\n");
}

TEST(ReplayCommand, AFolderStartingAbove1WithAGapIsReplayedWhole) {
  const TempFolder folder;
  for (const int v : {2, 3, 6}) folder.drop(v, makeZip(updateDocument(v)));

  Replay replay({folder.path().string(), "--interval", "0.05"});
  const std::string all = std::string(kConnected) + linesOf(2) + linesOf(3) + linesOf(6);
  ASSERT_TRUE(replay.waitForOut(all)) << replay.out() << replay.err();
  EXPECT_EQ(replay.stop(SIGTERM), 0);
  EXPECT_EQ(replay.out(), all);
  EXPECT_EQ(replay.err(), "poll failed: updates 4 to 5 not in the folder while later ones are: skipped\n");
}

TEST(ReplayCommand, GapsADamagedArchiveAndARestartedNumberingLoseOnlyTheDamagedArchive) {
  const TempFolder folder;
  test::expectEveryReadableArchiveInOrder(folder.path(), {"replay", folder.path().string(), "--interval", "0.05"},
                                          {});
}

TEST(ReplayCommand, RefusesBadArgumentsWithoutRunning) {
  const TempFolder folder;
  const std::string dir = folder.path().string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // a part of the message
  };
  const std::vector<Case> cases = {
      {{}, 2, "usage: pyx-bridge replay SOURCE"},
      {{dir, dir}, 2, "one source only"},
      {{dir, "--timeout", "0"}, 2, "--timeout needs a number of seconds, not 0"},
      {{"ftp://u:pw@127.0.0.1/x"}, 1, "no password in the address: set PYX_FEED_PASSWORD instead"},
      {{dir, "--session"}, 2, "--session needs a value"},
      {{dir, "--interval", "fast"}, 2, "--interval needs a number of seconds, not fast"},
      {{dir, "--interval", "-1"}, 2, "not -1"},
      {{dir, "--interval", "nan"}, 2, "not nan"},
      {{dir, "--interval", "inf"}, 2, "not inf"},
      {{dir, "--interval", "0.5s"}, 2, "not 0.5s"},
      {{dir, "--from-start"}, 2, "unknown option --from-start"},
      {{dir + "/missing"}, 1, dir + "/missing: "},
      {{dir + "/R_UPDATE_V_1.ZIP"}, 1, "not a folder"},
  };
  folder.drop(1, makeZip(updateDocument(1)));
  for (const auto& c : cases) {
    std::ostringstream out;
    std::ostringstream err;
    const std::vector<std::string_view> args(c.args.begin(), c.args.end());
    EXPECT_EQ(runReplayCommand(args, out, err), c.status) << err.str();
    EXPECT_NE(err.str().find(c.err), std::string::npos) << err.str();
    EXPECT_EQ(out.str(), "");
  }
}

}  // namespace
}  // namespace pyx
