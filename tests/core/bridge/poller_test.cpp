// The poller: which versions one step lists, fetches and delivers, and what
// it leaves for the next step when the listing, the batch or a document
// fails; when it fetches the next versions by name instead of listing, and
// what sends it back to a listing; records handed on as each version is in.
// Also the transports' shared one-by-one batch fetch.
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

  // A poller that has read versions 1 to 3 by a listing and fetches by name
  // from then on.
  Poller readThreeThenFollow() {
    transport->byName = true;
    Poller poller(transport, parser, false);
    publish(range(1, 3));
    EXPECT_EQ(ids(step(poller).records), idsOf({1, 2, 3}));
    return poller;
  }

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

  // Runs `check` over a fresh transport with each batch fetch: one that
  // sees sizes before fetching, and the shared one that learns them by
  // fetching.
  void withEachBatchFetch(const std::function<void()>& check) {
    for (const bool oneByOne : {false, true}) {
      SCOPED_TRACE(oneByOne ? "one by one" : "sizes known");
      transport = std::make_shared<FakeTransport>();
      transport->oneByOneBatch = oneByOne;
      check();
    }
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

TEST_F(PollerTest, ANumberingThatStartsAgainIsFollowedFromItsFirstArchive) {
  Poller poller(transport, parser, true);
  publish(range(1, 10));
  step(poller);
  ASSERT_EQ(poller.lastVersion(), 10);

  // A new session written into the same folder.
  transport->versions.clear();
  publish(range(1, 3));
  // One listing below the last version may be the newest archive being
  // replaced: nothing happens yet.
  const Poller::Step first = step(poller);
  EXPECT_TRUE(first.records.empty());
  EXPECT_FALSE(first.renumbered);
  EXPECT_EQ(poller.lastVersion(), 10);

  const Poller::Step restarted = step(poller);
  EXPECT_EQ(ids(restarted.records), idsOf({1, 2, 3}));
  EXPECT_EQ(restarted.renumbered, (Poller::Renumbered{10, 1}));
  EXPECT_EQ(poller.lastVersion(), 3);

  publish({4});
  const Poller::Step next = step(poller);
  EXPECT_EQ(ids(next.records), idsOf({4}));
  EXPECT_FALSE(next.renumbered);

  // A single listing that lost the newest archive is no new numbering.
  transport->versions.erase(4);
  EXPECT_FALSE(step(poller).renumbered);
  publish({4, 5});
  const Poller::Step back = step(poller);
  EXPECT_EQ(ids(back.records), idsOf({5}));
  EXPECT_FALSE(back.renumbered);
}

TEST_F(PollerTest, AGapInTheNumberingIsWaitedForBrieflyThenSkippedOnce) {
  constexpr int kWait = Poller::kMissingVersionSteps;
  struct Case {
    const char* name;
    Versions before;  // read before the gap opens
    Versions after;   // listed after it
    Versions skipped;  // first and last never listed
  };
  const std::vector<Case> cases = {
      {"archives 2, 3 and 10", {2, 3}, {10, 11}, {4, 9}},
      {"one number never used", {1, 2}, {4}, {3, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transport = std::make_shared<FakeTransport>();
    Poller poller(transport, parser, false);
    publish(c.before);
    publish(c.after);
    // The folder's first archive is where reading starts, whatever its number.
    const Poller::Step first = step(poller);
    EXPECT_EQ(ids(first.records), idsOf(c.before));
    EXPECT_TRUE(first.missing.empty());
    // The first step reached the gap: it counts as one of the waits.
    for (int wait = 2; wait < kWait; ++wait) {
      const Poller::Step held = step(poller);
      EXPECT_TRUE(held.records.empty());
      EXPECT_TRUE(held.missing.empty());
    }
    EXPECT_EQ(poller.lastVersion(), c.before.back());
    const auto batchesWhileWaiting = transport->batches.size();

    const Poller::Step past = step(poller);
    EXPECT_EQ(ids(past.records), idsOf(c.after));
    EXPECT_EQ(past.missing, (std::vector<Poller::MissingRange>{{c.skipped.front(), c.skipped.back()}}));
    EXPECT_EQ(poller.lastVersion(), c.after.back());
    // Waiting at a gap in front of everything fetches nothing.
    EXPECT_EQ(transport->batches.size(), batchesWhileWaiting + 1);

    // Skipped once: a late archive of a skipped number is not read, and
    // the skip is not reported again.
    publish({c.skipped.front()});
    const Poller::Step later = step(poller);
    EXPECT_TRUE(later.records.empty());
    EXPECT_TRUE(later.missing.empty());
  }
}

TEST_F(PollerTest, AGapThatFillsWhileWaitedForIsReadInOrder) {
  Poller poller(transport, parser, false);
  publish({1, 3});
  EXPECT_EQ(ids(step(poller).records), idsOf({1}));
  publish({2});  // the writer finished 3 before 2
  const Poller::Step filled = step(poller);
  EXPECT_EQ(ids(filled.records), idsOf({2, 3}));
  EXPECT_TRUE(filled.missing.empty());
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

TEST_F(PollerTest, AListedVersionThatStaysBrokenWhileLaterOnesArriveIsGivenUpWithItsCause) {
  constexpr int kLimit = Poller::kMaxFailedAttempts;
  struct Case {
    const char* name;
    std::optional<std::string> broken;  // what version 3 holds: nothing to fetch, or a bad document
    std::string cause;                  // the reason the given-up version carries
  };
  const std::vector<Case> cases = {
      {"cannot be fetched", std::nullopt, "update 3: version 3 unavailable"},
      {"does not parse", kBroken, "update 3: "},
  };
  for (const Case& c : cases) {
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
    ASSERT_EQ(given.skipped.size(), 1u);
    EXPECT_EQ(given.skipped[0].version, 3);
    EXPECT_TRUE(given.skipped[0].error.starts_with(c.cause)) << given.skipped[0].error;
    if (c.broken) {
      EXPECT_EQ(given.skipped[0].error, given.parseError->what());
    }
    EXPECT_EQ(poller.lastVersion(), 5);

    // The count starts again for the next broken version.
    publish({6, 7});
    transport->versions[6] = c.broken;
    for (int attempt = 1; attempt < kLimit; ++attempt) EXPECT_TRUE(step(poller).records.empty());
    EXPECT_EQ(ids(step(poller).records), idsOf({7}));
  }
}

// Attempts that each end at a download's deadline: twenty would hold the
// later updates back for a quarter of an hour.
TEST_F(PollerTest, AVersionFailingForAMinuteWhileLaterOnesArriveIsGivenUpSooner) {
  double now = 0;
  Poller poller(transport, parser, false);
  poller.setClock([&] { return now; });
  publish(range(1, 5));
  transport->versions[3] = std::nullopt;
  EXPECT_EQ(ids(step(poller).records), idsOf({1, 2}));
  now += 45;
  EXPECT_TRUE(step(poller).records.empty());  // a minute has not passed since the first failure
  now += 45;
  const Poller::Step given = step(poller);
  EXPECT_EQ(ids(given.records), idsOf({4, 5}));
  ASSERT_EQ(given.skipped.size(), 1u);
  EXPECT_EQ(given.skipped[0].version, 3);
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

  // A listing naming an absurd version asks for what is listed, not for
  // every number below it.
  publish({kCap + 6});
  transport->listedLatest = std::int64_t{1} << 40;
  EXPECT_EQ(ids(step(poller).records), idsOf({kCap + 6}));
  EXPECT_EQ(transport->batches.back(), (Versions{kCap + 6, std::int64_t{1} << 40}));

  // The top of the range: nothing can follow it, and nothing overflows.
  Poller top(transport, parser, true);
  transport->listedLatest = std::numeric_limits<std::int64_t>::max();
  step(top);
  EXPECT_EQ(top.lastVersion(), std::numeric_limits<std::int64_t>::max());
  const auto batchesBefore = transport->batches.size();
  EXPECT_TRUE(step(top).records.empty());
  EXPECT_EQ(transport->batches.size(), batchesBefore);
}

TEST_F(PollerTest, OnceInLineStepsFetchTheNextVersionsByNameWithoutListing) {
  Poller poller = readThreeThenFollow();
  publish({4, 5});
  EXPECT_EQ(ids(step(poller).records), idsOf({4, 5}));
  EXPECT_EQ(transport->followings, (std::vector<std::pair<std::int64_t, std::size_t>>{{3, Poller::kMinFollowing}}));
  EXPECT_TRUE(step(poller).records.empty());
  publish({6});
  EXPECT_EQ(ids(step(poller).records), idsOf({6}));
  EXPECT_EQ(poller.lastVersion(), 6);
  EXPECT_EQ(transport->listings, 1);
  EXPECT_EQ(transport->batches.size(), 1u);

  // A step that finds nothing lists after enough of them in a row.
  transport->listings = 0;
  for (int quiet = 1; quiet < Poller::kQuietStepsPerListing; ++quiet) step(poller);
  EXPECT_EQ(transport->listings, 0);
  step(poller);
  step(poller);
  EXPECT_EQ(transport->listings, 1);
}

TEST_F(PollerTest, AnythingOutOfLineSendsTheNextStepToAListing) {
  struct Case {
    const char* name;
    std::function<void(FakeTransport&)> happen;
    Versions delivered;  // by the step that meets it
  };
  const std::vector<Case> cases = {
      {"a number left out", [](FakeTransport& t) { t.versions[6] = document(6); }, {}},
      {"a version that cannot be fetched",
       [](FakeTransport& t) {
         t.versions[4] = document(4);
         t.versions[5] = std::nullopt;
         t.versions[6] = document(6);
       },
       {4}},
      {"a version that does not parse",
       [](FakeTransport& t) {
         t.versions[4] = kBroken;
         t.versions[5] = document(5);
       },
       {}},
      {"the folder changed otherwise", [](FakeTransport& t) { t.folderChanges = true; }, {}},
      {"everything looked for was there",
       [](FakeTransport& t) {
         for (std::int64_t v = 4; v < 4 + static_cast<std::int64_t>(Poller::kMinFollowing); ++v) {
           t.versions[v] = document(v);
         }
       },
       range(4, 3 + static_cast<std::int64_t>(Poller::kMinFollowing))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transport = std::make_shared<FakeTransport>();
    Poller poller = readThreeThenFollow();
    c.happen(*transport);
    EXPECT_EQ(ids(step(poller).records), idsOf(c.delivered));
    EXPECT_EQ(transport->followings.size(), 1u);
    EXPECT_EQ(transport->listings, 1);
    step(poller);
    EXPECT_EQ(transport->listings, 2);
    EXPECT_EQ(transport->followings.size(), 1u);
  }
}

TEST_F(PollerTest, RecordsAreHandedOnAsEachVersionIsInAndInVersionOrder) {
  std::vector<std::string> events;
  const Poller::Delivery deliver = [&events](std::int64_t, std::vector<TimingRecord> records) -> asio::awaitable<void> {
    for (const auto& id : ids(records)) events.push_back("deliver " + id);
    co_return;
  };
  for (const bool inReverse : {false, true}) {
    SCOPED_TRACE(inReverse ? "highest first" : "lowest first");
    transport = std::make_shared<FakeTransport>();
    Poller poller = readThreeThenFollow();
    transport->inReverse = inReverse;
    transport->events = &events;
    events.clear();
    publish({4, 5});
    const Poller::Step delivered = complete(io, poller.step(deliver));
    EXPECT_TRUE(delivered.records.empty());
    std::vector<std::string> expected;
    if (inReverse) {
      // 5 arrives before 4: both go once 4 is in, in order.
      for (std::int64_t v = 3 + static_cast<std::int64_t>(Poller::kMinFollowing); v >= 4; --v) {
        expected.push_back("outcome " + std::to_string(v));
      }
      expected.insert(expected.end(), {"deliver 4a", "deliver 4b", "deliver 5a", "deliver 5b"});
    } else {
      // Each as soon as it is in; the run ends at the first name not there.
      expected = {"outcome 4", "deliver 4a", "deliver 4b", "outcome 5", "deliver 5a", "deliver 5b", "outcome 6"};
      for (std::int64_t v = 7; v <= 3 + static_cast<std::int64_t>(Poller::kMinFollowing); ++v) {
        expected.push_back("outcome " + std::to_string(v));
      }
    }
    EXPECT_EQ(events, expected);
    EXPECT_EQ(poller.lastVersion(), 5);
  }
}

TEST_F(PollerTest, TheSharedBatchFetchGoesInTheGivenOrderAndStopsAtTheFirstFailure) {
  transport->oneByOneBatch = true;
  publish(range(1, 5));
  transport->versions[3] = std::nullopt;

  const Versions requested = {5, 1, 2, 3, 4};
  const FetchedBatch fetched = complete(io, transport->updateXMLBatch(requested));
  std::vector<std::int64_t> got;
  for (const auto& item : fetched.documents) got.push_back(item.version);
  EXPECT_EQ(got, (Versions{5, 1, 2}));
  EXPECT_EQ(fetched.documents[0].data, document(5));
  EXPECT_EQ(fetched.firstFailure, (FailedVersion{3, "version 3 unavailable"}));
  EXPECT_EQ(transport->fetches, 4);  // 4 was never asked for

  // Through the poller: the shorter batch is a gap like any other.
  transport->fetches = 0;
  Poller poller(transport, parser, false);
  EXPECT_EQ(ids(step(poller).records), idsOf({1, 2}));
  EXPECT_EQ(transport->fetches, 3);
}

TEST_F(PollerTest, AStepHoldsToItsMemoryBudgetAndTheNextGoesOnFromThere) {
  withEachBatchFetch([&] {
    Poller poller(transport, parser, false);
    publish(range(1, 5));
    poller.setMemoryBudget(2 * document(1).size());

    EXPECT_EQ(ids(step(poller).records), idsOf({1, 2}));
    EXPECT_EQ(ids(step(poller).records), idsOf({3, 4}));
    const Poller::Step last = step(poller);
    EXPECT_EQ(ids(last.records), idsOf({5}));
    EXPECT_TRUE(last.skipped.empty());
    EXPECT_TRUE(last.refused.empty());
    EXPECT_EQ(poller.lastVersion(), 5);
  });
}

TEST_F(PollerTest, AVersionRefusedForGoodIsSkippedAtOnceWithItsCause) {
  withEachBatchFetch([&] {
    Poller poller(transport, parser, false);
    publish(range(1, 4));
    const std::string huge = "<FILE>" + std::string(1000, ' ') + "</FILE>";
    transport->versions[2] = huge;
    poller.setMemoryBudget(500);

    // No waiting for later versions to keep arriving, no retries: it can
    // never fit, and the versions after it go on in the same step.
    const Poller::Step refusing = step(poller);
    EXPECT_EQ(ids(refusing.records), idsOf({1, 3, 4}));
    EXPECT_EQ(refusing.refused,
              (std::vector<FailedVersion>{{2, "update 2: document of " + std::to_string(huge.size()) +
                                                  " bytes, more than the poll memory budget of 500 bytes"}}));
    EXPECT_TRUE(refusing.skipped.empty());
    EXPECT_EQ(poller.lastVersion(), 4);
    publish({5});
    EXPECT_EQ(ids(step(poller).records), idsOf({5}));
    EXPECT_EQ(transport->batches.back(), (Versions{5}));
  });
}

}  // namespace
}  // namespace pyx
