// What the FTP and SFTP batch benchmarks share: the update documents they
// serve, their two sizes, the statistics of the rounds and the check that
// a batch came back whole.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>

#include "core/bridge/versioned_feed_transport.h"
#include "support/run_loop.h"
#include "support/zip_builder.h"

namespace pyx::bench {

// Update documents as a busy session makes them (about 190 KB zipped) and
// as a quiet one does (about 8 KB): the first shows what the link carries,
// the second what the round trips per file cost.
struct Size {
  const char* name;
  std::size_t documentBytes;
};
inline constexpr Size kSizes[] = {{"large", 300 << 10}, {"small", 12 << 10}};

// An update document of `bytes` that deflate squeezes only so far.
inline std::string document(int version, std::size_t bytes) {
  std::string text = "<?xml version=\"1.0\"?><FILE version=\"" + std::to_string(version) + "\">";
  auto state = static_cast<std::uint32_t>(version) * 2654435761u + 1;
  while (text.size() < bytes) {
    state = state * 1103515245u + 12345u;
    text += static_cast<char>('a' + (state >> 16) % 26);
  }
  return text + "</FILE>";
}

struct Stats {
  double median = 0;
  double min = 0;
  double max = 0;
};

inline Stats statsOf(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const std::size_t n = samples.size();
  const double median = n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
  return Stats{median, samples.front(), samples.back()};
}

// Throws unless `fetched` holds `count` versions, each with its document.
inline void check(const std::vector<VersionedXml>& fetched, std::size_t count, std::size_t bytes) {
  if (fetched.size() != count) {
    throw std::runtime_error("fetched " + std::to_string(fetched.size()) + " of " + std::to_string(count));
  }
  for (const VersionedXml& item : fetched) {
    if (item.data != document(static_cast<int>(item.version), bytes)) throw std::runtime_error("wrong document");
  }
}

// One row of the table: `rounds` batch fetches of `versions` against the
// same versions fetched one after another, alternating which goes first so
// neither always meets a warmer link. The transport is warm already.
inline void timeBatchAgainstSequential(boost::asio::io_context& io, VersionedFeedTransport& transport,
                                       const std::vector<std::int64_t>& versions, const Size& size, int rounds) {
  using Clock = std::chrono::steady_clock;
  using Millis = std::chrono::duration<double, std::milli>;
  std::vector<double> batch;
  std::vector<double> sequential;
  const auto timeBatch = [&] {
    const auto start = Clock::now();
    check(complete(io, transport.updateXMLBatch(versions)).documents, versions.size(), size.documentBytes);
    batch.push_back(Millis(Clock::now() - start).count());
  };
  const auto timeSequential = [&] {
    const auto start = Clock::now();
    std::vector<VersionedXml> fetched;
    for (const std::int64_t v : versions) fetched.push_back(VersionedXml{v, complete(io, transport.updateXML(v))});
    check(fetched, versions.size(), size.documentBytes);
    sequential.push_back(Millis(Clock::now() - start).count());
  };
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == 0) {
      timeBatch();
      timeSequential();
    } else {
      timeSequential();
      timeBatch();
    }
  }
  const Stats b = statsOf(batch);
  const Stats s = statsOf(sequential);
  const std::string label = std::to_string(versions.size()) + " x " +
                            std::to_string(test::buildZip(document(1, size.documentBytes)).size() >> 10) +
                            " KB zipped";
  std::printf("%-28s %5.0f ms [%4.0f-%4.0f]      %5.0f ms [%4.0f-%4.0f]      %.2fx\n", label.c_str(), s.median,
              s.min, s.max, b.median, b.min, b.max, b.median / s.median);
}

}  // namespace pyx::bench
