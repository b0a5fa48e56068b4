// A small update feed for the replay tests: update archives written into a
// feed folder the way a feed server publishes them, and the console lines
// the program prints for each. Used by the FTP, SFTP and local-folder replay
// tests, with the checks all of them make of a folder. Test threads only.
#pragma once

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/bridge/poller.h"
#include "support/bridge_process.h"
#include "support/zip_builder.h"

namespace pyx::test {

constexpr std::string_view kConsoleConnected = "[mqtt] (console) connected\n";

// Version v of the feed (v below 10): a pass on lap v, a flag and car 7's
// classification row after lap v.
inline std::string feedDocument(int v) {
  const std::string n = std::to_string(v);
  const std::string time = "<DT>24.06.2023 16:30:0" + n + ".000</DT>";
  const std::string pass = "<PASS><ID>P" + n + "</ID>" + time + "<BB>7</BB><LP>" + n + "</LP><ST>I1</ST></PASS>";
  const std::string flag = "<FLAG><ID>F" + n + "</ID>" + time + "<FL>GREEN</FL><LV>TRACK</LV></FLAG>";
  const std::string row = "<RES><Bib>7</Bib><Rank>1</Rank><Pos>1</Pos><Laps>" + n + "</Laps></RES>";
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><FILE>" + pass + flag + row + "</FILE>";
}

// The console lines of feedDocument(v) with the default root and session.
inline std::string feedLines(int v) {
  const std::string base = "pyx/zelt/prologue-session-1";
  const std::string lap = std::to_string(v);
  const std::string ts = std::to_string(1687617000000 + 1000LL * v);
  const std::string when = "\"ts\":" + ts + ",\"tsRaw\":\"24.06.2023 16:30:0" + lap + ".000\"}";
  return "[mqtt] " + base + "/car/7/pass  {\"bib\":\"7\",\"lap\":" + lap + ",\"split\":\"I1\"," + when + "\n" +
         "[mqtt] [retained] " + base + "/flag  {\"flag\":\"GREEN\",\"level\":\"TRACK\"," + when + "\n" +
         "[mqtt] [retained] " + base + "/classification/7  {\"bib\":\"7\",\"laps\":" + lap +
         ",\"pos\":1,\"rank\":1}\n";
}

// Writes `bytes` as update archive `version` into `folder`: under a name
// that is no update archive first, then renamed into place, so a poll never
// sees half a file. Readable by every user, as the servers' sessions need.
inline void publishArchive(const std::filesystem::path& folder, int version, const std::string& bytes) {
  const std::string name = "R_UPDATE_V_" + std::to_string(version) + ".ZIP";
  const std::filesystem::path part = folder / (name + ".part");
  {
    std::ofstream file(part, std::ios::binary | std::ios::trunc);
    file << bytes;
    if (!file) throw std::runtime_error("cannot write " + part.string());
  }
  std::filesystem::permissions(part, std::filesystem::perms(0644));
  std::filesystem::rename(part, folder / name);
}

inline void publishVersion(const std::filesystem::path& folder, int version) {
  publishArchive(folder, version, buildZip(feedDocument(version)));
}

// The lines of a program's output.
inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> all;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) all.push_back(line);
  return all;
}

// Replays a server's folder once per way of naming it (`runs`: the
// program's arguments for each, `env` its environment): the archives in
// `feed` are printed in version order, then a new one as it appears, and
// nothing goes to standard error. Versions 1 to 3 must be there at the
// start; each run adds the next one.
inline void expectReplaysInOrderThenFollows(const std::filesystem::path& feed,
                                            const std::vector<std::vector<std::string>>& runs,
                                            const std::vector<std::string>& env) {
  int next = 4;
  for (const auto& args : runs) {
    const std::string& source = args.at(1);
    BridgeProcess bridge(args, env);
    std::string expected(kConsoleConnected);
    for (int v = 1; v < next; ++v) expected += feedLines(v);
    ASSERT_TRUE(bridge.waitForOut(expected)) << source << "\n" << bridge.out() << bridge.err();

    publishVersion(feed, next);
    expected += feedLines(next);
    ASSERT_TRUE(bridge.waitForOut(expected)) << source << "\n" << bridge.out() << bridge.err();

    EXPECT_EQ(bridge.stop(SIGTERM), 0) << source;
    EXPECT_EQ(bridge.out(), expected) << source;
    EXPECT_EQ(bridge.err(), "") << source;
    ++next;
  }
}

// A folder as feeds really leave it: numbering from 2, numbers never used
// (4, 7), a damaged archive (5) between readable ones, then a new session
// written into the same folder from 1 again. Every readable archive must be
// printed, in order, and each loss reported on one line of its own.
// `args` replay the folder `feed`; it must be empty at the start.
inline void expectEveryReadableArchiveInOrder(const std::filesystem::path& feed,
                                              const std::vector<std::string>& args,
                                              const std::vector<std::string>& env) {
  const std::string& source = args.at(1);
  for (const int v : {2, 3, 6, 8}) publishVersion(feed, v);
  publishArchive(feed, 5, "damaged in transfer");
  BridgeProcess bridge(args, env);
  std::string expected(kConsoleConnected);
  for (const int v : {2, 3, 6, 8}) expected += feedLines(v);
  ASSERT_TRUE(bridge.waitForOut(expected)) << source << "\n" << bridge.out() << bridge.err();

  for (const auto& entry : std::filesystem::directory_iterator(feed)) std::filesystem::remove(entry.path());
  for (const int v : {1, 2}) publishVersion(feed, v);
  expected += feedLines(1) + feedLines(2);
  ASSERT_TRUE(bridge.waitForOut(expected)) << source << "\n" << bridge.out() << bridge.err();

  EXPECT_EQ(bridge.stop(SIGTERM), 0) << source;
  EXPECT_EQ(bridge.out(), expected) << source;
  const std::vector<std::string> want = {
      "poll failed: update 4 not in the folder while later ones are: skipped",
      "poll failed: update 5: Not a zip archive (given up: it kept failing while later ones arrived)",
      "poll failed: update 7 not in the folder while later ones are: skipped",
      "poll failed: update numbering started again below update 8, the last one read: following the new "
      "numbering from update 1",
  };
  EXPECT_EQ(lines(bridge.err()), want) << source;
}

}  // namespace pyx::test
