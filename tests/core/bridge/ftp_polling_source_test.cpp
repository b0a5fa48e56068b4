// The polling source: records flowing through its loop in version order,
// failed steps reported and retried, refused versions reported and passed
// over, the interval's lower bound, and the ways the loop ends. Short real
// intervals; tests wait for outcomes.
#include "core/bridge/ftp_polling_source.h"

#include <gtest/gtest.h>

#include <cmath>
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

std::string document(std::int64_t version) {
  const std::string v = std::to_string(version);
  return "<FILE><PASS><ID>" + v + "a</ID></PASS><PASS><ID>" + v + "b</ID></PASS></FILE>";
}

std::string describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

class FtpPollingSourceTest : public ::testing::Test {
 protected:
  void publish(std::int64_t from, std::int64_t to) {
    for (auto v = from; v <= to; ++v) transport->versions[v] = document(v);
  }

  std::shared_ptr<FtpPollingSource> makeSource(double interval, bool startFromLatest = false) {
    return std::make_shared<FtpPollingSource>(
        io.get_executor(), "Swiss Timing FTP", transport, parser, interval, startFromLatest,
        [this](std::exception_ptr error) { errors.push_back(describe(error)); }, [this] { ++successes; });
  }

  // Reads `stream` into `ids` until it ends; `ended` turns true then.
  Task consume(AsyncStream<TimingRecord> stream) {
    return Task::spawn(io.get_executor(), [this, s = std::move(stream)]() mutable -> asio::awaitable<void> {
      for (;;) {
        auto record = co_await s.next();
        if (!record) break;
        ids.push_back(std::get<Pass>(*record).id);
      }
      ended = true;
    });
  }

  asio::io_context io;
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::shared_ptr<const SwissTimingParser> parser = std::make_shared<SwissTimingParser>("Europe/Brussels");
  std::vector<std::string> errors;
  int successes = 0;
  std::vector<std::string> ids;
  bool ended = false;
};

// A backlogged publisher holds the folder back: nothing is read until it
// has room again, then everything comes, in order.
TEST_F(FtpPollingSourceTest, ABackloggedPublisherHoldsThePollingBackUntilItHasRoom) {
  const auto source = makeSource(0.01);
  source->deliveryProgress(0, true);
  const Task reader = consume(source->records());
  publish(1, 2);
  settle(io);
  EXPECT_TRUE(ids.empty());
  source->deliveryProgress(0, false);
  ASSERT_TRUE(runUntil(io, [&] { return ids.size() == 4; }));
  EXPECT_EQ(ids, (std::vector<std::string>{"1a", "1b", "2a", "2b"}));
  source->stop();
}

TEST_F(FtpPollingSourceTest, RecordsStreamInVersionOrderAsVersionsAppear) {
  publish(1, 2);
  // An interval of 0 given at construction is kept: steps run back to back.
  const auto source = makeSource(0);
  EXPECT_EQ(source->kind(), FeedKind::ftp);
  EXPECT_EQ(source->name(), "Swiss Timing FTP");
  EXPECT_EQ(source->pollIntervalSeconds(), 0);
  const Task reader = consume(source->records());

  ASSERT_TRUE(runUntil(io, [&] { return ids.size() == 4; }));
  publish(3, 3);
  ASSERT_TRUE(runUntil(io, [&] { return ids.size() == 6; }));
  EXPECT_EQ(ids, (std::vector<std::string>{"1a", "1b", "2a", "2b", "3a", "3b"}));
  EXPECT_EQ(source->poller().lastVersion(), 3);
  EXPECT_TRUE(errors.empty());

  source->stop();
  ASSERT_TRUE(runUntil(io, [&] { return ended; }));
  EXPECT_TRUE(drain(io));  // nothing left running
}

