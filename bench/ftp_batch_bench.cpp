// How much the plain FTP transport's batch gains on a slow link: 8 update
// archives fetched with updateXMLBatch over the pool of four controls,
// against the same 8 fetched one after another over one control (the
// baseline, measured in the same run, rounds alternating). A real vsftpd on
// loopback sits behind a proxy that delays every byte 25 ms each way.
//
// Passive data connections go to the control connection's server address
// at the port the PASV reply names. So vsftpd listens on 127.0.0.2, where
// it also opens its passive ports (a small fixed range), and one delaying
// proxy per port of that range listens on 127.0.0.1 at the same number: the
// transport connects its controls to the control proxy at 127.0.0.1, and
// every data connection it makes lands on a proxy too. A data connection
// that bypassed the proxies would find nothing listening and fail the run.
//
// Needs root (vsftpd and its login user). Run:
//   build-rel/bench/ftp_batch_bench [--rounds N] [--delay MS]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "ftp/ftp_plain_transport.h"
#include "peers/delay_proxy.h"
#include "peers/process.h"
#include "peers/vsftpd_peer.h"
#include "support/zip_builder.h"
#include "support/run_loop.h"
#include "archive_batch.h"

namespace {

namespace fs = std::filesystem;
using pyx::bench::check;
using pyx::bench::document;
using pyx::bench::kSizes;
using pyx::bench::Size;

constexpr int kVersions = 8;
constexpr std::uint16_t kPassivePorts = 16;


// One proxy per passive port, at the same number on 127.0.0.1; the range is
// moved until every port of it is free there.
std::vector<std::unique_ptr<pyx::test::DelayProxy>> passiveProxies(std::chrono::milliseconds delay,
                                                                   std::uint16_t& first) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    first = pyx::test::freeTcpPort();
    if (first > 65535 - kPassivePorts) continue;
    std::vector<std::unique_ptr<pyx::test::DelayProxy>> proxies;
    try {
      for (std::uint16_t p = first; p < first + kPassivePorts; ++p) {
        proxies.push_back(std::make_unique<pyx::test::DelayProxy>("127.0.0.2", p, delay, p));
      }
      return proxies;
    } catch (const std::runtime_error&) {
    }
  }
  throw std::runtime_error("no free range of passive ports");
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 10;
  int delayMs = 25;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view option = argv[i];
    if (option == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    if (option == "--delay") delayMs = std::max(0, std::atoi(argv[i + 1]));
  }
  if (geteuid() != 0) {
    std::fprintf(stderr, "ftp_batch_bench needs root: it runs vsftpd and makes its login user\n");
    return 1;
  }
  const std::chrono::milliseconds delay(delayMs);
  try {
    pyx::test::TempDir dir;
    const fs::path root = dir.path() / "root";
    std::vector<std::int64_t> versions;
    for (int v = 1; v <= kVersions; ++v) versions.push_back(v);
    for (const Size& size : kSizes) {
      const fs::path folder = root / size.name;
      fs::create_directories(folder);
      fs::permissions(folder, fs::perms(0755));
      for (int v = 1; v <= kVersions; ++v) {
        const fs::path archive = folder / ("R_UPDATE_V_" + std::to_string(v) + ".zip");
        std::ofstream(archive, std::ios::binary) << pyx::test::buildZip(document(v, size.documentBytes));
        fs::permissions(archive, fs::perms(0644));
      }
    }

    std::uint16_t firstPassive = 0;
    const auto dataProxies = passiveProxies(delay, firstPassive);
    pyx::test::VsftpdPeer::Options options;
    options.address = "127.0.0.2";
    options.passivePorts = std::pair<std::uint16_t, std::uint16_t>(firstPassive, firstPassive + kPassivePorts - 1);
    pyx::test::VsftpdPeer server(root, options);
    pyx::test::DelayProxy controlProxy("127.0.0.2", server.port(), delay);

    std::printf("FTP: %d archives per batch, %d ms each way, %d rounds; medians, min-max in brackets\n", kVersions,
                delayMs, rounds);
    std::printf("%-28s %-26s %-26s %s\n", "archives", "one after another, 1 ctl", "updateXMLBatch, 4 ctls",
                "ratio");
    for (const Size& size : kSizes) {
      boost::asio::io_context io;
      pyx::FtpPlainTransport ftp(pyx::FtpPlainTransport::Config::forServer(
          "127.0.0.1", controlProxy.port(), pyx::test::VsftpdPeer::kUser, pyx::test::VsftpdPeer::kPassword,
          std::string("/") + size.name, false));
      // Warm: the listing is known and the pool holds its four controls, so
      // both sides measure downloads alone.
      check(pyx::complete(io, ftp.updateXMLBatch(versions)).documents, kVersions, size.documentBytes);

      pyx::bench::timeBatchAgainstSequential(io, ftp, versions, size, rounds);
      if (ftp.loginCount() != pyx::FtpPlainTransport::kMaxPool) throw std::runtime_error("the pool was rebuilt");
    }
    std::uint64_t dataConnections = 0;
    for (const auto& proxy : dataProxies) dataConnections += proxy->accepted();
    std::printf("data connections through the passive-port proxies: %llu\n",
                static_cast<unsigned long long>(dataConnections));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ftp_batch_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
