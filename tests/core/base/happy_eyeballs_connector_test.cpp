// The connection race: who wins, what the caller gets when nobody does, and
// that losers are cancelled at their deadlines and late winners closed. The
// attempts are fakes driven by BootClock sleeps of a few milliseconds; tests
// assert outcomes and their order, never how long anything took.
#include "core/base/happy_eyeballs_connector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include "support/run_loop.h"
#include "core/base/sleep.h"
#include "core/base/task.h"

namespace pyx {
namespace {

using namespace std::chrono_literals;
using Log = std::vector<std::string>;

// A connection the fake attempts hand out; it notes when it is closed.
struct FakeConnection {
  FakeConnection(std::string host, Log* log) : host(std::move(host)), log(log) {}
  ~FakeConnection() { log->push_back("closed " + host); }
  std::string host;
  Log* log;
};
using Connection = std::unique_ptr<FakeConnection>;
using Connector = HappyEyeballsConnector<Connection>;

// What the attempt to one host does: wait `delay` (cut short when the
// attempt is cancelled), then succeed or refuse. A stubborn attempt ignores
// its cancellation and delivers anyway.
struct Script {
  BootClock::duration delay = 0ms;
  bool succeeds = true;
  bool stubborn = false;
};
constexpr BootClock::duration kForever = std::chrono::hours(1);

class HappyEyeballsTest : public ::testing::Test {
 protected:
  Connector::Attempt attempt() {
    return [this](ConnectionCandidate candidate) -> asio::awaitable<Connection> {
      const Script script = scripts.at(candidate.host);
      log.push_back("start " + candidate.host);
      const bool slept = co_await sleepFor(script.delay);
      if (!slept && !script.stubborn) {
        log.push_back("cancelled " + candidate.host);
        throw std::runtime_error("cancelled");
      }
      if (!script.succeeds) throw std::runtime_error(candidate.host + " refused");
      co_return std::make_unique<FakeConnection>(candidate.host, &log);
    };
  }

  static std::vector<ConnectionCandidate> candidates(std::vector<std::string> hosts) {
    std::vector<ConnectionCandidate> out;
    for (auto& host : hosts) out.push_back(ConnectionCandidate{host, 21});
    return out;
  }

  // Runs the race to its end; the winner's host, or rethrows.
  Connection race(const Connector& connector) { return complete(io, connector.connect(attempt())); }

  ConnectError raceError(const Connector& connector) {
    try {
      race(connector);
    } catch (const ConnectError& e) {
      return e;
    }
    ADD_FAILURE() << "the race was won";
    return ConnectError::noCandidates();
  }

  bool logged(const std::string& entry) const { return std::ranges::find(log, entry) != log.end(); }