TEST_F(FtpPollingSourceTest, FailedStepsAreReportedAndTheLoopGoesOn) {
  transport->failListing = true;
  const auto source = makeSource(0.001);
  const Task reader = consume(source->records());
  // Several reports: the loop retried after each failure.
  ASSERT_TRUE(runUntil(io, [&] { return errors.size() >= 3; }));
  EXPECT_EQ(errors[0], "listing failed");
  EXPECT_EQ(successes, 0);

  // Version 2 does not parse: version 1's records still arrive, the parse
  // error is reported, and version 3 waits behind version 2.
  transport->failListing = false;
  publish(1, 3);
  transport->versions[2] = "<FILE><PASS>";
  errors.clear();
  ASSERT_TRUE(runUntil(io, [&] { return errors.size() >= 2; }));
  EXPECT_EQ(ids, (std::vector<std::string>{"1a", "1b"}));
  EXPECT_EQ(errors[0].rfind("update 2: ", 0), 0u) << errors[0];
  EXPECT_EQ(errors[1], errors[0]);  // retried at every step
  EXPECT_EQ(successes, 0);  // a step with a parse error is no success

  publish(2, 2);
  ASSERT_TRUE(runUntil(io, [&] { return ids.size() == 6 && successes > 0; }));
  EXPECT_EQ(ids, (std::vector<std::string>{"1a", "1b", "2a", "2b", "3a", "3b"}));
  source->stop();
  EXPECT_TRUE(drain(io));
}

TEST_F(FtpPollingSourceTest, ARefusedVersionIsReportedOnceWithItsCauseAndTheFeedGoesOn) {
  publish(1, 3);
  const std::string huge = "<FILE>" + std::string(1000, ' ') + "</FILE>";
  transport->versions[2] = huge;
  const auto source = makeSource(0.001);
  source->setMemoryBudget(500);
  const Task reader = consume(source->records());
  ASSERT_TRUE(runUntil(io, [&] { return ids.size() == 4 && successes > 0; }));
  EXPECT_EQ(ids, (std::vector<std::string>{"1a", "1b", "3a", "3b"}));
  EXPECT_EQ(errors,
            (std::vector<std::string>{"update 2: document of " + std::to_string(huge.size()) +
                                      " bytes, more than the poll memory budget of 500 bytes: refused, "
                                      "skipped"}));
  source->stop();
  EXPECT_TRUE(drain(io));
}

TEST_F(FtpPollingSourceTest, AThrowingErrorCallbackDoesNotStopTheFeed) {
  transport->failListing = true;
  int reports = 0;
  const auto source = std::make_shared<FtpPollingSource>(io.get_executor(), "FTP", transport, parser, 0.001,
                                                         false, [&](std::exception_ptr) {
                                                           ++reports;
                                                           throw std::runtime_error("log is full");
                                                         });
  const Task reader = consume(source->records());
  ASSERT_TRUE(runUntil(io, [&] { return reports >= 2; }));
  transport->failListing = false;
  publish(1, 1);
  ASSERT_TRUE(runUntil(io, [&] { return ids.size() == 2; }));
  source->stop();
  EXPECT_TRUE(drain(io));
}

TEST_F(FtpPollingSourceTest, SetPollIntervalKeepsALowerBound) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double given;
    double stored;
  };
  const Case cases[] = {{0.01, 0.05}, {std::nan(""), 0.05}, {2, 2},       {0.05, 0.05},
                        {0, 0.05},    {-1, 0.05},           {-inf, 0.05}, {inf, inf}};
  const auto source = makeSource(0.25);
  EXPECT_EQ(source->pollIntervalSeconds(), 0.25);
  for (const Case& c : cases) {
    source->setPollInterval(c.given);
    EXPECT_EQ(source->pollIntervalSeconds(), c.stored) << c.given;
  }
  // The constructor keeps what it is given, below the bound too.
  EXPECT_EQ(makeSource(0.01)->pollIntervalSeconds(), 0.01);
}

