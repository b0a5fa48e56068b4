// A small update feed for the replay tests against real servers: update
// archives written into a server's feed folder the way a feed server
// publishes them, and the console lines the program prints for each. Used
// by the FTP and SFTP replay tests, with the check both make of a server's
// folder. Test threads only.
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

}  // namespace pyx::test