  asio::io_context io;
  std::map<std::string, Script> scripts;
  Log log;
};

TEST_F(HappyEyeballsTest, ErrorKindsTextsAndEquality) {
  EXPECT_EQ(ConnectError::allFailed({"a refused", "timeout"}), ConnectError::allFailed({"a refused", "timeout"}));
  EXPECT_NE(ConnectError::allFailed({"timeout", "a refused"}), ConnectError::allFailed({"a refused", "timeout"}));
  EXPECT_NE(ConnectError::allFailed({}), ConnectError::noCandidates());
  EXPECT_EQ(ConnectError::allFailed({"timeout"}).failures(), std::vector<std::string>{"timeout"});
  EXPECT_STREQ(ConnectError::timeout().what(), "timeout");
  EXPECT_STREQ(ConnectError::noCandidates().what(), "no connection candidates");
  EXPECT_STREQ(ConnectError::allFailed({"a refused", "timeout"}).what(),
               "all connection attempts failed: a refused; timeout");
}

TEST_F(HappyEyeballsTest, NoCandidatesFailsWithoutStartingAnything) {
  EXPECT_EQ(raceError(Connector({}, 1, 10)), ConnectError::noCandidates());
  EXPECT_TRUE(log.empty());
}

TEST_F(HappyEyeballsTest, ARefusalIsReportedAtOnceNotAtTheDeadline) {
  scripts["a"] = Script{.succeeds = false};
  // An hour's deadline: the race can only end in time by not waiting for it.
  EXPECT_EQ(raceError(Connector(candidates({"a"}), 3600, 250)), ConnectError::allFailed({"a refused"}));
  // The attempt's end stopped its timer too: nothing is left on the loop.
  EXPECT_TRUE(drain(io));
}

TEST_F(HappyEyeballsTest, AnAttemptThatNeverAnswersIsCancelledAtItsDeadline) {
  scripts["a"] = Script{.delay = kForever};
  EXPECT_EQ(raceError(Connector(candidates({"a"}), 0.02, 250)), ConnectError::allFailed({"timeout"}));
  EXPECT_TRUE(drain(io));
  EXPECT_EQ(log, (Log{"start a", "cancelled a"}));
}

TEST_F(HappyEyeballsTest, FailuresAreListedInTheOrderTheyHappened) {
  scripts["a"] = Script{.delay = 100ms, .succeeds = false};  // fails second
  scripts["b"] = Script{.succeeds = false};                  // fails first, at its start
  scripts["c"] = Script{.delay = kForever};                  // times out last
  EXPECT_EQ(raceError(Connector(candidates({"a", "b", "c"}), 0.2, 10)),
            ConnectError::allFailed({"b refused", "a refused", "timeout"}));
}

TEST_F(HappyEyeballsTest, TheFirstSuccessWinsAndALaterWinnerIsStartedAndClosed) {
  scripts["a"] = Script{};
  scripts["b"] = Script{};
  const Connection winner = race(Connector(candidates({"a", "b"}), 10, 20));
  EXPECT_EQ(winner->host, "a");
  EXPECT_FALSE(logged("start b"));
  // The decided race still starts b at its time, then closes what it got.
  ASSERT_TRUE(runUntil(io, [&] { return logged("closed b"); }));
  EXPECT_TRUE(drain(io));
  EXPECT_EQ(log, (Log{"start a", "start b", "closed b"}));
}

TEST_F(HappyEyeballsTest, ALaterCandidateWinsWhenTheFirstFailsOrHangs) {
  scripts["a"] = Script{.succeeds = false};
  scripts["b"] = Script{};
  EXPECT_EQ(race(Connector(candidates({"a", "b"}), 10, 10))->host, "b");

  // A first attempt still running when b wins is cancelled at its own
  // deadline all the same.
  log.clear();
  scripts["a"] = Script{.delay = kForever};
  const Connection winner = race(Connector(candidates({"a", "b"}), 0.05, 10));
  EXPECT_EQ(winner->host, "b");
  EXPECT_FALSE(logged("cancelled a"));
  EXPECT_TRUE(drain(io));
  EXPECT_EQ(log, (Log{"start a", "start b", "cancelled a"}));
}

TEST_F(HappyEyeballsTest, ASuccessAfterItsDeadlineDoesNotWinAndIsClosed) {
  scripts["a"] = Script{.delay = kForever, .stubborn = true};
  EXPECT_EQ(raceError(Connector(candidates({"a"}), 0.02, 10)), ConnectError::allFailed({"timeout"}));
  EXPECT_TRUE(drain(io));
  EXPECT_EQ(log, (Log{"start a", "closed a"}));
}

TEST_F(HappyEyeballsTest, ACallerCancelledWhileWaitingAbandonsTheRace) {
  scripts["a"] = Script{.delay = kForever};
  scripts["b"] = Script{.delay = kForever};
  const Connector connector(candidates({"a", "b"}), 3600, 0);
  std::exception_ptr error;
  Task caller = Task::spawn(io.get_executor(), [&]() -> asio::awaitable<void> {
    try {
      co_await connector.connect(attempt());
    } catch (...) {
      error = std::current_exception();
    }
  });
  ASSERT_TRUE(runUntil(io, [&] { return logged("start b"); }));
  caller.cancel();
  // Both attempts and both hour-long timers end: nothing is left running.
  EXPECT_TRUE(drain(io));
  EXPECT_TRUE(caller.done());
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  EXPECT_TRUE(logged("cancelled a"));
  EXPECT_TRUE(logged("cancelled b"));
}

}  // namespace
}  // namespace pyx
