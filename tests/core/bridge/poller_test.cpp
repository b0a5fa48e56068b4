// The poller: which versions one step lists, fetches and delivers, and what
// it leaves for the next step when the listing, the batch or a document
// fails. Also the transports' shared one-by-one batch fetch.
#include "core/bridge/poller.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "support/fake_feed.h"
#include "support/run_loop.h"

namespace pyx {
namespace {

using Versions = std::vector<std::int64_t>;

// A document of two passes whose ids name their version: "<v>a", "<v>b".
std::string document(std::int64_t version) {
  const std::string v = std::to_string(version);
  return "<FILE><PASS><ID>" + v + "a</ID></PASS><PASS><ID>" + v + "b</ID></PASS></FILE>";
}
const std::string kBroken = "<FILE><PASS><ID>1</ID></PASS>";

// The ids the records of `versions` carry, in order.
std::vector<std::string> idsOf(const Versions& versions) {
  std::vector<std::string> ids;
  for (const auto v : versions) {
    ids.push_back(std::to_string(v) + "a");
    ids.push_back(std::to_string(v) + "b");
  }
  return ids;
}

std::vector<std::string> ids(const std::vector<TimingRecord>& records) {
  std::vector<std::string> out;
  for (const auto& record : records) out.push_back(std::get<Pass>(record).id);
  return out;
}

Versions range(std::int64_t from, std::int64_t to) {
  Versions out;
  for (auto v = from; v <= to; ++v) out.push_back(v);
  return out;
}

class PollerTest : public ::testing::Test {
 protected:
  void publish(const Versions& versions) {
    for (const auto v : versions) transport->versions[v] = document(v);
  }

  Poller::Step step(Poller& poller) { return complete(io, poller.step()); }

  // The step's error text; fails the test if the step succeeded.
  std::string failedStep(Poller& poller) {
    try {
      step(poller);
    } catch (const std::exception& e) {
      return e.what();
    }
    ADD_FAILURE() << "the step succeeded";
    return "";
  }

