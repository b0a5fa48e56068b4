// What the SFTP feed costs on a slow link, counted in round trips against
// the in-memory SFTP server: a poll that finds new archives, one that finds
// none, and a listing, whatever the number of archives and the folder's
// length; and the ways the feed gets back to a listing when the names it
// expects are not what the folder holds.
#include "sftp/sftp_transport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/bridge/poller.h"
#include "support/fake_sftp_server.h"
#include "support/run_loop.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace pyx {
namespace {

using sftp::PacketType;

std::string archiveName(std::int64_t version) {
  std::string number = std::to_string(version);
  number.insert(0, 6 - std::min<std::size_t>(6, number.size()), '0');
  return "R_UPDATE_V_" + number + ".ZIP";
}

// A document of one pass whose id names its version.
std::string document(std::int64_t version) {
  return "<FILE><PASS><ID>" + std::to_string(version) + "</ID></PASS></FILE>";
}

std::vector<std::string> ids(const std::vector<TimingRecord>& records) {
  std::vector<std::string> out;
  for (const auto& record : records) out.push_back(std::get<Pass>(record).id);
  return out;
}

std::vector<std::string> idsOf(std::int64_t from, std::int64_t to) {
  std::vector<std::string> out;
  for (auto v = from; v <= to; ++v) out.push_back(std::to_string(v));
  return out;
}

class SftpRoundTripsTest : public ::testing::Test {
 protected:
  void publish(std::int64_t from, std::int64_t to) {
    for (auto v = from; v <= to; ++v) server->put(archiveName(v), test::buildZip(document(v)));
  }

  std::shared_ptr<SftpTransport> makeTransport() {
    SftpTransport::Config config = SftpTransport::Config::forServer("127.0.0.1", 22, "user", "password",
                                                                    "/feed", dir.path() / "known_hosts");
    config.openLink = [server = server]() -> asio::awaitable<std::shared_ptr<SftpLink>> { co_return server; };
    return std::make_shared<SftpTransport>(std::move(config));
  }

  // One step and the round trips it took.
  Poller::Step step(Poller& poller, int* roundTrips = nullptr) {
    const int before = server->roundTrips();
    Poller::Step result = complete(io, poller.step());
    if (roundTrips != nullptr) *roundTrips = server->roundTrips() - before;
    return result;
  }

  asio::io_context io;
  test::TempDir dir;
  std::shared_ptr<test::FakeSftpServer> server = std::make_shared<test::FakeSftpServer>("/feed");
  std::shared_ptr<const SwissTimingParser> parser = std::make_shared<SwissTimingParser>("Europe/Brussels");
};

TEST_F(SftpRoundTripsTest, APollCostsTwoRoundTripsWhateverTheNewArchivesAndTheFolder) {
  struct Case {
    const char* name;
    std::int64_t folder;   // archives before the bridge starts
    std::int64_t perPoll;  // new archives before each poll
  };
  const std::vector<Case> cases = {
      {"short folder, one new archive a poll", 2, 1},
      {"long folder, seven new archives a poll", 1500, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server = std::make_shared<test::FakeSftpServer>("/feed");
    publish(1, c.folder);
    Poller poller(makeTransport(), parser, true);
    step(poller);  // logs in, lists, primes
    ASSERT_EQ(poller.lastVersion(), c.folder);

    int roundTrips = 0;
    EXPECT_TRUE(step(poller, &roundTrips).records.empty());
    EXPECT_EQ(roundTrips, 1) << "a poll that finds nothing";
    std::int64_t last = c.folder;
    for (int poll = 0; poll < 3; ++poll) {
      publish(last + 1, last + c.perPoll);
      const Poller::Step found = step(poller, &roundTrips);
      EXPECT_EQ(ids(found.records), idsOf(last + 1, last + c.perPoll));
      EXPECT_EQ(roundTrips, 2) << "poll " << poll;
      last += c.perPoll;
    }
    EXPECT_EQ(server->requests(PacketType::opendir), 1) << "listed again";
    // The closes went out without being waited for, and were all served.
    step(poller, &roundTrips);
    EXPECT_EQ(roundTrips, 1);
    EXPECT_EQ(server->openHandles(), 0u);
  }
}

TEST_F(SftpRoundTripsTest, AListingTakesTwoRoundTripsOnceTheFolderIsKnown) {
  for (const std::int64_t length : {0, 250, 3000}) {
    SCOPED_TRACE(length);
    server = std::make_shared<test::FakeSftpServer>("/feed");
    publish(1, length);
    const std::shared_ptr<SftpTransport> transport = makeTransport();
    EXPECT_EQ(complete(io, transport->listedVersions()).size(), static_cast<std::size_t>(length));
    const int before = server->roundTrips();
    EXPECT_EQ(complete(io, transport->listedVersions()).size(), static_cast<std::size_t>(length));
    EXPECT_EQ(server->roundTrips() - before, 2);
  }
}

TEST_F(SftpRoundTripsTest, ANumberingThatStartsAgainIsFoundWithoutWaitingForTheQuietListing) {
  for (const bool folderTime : {true, false}) {
    SCOPED_TRACE(folderTime ? "the folder's time moves" : "no folder time");
    server = std::make_shared<test::FakeSftpServer>("/feed");
    server->setQuirks({.folderTime = folderTime});
    publish(1, 10);
    Poller poller(makeTransport(), parser, false);
    EXPECT_EQ(ids(step(poller).records), idsOf(1, 10));
    step(poller);

    // A new session in the same folder: none of the names the feed
    // expects next ever comes.
    for (std::int64_t v = 1; v <= 10; ++v) server->remove(archiveName(v));
    publish(1, 3);
    std::vector<std::string> delivered;
    bool renumbered = false;
    int steps = 0;
    while (delivered.size() < 3 && steps < Poller::kQuietStepsPerListing) {
      const Poller::Step next = step(poller);
      for (const auto& id : ids(next.records)) delivered.push_back(id);
      renumbered = renumbered || next.renumbered.has_value();
      ++steps;
    }
    EXPECT_EQ(delivered, idsOf(1, 3));
    EXPECT_TRUE(renumbered);
    EXPECT_LE(steps, 1 + Poller::kRenumberSteps);
  }
}

TEST_F(SftpRoundTripsTest, ANumberLeftOutIsWaitedForAndSkippedAsAfterAListing) {
  publish(1, 3);
  Poller poller(makeTransport(), parser, false);
  EXPECT_EQ(ids(step(poller).records), idsOf(1, 3));
  publish(5, 6);
  std::vector<std::string> delivered;
  std::vector<Poller::MissingRange> missing;
  for (int i = 0; i <= Poller::kMissingVersionSteps + 1; ++i) {
    const Poller::Step next = step(poller);
    for (const auto& id : ids(next.records)) delivered.push_back(id);
    missing.insert(missing.end(), next.missing.begin(), next.missing.end());
  }
  EXPECT_EQ(delivered, idsOf(5, 6));
  EXPECT_EQ(missing, (std::vector<Poller::MissingRange>{{4, 4}}));
}

}  // namespace
}  // namespace pyx
