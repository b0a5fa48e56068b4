// A small update feed for the replay tests against real servers: update
// archives written into a server's feed folder the way a feed server
// publishes them, and the console lines the program prints for each. Used
// by the FTP and SFTP replay tests. Test threads only.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace pyx::test