  asio::io_context io;
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::shared_ptr<const SwissTimingParser> parser = std::make_shared<SwissTimingParser>("Europe/Brussels");
};

TEST_F(PollerTest, StartingFromLatestSkipsWhatExistsAndDeliversOnlyLaterVersions) {
  Poller poller(transport, parser, true);
  publish(range(1, 40));
  EXPECT_TRUE(step(poller).records.empty());
  EXPECT_TRUE(poller.primed());
  EXPECT_EQ(poller.lastVersion(), 40);
  EXPECT_TRUE(transport->batches.empty());  // nothing fetched while priming

  EXPECT_TRUE(step(poller).records.empty());  // nothing new: no batch either
  EXPECT_TRUE(transport->batches.empty());

  publish({41});
  const Poller::Step next = step(poller);
  EXPECT_EQ(ids(next.records), idsOf({41}));
  EXPECT_FALSE(next.parseError);
  EXPECT_EQ(transport->batches, (std::vector<Versions>{{41}}));
  EXPECT_EQ(poller.lastVersion(), 41);
  EXPECT_EQ(transport->listings, 3);  // one listing per step
}

// A session that begins after the bridge started: its first archives carry
// the session header and the entries, retained state that is never sent
// again, so they must not be taken for the past.
TEST_F(PollerTest, StartingFromLatestOnAnEmptyFolderDeliversTheFirstArchivesThatAppear) {
  Poller poller(transport, parser, true);
  EXPECT_TRUE(step(poller).records.empty());
  EXPECT_TRUE(poller.primed());
  EXPECT_EQ(poller.lastVersion(), std::nullopt);

  publish({1, 2});
  EXPECT_EQ(ids(step(poller).records), idsOf({1, 2}));
  EXPECT_EQ(transport->batches, (std::vector<Versions>{{1, 2}}));
  EXPECT_EQ(poller.lastVersion(), 2);
}

TEST_F(PollerTest, StartingFromTheBeginningFetchesEverythingInOneBatchInVersionOrder) {
  Poller poller(transport, parser, false);
  EXPECT_TRUE(poller.primed());
  EXPECT_TRUE(step(poller).records.empty());  // empty directory

  publish(range(1, 3));
  // The fake hands the batch back in reverse; records still come in order.
  EXPECT_EQ(ids(step(poller).records), idsOf({1, 2, 3}));
  EXPECT_EQ(transport->batches, (std::vector<Versions>{{1, 2, 3}}));
  EXPECT_EQ(poller.lastVersion(), 3);
}

TEST_F(PollerTest, ANumberingRestartIsIgnoredUntilItPassesTheLastVersion) {
  Poller poller(transport, parser, true);
  publish(range(1, 10));
  step(poller);
  ASSERT_EQ(poller.lastVersion(), 10);

  transport->versions.clear();  // a new session starts again at 1
  publish(range(1, 3));
  EXPECT_TRUE(step(poller).records.empty());
  publish(range(4, 10));
  EXPECT_TRUE(step(poller).records.empty());
  EXPECT_TRUE(transport->batches.empty());

  publish({11});
  EXPECT_EQ(ids(step(poller).records), idsOf({11}));
  EXPECT_EQ(transport->batches, (std::vector<Versions>{{11}}));
}

TEST_F(PollerTest, AGapInTheBatchDeliversTheVersionsBeforeItAndRefetchesFromIt) {
  Poller poller(transport, parser, false);
  publish(range(1, 5));
  transport->versions[3] = std::nullopt;  // fetched 4 and 5 are not used yet

  EXPECT_EQ(ids(step(poller).records), idsOf({1, 2}));
  EXPECT_EQ(poller.lastVersion(), 2);

  EXPECT_TRUE(step(poller).records.empty());  // still missing
  publish({3});
  EXPECT_EQ(ids(step(poller).records), idsOf({3, 4, 5}));
  EXPECT_EQ(transport->batches, (std::vector<Versions>{{1, 2, 3, 4, 5}, {3, 4, 5}, {3, 4, 5}}));
  EXPECT_EQ(poller.lastVersion(), 5);

  // A batch that brings nothing at all changes nothing.
  publish({6});
  transport->versions[6] = std::nullopt;
  EXPECT_TRUE(step(poller).records.empty());
  EXPECT_EQ(poller.lastVersion(), 5);
}

TEST_F(PollerTest, AParseFailureKeepsTheEarlierVersionsRecordsAndIsRetried) {
  Poller poller(transport, parser, false);
  publish(range(1, 4));
  transport->versions[3] = kBroken;

  // Versions 1 and 2 count as handled, so their records must come now: no
  // later step would deliver them.
  const Poller::Step first = step(poller);
  EXPECT_EQ(ids(first.records), idsOf({1, 2}));
  ASSERT_TRUE(first.parseError);
  EXPECT_EQ(first.parseError->version(), 3);
  EXPECT_EQ(std::string(first.parseError->what()).rfind("update 3: ", 0), 0u) << first.parseError->what();
  EXPECT_EQ(poller.lastVersion(), 2);

  // Nothing after the broken version is delivered while it stays broken.
  const Poller::Step again = step(poller);
  EXPECT_TRUE(again.records.empty());
  ASSERT_TRUE(again.parseError);
  EXPECT_EQ(again.parseError->version(), 3);
  EXPECT_EQ(poller.lastVersion(), 2);

  publish({3});
  const Poller::Step fixed = step(poller);
  EXPECT_EQ(ids(fixed.records), idsOf({3, 4}));
  EXPECT_FALSE(fixed.parseError);
  EXPECT_EQ(transport->batches, (std::vector<Versions>{{1, 2, 3, 4}, {3, 4}, {3, 4}}));
}

TEST_F(PollerTest, AVersionThatStaysBrokenWhileLaterOnesArriveIsGivenUp) {
  constexpr int kLimit = Poller::kMaxFailedAttempts;
  struct Case {
    const char* name;
    std::optional<std::string> broken;  // what version 3 holds: nothing to fetch, or a bad document
  };
  for (const Case& c : {Case{"cannot be fetched", std::nullopt}, Case{"does not parse", kBroken}}) {
    SCOPED_TRACE(c.name);
    transport = std::make_shared<FakeTransport>();
    Poller poller(transport, parser, false);
    publish(range(1, 5));
    transport->versions[3] = c.broken;
    EXPECT_EQ(ids(step(poller).records), idsOf({1, 2}));
    for (int attempt = 2; attempt < kLimit; ++attempt) {
      const Poller::Step held = step(poller);
      EXPECT_TRUE(held.records.empty());
      EXPECT_TRUE(held.skipped.empty());
    }
    EXPECT_EQ(poller.lastVersion(), 2);

    const Poller::Step given = step(poller);
    EXPECT_EQ(ids(given.records), idsOf({4, 5}));
    EXPECT_EQ(given.skipped, Versions{3});
    EXPECT_EQ(poller.lastVersion(), 5);

    // The count starts again for the next broken version.
    publish({6, 7});
    transport->versions[6] = c.broken;
    for (int attempt = 1; attempt < kLimit; ++attempt) EXPECT_TRUE(step(poller).records.empty());
    EXPECT_EQ(ids(step(poller).records), idsOf({7}));
  }
}

TEST_F(PollerTest, AMissingVersionIsNeverGivenUpWhileNothingLaterArrives) {
  // A server that lists versions it cannot serve (a broken data connection)
  // must not make the poller skip them one by one.
  Poller poller(transport, parser, false);
  publish(range(1, 2));
  step(poller);
  publish({3, 4});
  transport->versions[3] = std::nullopt;
  transport->versions[4] = std::nullopt;
  for (int attempt = 0; attempt < 3 * Poller::kMaxFailedAttempts; ++attempt) {
    const Poller::Step held = step(poller);
    EXPECT_TRUE(held.skipped.empty());
  }
  EXPECT_EQ(poller.lastVersion(), 2);

  // Once it mends it is delivered in order.
  publish({3, 4});
  EXPECT_EQ(ids(step(poller).records), idsOf({3, 4}));
}

TEST_F(PollerTest, AFailedListingOrBatchChangesNothing) {
  struct Case {
    const char* name;
    bool startFromLatest;
    std::function<void(FakeTransport&)> breakIt;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"listing, primed poller", false, [](FakeTransport& t) { t.failListing = true; }, "listing failed"},
      {"listing, unprimed poller", true, [](FakeTransport& t) { t.failListing = true; }, "listing failed"},
      {"batch", false, [](FakeTransport& t) { t.failBatch = true; }, "batch failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transport = std::make_shared<FakeTransport>();
    Poller poller(transport, parser, c.startFromLatest);
    if (!c.startFromLatest) {
      publish({1});
      step(poller);
    }
    const auto lastBefore = poller.lastVersion();
    const bool primedBefore = poller.primed();

    publish({2, 3});
    c.breakIt(*transport);
    EXPECT_EQ(failedStep(poller), c.error);
    EXPECT_EQ(poller.lastVersion(), lastBefore);
    EXPECT_EQ(poller.primed(), primedBefore);

    transport->failListing = transport->failBatch = false;
    const Poller::Step recovered = step(poller);
    if (c.startFromLatest) {
      EXPECT_TRUE(recovered.records.empty());  // the first good listing only primes
      EXPECT_EQ(poller.lastVersion(), 3);
    } else {
      EXPECT_EQ(ids(recovered.records), idsOf({2, 3}));
    }
  }
}

TEST_F(PollerTest, AStepFetchesAtMostABatchCapOfVersions) {
  constexpr std::int64_t kCap = Poller::kMaxBatchVersions;
  Poller poller(transport, parser, false);
  publish(range(1, kCap + 5));
  EXPECT_EQ(step(poller).records.size(), 2 * static_cast<std::size_t>(kCap));
  EXPECT_EQ(poller.lastVersion(), kCap);
  EXPECT_EQ(ids(step(poller).records), idsOf(range(kCap + 1, kCap + 5)));
  ASSERT_EQ(transport->batches.size(), 2u);
  EXPECT_EQ(transport->batches[0], range(1, kCap));
  EXPECT_EQ(transport->batches[1], range(kCap + 1, kCap + 5));

  // A listing naming an absurd version asks for one capped batch, not
  // billions of versions; what exists is delivered up to the first gap.
  publish({kCap + 6});
  transport->listedLatest = std::int64_t{1} << 40;
  EXPECT_EQ(ids(step(poller).records), idsOf({kCap + 6}));
  EXPECT_EQ(transport->batches.back(), range(kCap + 6, 2 * kCap + 5));

  // The top of the range: nothing can follow it, and nothing overflows.
  Poller top(transport, parser, true);
  transport->listedLatest = std::numeric_limits<std::int64_t>::max();
  step(top);
  EXPECT_EQ(top.lastVersion(), std::numeric_limits<std::int64_t>::max());
  const auto batchesBefore = transport->batches.size();
  EXPECT_TRUE(step(top).records.empty());
  EXPECT_EQ(transport->batches.size(), batchesBefore);
}

TEST_F(PollerTest, TheSharedBatchFetchGoesInTheGivenOrderAndStopsAtTheFirstFailure) {
  transport->oneByOneBatch = true;
  publish(range(1, 5));
  transport->versions[3] = std::nullopt;

  const Versions requested = {5, 1, 2, 3, 4};
  const auto fetched = complete(io, transport->updateXMLBatch(requested));
  std::vector<std::int64_t> got;
  for (const auto& item : fetched) got.push_back(item.version);
  EXPECT_EQ(got, (Versions{5, 1, 2}));
  EXPECT_EQ(fetched[0].data, document(5));
  EXPECT_EQ(transport->fetches, 4);  // 4 was never asked for

  // Through the poller: the shorter batch is a gap like any other.
  transport->fetches = 0;
  Poller poller(transport, parser, false);
  EXPECT_EQ(ids(step(poller).records), idsOf({1, 2}));
  EXPECT_EQ(transport->fetches, 3);
}

}  // namespace
}  // namespace pyx