TEST_F(FtpPollingSourceTest, StopDuringTheSleepEndsTheStreamWithoutAnotherStep) {
  publish(1, 1);
  const auto source = makeSource(3600);
  const Task reader = consume(source->records());
  ASSERT_TRUE(runUntil(io, [&] { return ids.size() == 2; }));
  source->stop();
  EXPECT_TRUE(drain(io));  // the hour-long sleep was cut short
  EXPECT_TRUE(ended);
  EXPECT_EQ(transport->listings, 1);
  source->stop();  // again: harmless
}

TEST_F(FtpPollingSourceTest, AStepThatFailsWhileStoppingIsNotReported) {
  // Caught in a listing when stop() comes; the listing then fails, as a
  // transfer cut short by the stop would.
  transport->listingGate = std::make_shared<Gate>();
  const auto source = makeSource(0.001);
  const Task reader = consume(source->records());
  settle(io);
  ASSERT_EQ(transport->listingGate->waiting(), 1);
  source->stop();
  transport->failListing = true;
  transport->listingGate->open();
  EXPECT_TRUE(drain(io));
  EXPECT_TRUE(ended);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(transport->listings, 1);
}

TEST_F(FtpPollingSourceTest, TheConsumerGoingAwayEndsTheLoop) {
  publish(1, 1);
  const auto source = makeSource(3600);
  std::optional<AsyncStream<TimingRecord>> stream(source->records());
  settle(io);
  EXPECT_EQ(transport->listings, 1);
  stream.reset();
  EXPECT_TRUE(drain(io));
  EXPECT_EQ(transport->listings, 1);
}

TEST_F(FtpPollingSourceTest, ASecondRecordsCallContinuesAfterTheLastVersion) {
  publish(1, 2);
  const auto source = makeSource(3600);
  {
    const Task reader = consume(source->records());
    ASSERT_TRUE(runUntil(io, [&] { return ids.size() == 4; }));
    source->stop();
    ASSERT_TRUE(drain(io));
  }
  publish(3, 3);
  ids.clear();
  ended = false;
  const Task reader = consume(source->records());
  ASSERT_TRUE(runUntil(io, [&] { return ids.size() == 2; }));
  EXPECT_EQ(ids, (std::vector<std::string>{"3a", "3b"}));
  EXPECT_EQ(transport->batches, (std::vector<std::vector<std::int64_t>>{{1, 2}, {3}}));
  source->stop();
  EXPECT_TRUE(drain(io));
}

TEST_F(FtpPollingSourceTest, ANewLoopWaitsForTheOneItReplacesToFinishItsStep) {
  // The first loop is caught in the middle of a listing that does not
  // notice cancellation, like a transfer already under way.
  publish(1, 1);
  transport->listingGate = std::make_shared<Gate>();
  const auto source = makeSource(0.001);
  std::optional<AsyncStream<TimingRecord>> first(source->records());
  settle(io);
  ASSERT_EQ(transport->listingGate->waiting(), 1);

  const Task reader = consume(source->records());
  settle(io);
  EXPECT_EQ(transport->listings, 1);  // the poller is not stepped twice at once

  // The first loop's step completes into its own stream, which then ends;
  // the new loop continues after it.
  std::vector<std::string> firstIds;
  bool firstEnded = false;
  const Task firstReader = Task::spawn(io.get_executor(), [&]() -> asio::awaitable<void> {
    for (;;) {
      auto record = co_await first->next();
      if (!record) break;
      firstIds.push_back(std::get<Pass>(*record).id);
    }
    firstEnded = true;
  });
  transport->listingGate->open();
  ASSERT_TRUE(runUntil(io, [&] { return firstEnded && transport->listings >= 2; }));
  EXPECT_EQ(firstIds, (std::vector<std::string>{"1a", "1b"}));
  publish(2, 2);
  ASSERT_TRUE(runUntil(io, [&] { return ids.size() == 2; }));
  EXPECT_EQ(ids, (std::vector<std::string>{"2a", "2b"}));
  source->stop();
  EXPECT_TRUE(drain(io));
}

}  // namespace
}  // namespace pyx
