// How much the SFTP transport's batch gains on a slow link: 6 update
// archives fetched with updateXMLBatch (every archive's requests in flight
// together on the one channel), against the same 6 fetched one after
// another on the same session (the baseline, measured in the same run,
// rounds alternating). A real sshd on loopback sits behind a proxy that
// delays every byte 25 ms each way; SFTP has a single connection, so one
// proxy carries it all.
//
// Needs root (sshd and its login user). Run:
//   build-rel/bench/sftp_batch_bench [--rounds N] [--delay MS]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "sftp/sftp_transport.h"
#include "peers/delay_proxy.h"
#include "peers/process.h"
#include "peers/sshd_peer.h"
#include "support/zip_builder.h"
#include "support/run_loop.h"
#include "archive_batch.h"

namespace {

namespace fs = std::filesystem;
using pyx::bench::check;
using pyx::bench::document;
using pyx::bench::kSizes;
using pyx::bench::Size;

constexpr int kVersions = 6;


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
    std::fprintf(stderr, "sftp_batch_bench needs root: it runs sshd and makes its login user\n");
    return 1;
  }
  try {
    pyx::test::TempDir dir;
    std::vector<std::int64_t> versions;
    for (int v = 1; v <= kVersions; ++v) versions.push_back(v);
    for (const Size& size : kSizes) {
      const fs::path folder = dir.path() / size.name;
      fs::create_directories(folder);
      for (int v = 1; v <= kVersions; ++v) {
        const fs::path archive = folder / ("X_UPDATE_V_" + std::to_string(v) + ".zip");
        std::ofstream(archive, std::ios::binary) << pyx::test::buildZip(document(v, size.documentBytes));
        fs::permissions(archive, fs::perms(0644));
      }
    }

    pyx::test::SshdPeer server(dir.path());
    pyx::test::DelayProxy proxy("127.0.0.1", server.port(), std::chrono::milliseconds(delayMs));

    std::printf("SFTP: %d archives per batch, %d ms each way, %d rounds, one session each; medians, min-max in "
                "brackets\n",
                kVersions, delayMs, rounds);
    std::printf("%-28s %-26s %-26s %s\n", "archives", "one after another", "updateXMLBatch, together", "ratio");
    for (const Size& size : kSizes) {
      boost::asio::io_context io;
      pyx::SftpTransport sftp(pyx::SftpTransport::Config::forServer(
          "127.0.0.1", proxy.port(), pyx::test::SshdPeer::kUser, pyx::test::SshdPeer::kPassword,
          (dir.path() / size.name).string(), dir.path() / "state" / "known_hosts"));
      // Warm: the session is open and the listing known, so both sides
      // measure downloads alone.
      check(pyx::complete(io, sftp.updateXMLBatch(versions)).documents, kVersions, size.documentBytes);

      pyx::bench::timeBatchAgainstSequential(io, sftp, versions, size, rounds);
    }
    // One session per size, kept through all rounds.
    if (server.logins() != 2 || proxy.accepted() != 2) throw std::runtime_error("a session was not kept");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sftp_batch_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
