// Whole-file reads over the SFTP request layer, against the in-memory SFTP
// server: what each file gives whatever the server reports or serves, how
// many round trips a set of files costs, and the bounds on files and bytes
// in flight.
#include "sftp/sftp_fetch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sftp/sftp_client.h"
#include "support/fake_sftp_server.h"

namespace pyx {
namespace {

using Status = FileFetched::Status;

// Bytes that differ at every offset, so a piece read twice or skipped shows.
std::string bytesOf(std::size_t size, int seed = 0) {
  std::string bytes(size, '\0');
  auto state = static_cast<std::uint32_t>(seed) * 2654435761u + 1;
  for (char& c : bytes) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 16);
  }
  return bytes;
}

class SftpFetchTest : public ::testing::Test {
 protected:
  SftpFetchTest() { client.start(progress); }

  // Every file of `names` through one fetch; the outcomes by index, and
  // the round trips they took.
  std::vector<FileFetched> fetch(const std::vector<std::string>& names, FetchLimits limits = {}) {
    std::vector<std::string> paths;
    for (const auto& name : names) paths.push_back("/feed/" + name);
    SftpFetch fetch(paths, limits);
    const int before = server.roundTrips();
    std::vector<FileFetched> all(names.size());
    for (;;) {
      std::vector<FileFetched> done = fetch.next(client, progress);
      if (done.empty()) break;
      for (auto& file : done) all.at(file.index) = std::move(file);
    }
    roundTrips = server.roundTrips() - before;
    return all;
  }

  test::FakeSftpServer server{"/feed"};
  SftpClient client{server};
  JobProgress progress;
  int roundTrips = 0;
};

TEST_F(SftpFetchTest, EachFileArrivesWholeWhateverTheServerReports) {
  constexpr std::size_t kLimit = 200000;
  using Quirks = test::FakeSftpServer::Quirks;
  struct Case {
    const char* name;
    std::size_t size;
    Quirks quirks;
    Status status;
    int roundTrips;  // 0: not counted
  };
  const std::vector<Case> cases = {
      {"a few chunks", 100000, {}, Status::ok, 2},
      {"an exact number of chunks", 65536, {}, Status::ok, 2},
      {"empty", 0, {}, Status::ok, 2},
      {"short reads", 10000, {.maxRead = 1000}, Status::ok, 0},
      {"grown since its size was taken", 100000, {.statSize = 10}, Status::ok, 0},
      {"no size given", 100000, {.statFails = true}, Status::ok, 0},
      {"over the limit by its size", kLimit + 1, {}, Status::tooLarge, 1},
      {"over the limit by what it sends", kLimit + 1, {.statSize = 10}, Status::tooLarge, 0},
  };
  FetchLimits limits;
  limits.maxFileBytes = kLimit;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = bytesOf(c.size, static_cast<int>(c.size));
    server.put("file", bytes);
    server.setQuirks(c.quirks);
    const std::vector<FileFetched> got = fetch({"file"}, limits);
    EXPECT_EQ(got[0].status, c.status) << got[0].error;
    if (c.status == Status::ok) {
      EXPECT_TRUE(got[0].bytes == bytes) << got[0].bytes.size() << " bytes";
    } else {
      EXPECT_NE(got[0].error.find("/feed/file"), std::string::npos) << got[0].error;
    }
    if (c.roundTrips > 0) {
      EXPECT_EQ(roundTrips, c.roundTrips);
    }
  }
  // Every file was closed, and no close was waited for.
  server.setQuirks({});
  EXPECT_EQ(fetch({"missing"})[0].status, Status::absent);
  EXPECT_EQ(roundTrips, 1);
  EXPECT_EQ(server.openHandles(), 0u);
}

TEST_F(SftpFetchTest, ManyFilesCostTwoRoundTripsWithinTheirBounds) {
  std::vector<std::string> names;
  for (int i = 0; i < 20; ++i) {
    names.push_back("f" + std::to_string(i));
    server.put(names.back(), bytesOf(40000 + 1000 * static_cast<std::size_t>(i), i));
  }
  names.push_back("missing");
  struct Case {
    const char* name;
    std::size_t filesAtOnce;
    std::size_t bytesAtOnce;
    std::optional<int> roundTrips;
  };
  const std::vector<Case> cases = {
      {"all at once", 32, std::size_t{64} << 20, 2},
      {"five files at once", 5, std::size_t{64} << 20, std::nullopt},
      {"one file's bytes at once", 32, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.resetCounts();
    FetchLimits limits;
    limits.filesAtOnce = c.filesAtOnce;
    limits.bytesAtOnce = c.bytesAtOnce;
    const std::vector<FileFetched> got = fetch(names, limits);
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(got[i].status, Status::ok) << i;
      EXPECT_TRUE(got[i].bytes == bytesOf(40000 + 1000 * static_cast<std::size_t>(i), i)) << i;
    }
    EXPECT_EQ(got[20].status, Status::absent);
    if (c.roundTrips) {
      EXPECT_EQ(roundTrips, *c.roundTrips);
    }
    EXPECT_LE(server.mostOpenHandles(), c.filesAtOnce);
    EXPECT_EQ(server.requests(sftp::PacketType::open), 21);
  }
}

TEST_F(SftpFetchTest, FilesAreHandedBackAsEachFinishes) {
  server.put("small", bytesOf(10));
  server.put("large", bytesOf(3 << 20));
  SftpFetch fetch({"/feed/large", "/feed/small"}, {});
  // The small file's reads are answered behind only part of the large
  // one's: it comes back on its own first.
  std::vector<std::size_t> order;
  for (;;) {
    std::vector<FileFetched> done = fetch.next(client, progress);
    if (done.empty()) break;
    ASSERT_EQ(done.size(), 1u);
    order.push_back(done[0].index);
  }
  EXPECT_EQ(order, (std::vector<std::size_t>{1, 0}));
}

}  // namespace
}  // namespace pyx
