// The async runtime pieces: clock, sleeps, tasks, streams, weak callbacks.
// Time is driven by running the loop; no test measures how long anything took.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/base/async_stream.h"
#include "core/base/boot_clock.h"
#include "core/base/sleep.h"
#include "core/base/task.h"
#include "core/base/weak_ref.h"

namespace pyx {
namespace {

using namespace std::chrono_literals;

// Runs every handler that is ready, leaving long sleeps pending.
void settle(asio::io_context& io) {
  // restart() is needed because an io_context that has run out of work stays stopped. poll() runs
  // only handlers that are ready and never blocks, so timers that have not expired stay pending.
  io.restart();
  io.poll();
}

// Runs until no work is left. The cap only turns a hang into a failed
// expectation; a passing test never comes near it.
void drain(asio::io_context& io) {
  io.restart();
  // The 30s cap only turns a hang into a test failure; it is not a timing check.
  io.run_for(30s);
}

// Rethrows the stored exception to read its what(); a null pointer gives an empty string.
std::string messageOf(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// ---- BootClock ----

TEST(BootClock, NeverGoesBackwardsAndCountsAtLeastWhatSteadyClockCounts) {
  // Read around the steady clock: the boot clock never runs slower than it
  // (it is the monotonic clock plus time spent suspended).
  const BootClock::time_point boot0 = BootClock::now();
  const auto steady0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2ms);
  const auto steady1 = std::chrono::steady_clock::now();
  const BootClock::time_point boot1 = BootClock::now();
  // The steady reads lie inside the boot reads, so the boot interval can only be shorter if the
  // boot clock runs slower.
  EXPECT_GE(boot1 - boot0, std::chrono::duration_cast<BootClock::duration>(steady1 - steady0));

  BootClock::time_point previous = BootClock::now();
  // 10000 reads in a row must never decrease.
  for (int i = 0; i < 10000; ++i) {
    const BootClock::time_point next = BootClock::now();
    ASSERT_GE(next, previous);
    previous = next;
  }
}

TEST(BootClock, DurationsAsRealSeconds) {
  struct Case {
    BootClock::duration duration;
    double seconds;
  };
  const Case cases[] = {{1500ms, 1.5}, {0ns, 0.0},  {250us, 0.00025},
                        {1ns, 1e-9},   {-2s, -2.0}, {90min, 5400.0}};
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(toSeconds(c.duration), c.seconds) << c.duration.count() << "ns";
  }
  const BootClock::time_point origin = BootClock::now();
  // secondsBetween is the second point minus the first, so swapping the arguments flips the sign.
  EXPECT_DOUBLE_EQ(secondsBetween(origin, origin + 3250ms), 3.25);
  EXPECT_DOUBLE_EQ(secondsBetween(origin + 3250ms, origin), -3.25);
}

// ---- Sleeps ----

TEST(Sleep, DurationFromSecondsClampsInsteadOfOverflowing) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double seconds;
    BootClock::duration expected;
  };
  // Zero, negative and NaN inputs give a zero duration. Very large values and infinity clamp to
  // kLongestSleep instead of overflowing the nanosecond count. 0.3 has no exact binary form, yet
  // it must come out as exactly 300ms.
  const Case cases[] = {
      {0.25, 250ms},
      {0.3, 300ms},
      {1e-9, 1ns},
      {2.0, 2s},
      {0.0, 0ns},
      {-1.0, 0ns},
      {-inf, 0ns},
      {std::nan(""), 0ns},
      {3.2e9, kLongestSleep},
      {1e300, kLongestSleep},
      {inf, kLongestSleep},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(durationFromSeconds(c.seconds), c.expected) << c.seconds;
  }
}

TEST(Sleep, ReachesItsDeadline) {
  asio::io_context io;
  std::vector<bool> results;
  bool deadlineReached = false;
  Task task = Task::spawn(io.get_executor(), [&]() -> asio::awaitable<void> {
    const BootClock::time_point deadline = BootClock::now() + 1ms;
    // A sleep that reaches its deadline returns true, and the clock must read at least the
    // deadline afterwards.
    results.push_back(co_await sleepUntil(deadline));
    deadlineReached = BootClock::now() >= deadline;
    // Zero, negative, NaN and past deadlines are sleeps that end at once.
    results.push_back(co_await sleepFor(0ns));
    results.push_back(co_await sleepFor(-5s));
    results.push_back(co_await sleepSeconds(std::nan("")));
    results.push_back(co_await sleepUntil(BootClock::now() - 1s));
  });
  drain(io);
  EXPECT_EQ(results, (std::vector<bool>{true, true, true, true, true}));
  EXPECT_TRUE(deadlineReached);
  EXPECT_TRUE(task.done());
  EXPECT_FALSE(task.error());
}

TEST(Sleep, CancellationCutsItShortWithoutThrowing) {
  // Long sleeps, including ones at the far end of the clock's range.
  const std::vector<std::function<asio::awaitable<bool>()>> sleeps = {
      [] { return sleepFor(1h); },
      [] { return sleepFor(BootClock::duration::max()); },
      [] { return sleepSeconds(1e300); },
      [] { return sleepSeconds(std::numeric_limits<double>::infinity()); },
      [] { return sleepUntil(BootClock::time_point::max()); },
  };
  for (std::size_t i = 0; i < sleeps.size(); ++i) {
    SCOPED_TRACE(i);
    asio::io_context io;
    std::optional<bool> result;
    Task task =
        Task::spawn(io.get_executor(), [&]() -> asio::awaitable<void> { result = co_await sleeps[i](); });
    // settle() starts the sleep; it must still be pending before cancel.
    settle(io);
    ASSERT_FALSE(result.has_value());
    task.cancel();
    drain(io);
    // Cancellation makes the sleep return false rather than throw, so the task ends with no error.
    EXPECT_EQ(result, false);
    EXPECT_TRUE(task.done());
    EXPECT_FALSE(task.error());
  }
}

// ---- Task ----

asio::awaitable<bool> innermostSleep(std::vector<std::string>* trace) {
  const bool slept = co_await sleepFor(1h);
  // Records whether the sleep ended by itself or was cut short; the caller does not look at the
  // result.
  trace->push_back(slept ? "inner slept" : "inner cut short");
  co_return slept;
}

asio::awaitable<void> middleLayer(std::vector<std::string>* trace) {
  co_await innermostSleep(trace);
  trace->push_back("middle resumed");
}

TEST(Task, CancelReachesANestedSleepAndTheLoopEndsAtItsCheck) {
  asio::io_context io;
  std::vector<std::string> trace;
  Task task = Task::spawn(io.get_executor(), [&]() -> asio::awaitable<void> {
    for (;;) {
      // Cancellation is checked once per pass, at the top of the loop.
      const bool stopping = co_await isCancelled();
      if (stopping) break;
      trace.push_back("iteration");
      co_await middleLayer(&trace);
    }
    // Already cancelled: a further sleep must not wait for a signal that
    // has come and gone.
    const bool slept = co_await sleepFor(1h);
    trace.push_back(slept ? "slept again" : "no second sleep");
  });
  // After settling, the body has done one pass and is suspended in the nested one-hour sleep.
  settle(io);
  EXPECT_EQ(trace, (std::vector<std::string>{"iteration"}));
  EXPECT_FALSE(task.done());

  task.cancel();
  drain(io);
  EXPECT_EQ(trace,
            (std::vector<std::string>{"iteration", "inner cut short", "middle resumed", "no second sleep"}));
  EXPECT_TRUE(task.done());
  EXPECT_FALSE(task.error());

  task.cancel();  // after the end: nothing happens
  EXPECT_TRUE(task.done());
}

TEST(Task, CancelBeforeTheFirstStepIsNotLost) {
  asio::io_context io;
  std::optional<bool> cancelledAtStart;
  std::optional<bool> slept;
  // Spawned and cancelled before the loop runs, so the body has not started.
  Task task = Task::spawn(io.get_executor(), [&]() -> asio::awaitable<void> {
    // The cancel made before the body started is seen at its first check.
    cancelledAtStart = co_await isCancelled();
    slept = co_await sleepFor(1h);
  });
  // A body that turns Asio's throw-on-cancel back on and ends without ever
  // suspending: its cancellation must not escape from the loop's run().
  Task strict = Task::spawn(io.get_executor(), []() -> asio::awaitable<void> {
    // The body asks Asio to throw if it is cancelled. It is cancelled before it runs, yet the task
    // must still end with no error.
    co_await asio::this_coro::throw_if_cancelled(true);
  });
  task.cancel();
  // A second cancel on the same task does no harm.
  task.cancel();
  strict.cancel();
  drain(io);
  EXPECT_EQ(cancelledAtStart, true);
  EXPECT_EQ(slept, false);
  EXPECT_TRUE(task.done());
  EXPECT_TRUE(strict.done());
  EXPECT_FALSE(strict.error());
}

TEST(Task, JoinWaitsForTheBodyEvenWhenTheWaiterIsCancelled) {
  asio::io_context io;
  std::vector<std::string> trace;
  Task target = Task::spawn(io.get_executor(), [&]() -> asio::awaitable<void> {
    co_await sleepFor(1h);
    co_await sleepFor(0ns);  // clean-up that itself awaits
    trace.push_back("target ended");
  });
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // A detached coroutine that is not a Task, to show join works from any coroutine.
        co_await target.join();
        trace.push_back("plain waiter joined");
      },
      asio::detached);
  // A stopping owner: cancelled itself, it still waits for its child.
  Task owner = Task::spawn(io.get_executor(), [&]() -> asio::awaitable<void> {
    co_await target.join();
    trace.push_back("owner joined");
  });
  settle(io);
  owner.cancel();
  settle(io);
  // The owner is cancelled, but its join does not give up; nothing has ended yet.
  EXPECT_TRUE(trace.empty());
  EXPECT_FALSE(owner.done());

  target.cancel();
  drain(io);
  // The target always ends first. The two waiters may resume in either order, so they are counted,
  // not given a position.
  ASSERT_EQ(trace.size(), 3u);
  EXPECT_EQ(trace[0], "target ended");
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "plain waiter joined"), 1);
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "owner joined"), 1);
  EXPECT_TRUE(owner.done());
  EXPECT_FALSE(owner.error());

  // Joining an ended task or an empty handle completes at once.
  bool joinedAgain = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await target.join();
        // A default-constructed Task joins at once.
        co_await Task().join();
        joinedAgain = true;
      },
      asio::detached);
  drain(io);
  EXPECT_TRUE(joinedAgain);
}

TEST(Task, AnEscapingExceptionIsKeptAndTheLoopGoesOn) {
  // Thrown before the first suspension, after a sleep, and after a
  // cancellation cut the sleep short.
  struct Case {
    const char* name;
    bool cancel;
    std::function<asio::awaitable<void>()> body;
  };
  const std::vector<Case> cases = {
      {"at once", false,
       []() -> asio::awaitable<void> {
         throw std::runtime_error("at once");
         // This is never reached, but it makes the lambda a coroutine, so the throw happens inside
         // the coroutine body and not in the call that creates it.
         co_return;
       }},
      {"after a sleep", false,
       []() -> asio::awaitable<void> {
         co_await sleepFor(0ns);
         throw std::runtime_error("after a sleep");
       }},
      {"after cancellation", true,
       []() -> asio::awaitable<void> {
         co_await sleepFor(1h);
         throw std::runtime_error("after cancellation");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Task failing = Task::spawn(io.get_executor(), c.body);
    bool joined = false;
    bool neighbourRan = false;
    Task watcher = Task::spawn(io.get_executor(), [&]() -> asio::awaitable<void> {
      co_await failing.join();
      joined = true;
      // A sleep after the join shows that the loop keeps running handlers after the failure.
      co_await sleepFor(0ns);
      neighbourRan = true;
    });
    settle(io);
    if (c.cancel) failing.cancel();
    drain(io);
    EXPECT_TRUE(failing.done());
    // The escaped exception is kept in the task with its message, and join still completes for the
    // watcher.
    EXPECT_EQ(messageOf(failing.error()), c.name);
    EXPECT_TRUE(joined);
    EXPECT_TRUE(neighbourRan);
    EXPECT_FALSE(watcher.error());
  }
}

TEST(Task, DroppingTheHandleLeavesTheTaskRunning) {
  asio::io_context io;
  auto [stream, producer] = AsyncStream<int>::make();
  std::optional<int> received;
  std::string label = "kept alive";
  std::string seenLabel;
  {
    // The lambda's captures are used after suspension; spawn keeps it alive.
    Task::spawn(io.get_executor(), [&stream, &received, &seenLabel, label]() -> asio::awaitable<void> {
      received = co_await stream.next();
      seenLabel = label;
    });
  }
  settle(io);
  EXPECT_FALSE(received.has_value());
  producer.yield(42);
  drain(io);
  EXPECT_EQ(received, 42);
  EXPECT_EQ(seenLabel, "kept alive");

  Task empty;
  // cancel on an empty handle is a no-op, and an empty handle counts as done with no error.
  empty.cancel();
  EXPECT_TRUE(empty.done());
  EXPECT_FALSE(empty.error());
}

// ---- AsyncStream ----

TEST(AsyncStream, ItemsYieldedBeforeReadingArriveInOrderThenTheEnd) {
  asio::io_context io;
  auto [stream, producer] = AsyncStream<std::string>::make();
  int terminations = 0;
  producer.onTermination([&] { ++terminations; });
  // Items yielded before any reader exists are buffered.
  for (const char* item : {"a", "b", "c"}) producer.yield(item);
  producer.finish();

  std::vector<std::string> items;
  int endsSeen = 0;
  Task consumer = Task::spawn(io.get_executor(), [&]() -> asio::awaitable<void> {
    for (;;) {
      std::optional<std::string> item = co_await stream.next();
      if (!item) break;
      items.push_back(*item);
    }
    ++endsSeen;
    // After the end, next() returns nullopt again.
    const std::optional<std::string> after = co_await stream.next();
    if (!after) ++endsSeen;  // stays ended
  });
  drain(io);
  EXPECT_EQ(items, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(endsSeen, 2);
  EXPECT_EQ(terminations, 1);
  EXPECT_TRUE(producer.terminated());
}

TEST(AsyncStream, AWaitingConsumerWakesForEachYield) {
  asio::io_context io;
  // Move-only items show that the stream moves items through and never copies them.
  auto [stream, producer] = AsyncStream<std::unique_ptr<int>>::make();  // move-only items
  int terminations = 0;
  producer.onTermination([&] { ++terminations; });
  std::vector<int> items;
  bool ended = false;
  Task consumer = Task::spawn(io.get_executor(), [&]() -> asio::awaitable<void> {
    for (;;) {
      std::optional<std::unique_ptr<int>> item = co_await stream.next();
      if (!item) break;
      items.push_back(**item);
    }
    ended = true;
  });
  settle(io);
  EXPECT_TRUE(items.empty());

  producer.yield(std::make_unique<int>(1));
  settle(io);
  EXPECT_EQ(items, (std::vector<int>{1}));

  producer.yield(std::make_unique<int>(2));
  // Two yields before one settle are both delivered, in order.
  producer.yield(std::make_unique<int>(3));
  settle(io);
  EXPECT_EQ(items, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(ended);

  producer.finish();
  drain(io);
  EXPECT_TRUE(ended);
  EXPECT_EQ(terminations, 1);
  EXPECT_TRUE(consumer.done());
}

TEST(AsyncStream, FinishKeepsBufferedItemsAndTerminatesOnlyWhenDrained) {
  asio::io_context io;
  auto [stream, producer] = AsyncStream<int>::make();
  int terminations = 0;
  producer.onTermination([&] { ++terminations; });
  producer.yield(1);
  producer.yield(2);
  producer.finish();
  // A yield after finish is dropped, and a second finish changes nothing.
  producer.yield(3);  // after finish: ignored
  producer.finish();
  // finish alone does not terminate the stream while items are still buffered.
  EXPECT_FALSE(producer.terminated());

  // Each read, with how many terminations had happened by then.
  std::vector<std::pair<int, int>> reads;
  Task consumer = Task::spawn(io.get_executor(), [&]() -> asio::awaitable<void> {
    for (;;) {
      const std::optional<int> item = co_await stream.next();
      // Each read records how many terminations had run by then. The end is only delivered after
      // the callback has run: {-1, 1}.
      reads.emplace_back(item.value_or(-1), terminations);
      if (!item) break;
    }
  });
  drain(io);
  EXPECT_EQ(reads, (std::vector<std::pair<int, int>>{{1, 0}, {2, 0}, {-1, 1}}));
  EXPECT_EQ(terminations, 1);
}

TEST(AsyncStream, ACancelledConsumerGetsTheEndAndTheStreamTerminatesOnce) {
  asio::io_context io;
  auto [stream, producer] = AsyncStream<int>::make();
  // The stream is put in an optional so it can be destroyed at a chosen point later.
  std::optional<AsyncStream<int>> consumerEnd(std::move(stream));
  int terminations = 0;
  producer.onTermination([&] { ++terminations; });
  std::vector<std::optional<int>> reads;
  Task consumer = Task::spawn(io.get_executor(), [&]() -> asio::awaitable<void> {
    reads.push_back(co_await consumerEnd->next());
    reads.push_back(co_await consumerEnd->next());  // later calls: the end at once
  });
  settle(io);
  EXPECT_TRUE(reads.empty());

  consumer.cancel();
  // The yield is queued before the loop runs, but the cancellation came first, so the read ends
  // with nullopt and the 5 is not delivered.
  producer.yield(5);  // arrives before the consumer resumes: cancellation still wins
  drain(io);
  EXPECT_EQ(reads, (std::vector<std::optional<int>>{std::nullopt, std::nullopt}));
  EXPECT_TRUE(consumer.done());
  EXPECT_FALSE(consumer.error());
  EXPECT_EQ(terminations, 1);
  EXPECT_TRUE(producer.terminated());

  producer.yield(6);
  consumerEnd.reset();
  // A yield after termination and the destruction of the stream do not run the callback a second
  // time.
  EXPECT_EQ(terminations, 1);
}

TEST(AsyncStream, TheConsumerGoingAwayTerminatesTheStream) {
  asio::io_context io;

  // Destroyed while idle.
  {
    auto [stream, producer] = AsyncStream<int>::make();
    int terminations = 0;
    producer.onTermination([&] { ++terminations; });
    producer.yield(1);
    { AsyncStream<int> gone = std::move(stream); }
    EXPECT_EQ(terminations, 1);
    EXPECT_TRUE(producer.terminated());
    // After termination, yield and finish do nothing.
    producer.yield(2);
    producer.finish();
    EXPECT_EQ(terminations, 1);

    // A callback set after the end runs at once.
    int late = 0;
    producer.onTermination([&] { ++late; });
    EXPECT_EQ(late, 1);
  }

  // Destroyed while its next() is waiting: that wait ends with nullopt.
  {
    auto [stream, producer] = AsyncStream<int>::make();
    std::optional<AsyncStream<int>> consumerEnd(std::move(stream));
    int terminations = 0;
    producer.onTermination([&] { ++terminations; });
    std::vector<std::optional<int>> reads;
    Task reader = Task::spawn(
        io.get_executor(), [&]() -> asio::awaitable<void> { reads.push_back(co_await consumerEnd->next()); });
    settle(io);
    consumerEnd.reset();
    // The termination runs as soon as the stream is destroyed, before the loop runs the reader.
    EXPECT_EQ(terminations, 1);
    drain(io);
    // The pending next() then ends with nullopt.
    EXPECT_EQ(reads, (std::vector<std::optional<int>>{std::nullopt}));
    EXPECT_TRUE(reader.done());
  }
}

TEST(AsyncStream, TheBufferGrowsWithoutAConsumerAndLosesNothing) {
  asio::io_context io;
  auto [stream, producer] = AsyncStream<int>::make();
  constexpr int kItems = 100000;
  // 100000 items are buffered before any reader exists.
  for (int i = 0; i < kItems; ++i) producer.yield(i);
  producer.finish();

  int count = 0;
  bool inOrder = true;
  Task consumer = Task::spawn(io.get_executor(), [&]() -> asio::awaitable<void> {
    for (;;) {
      const std::optional<int> item = co_await stream.next();
      if (!item) break;
      inOrder = inOrder && *item == count;
      ++count;
    }
  });
  drain(io);
  EXPECT_EQ(count, kItems);
  EXPECT_TRUE(inOrder);
}

TEST(AsyncStream, TheLastProducerGoingAwayFinishesTheStream) {
  asio::io_context io;
  auto [stream, producer] = AsyncStream<int>::make();
  std::optional<AsyncStream<int>::Producer> first(std::move(producer));
  // Producers can be copied; the stream stays open until the last copy is gone.
  std::optional<AsyncStream<int>::Producer> second(*first);
  std::vector<int> items;
  bool ended = false;
  Task consumer = Task::spawn(io.get_executor(), [&]() -> asio::awaitable<void> {
    for (;;) {
      const std::optional<int> item = co_await stream.next();
      if (!item) break;
      items.push_back(*item);
    }
    ended = true;
  });
  first->yield(1);
  second->yield(2);
  // Destroying one copy does not finish the stream.
  first.reset();
  settle(io);
  EXPECT_EQ(items, (std::vector<int>{1, 2}));
  EXPECT_FALSE(ended);  // a copy still produces

  // Destroying the last copy finishes the stream, and the reader ends its loop.
  second.reset();
  drain(io);
  EXPECT_TRUE(ended);
}

TEST(AsyncStream, ASecondConcurrentReaderIsRejected) {
  asio::io_context io;
  auto [stream, producer] = AsyncStream<int>::make();
  std::optional<int> firstRead;
  Task first =
      Task::spawn(io.get_executor(), [&]() -> asio::awaitable<void> { firstRead = co_await stream.next(); });
  settle(io);
  Task second = Task::spawn(io.get_executor(), [&]() -> asio::awaitable<void> { co_await stream.next(); });
  settle(io);
  // The second reader fails at once, with an error, while the first one is still waiting.
  EXPECT_TRUE(second.done());
  EXPECT_EQ(messageOf(second.error()), "AsyncStream: next() is already waiting");

  producer.yield(7);  // the first reader is unaffected
  drain(io);
  EXPECT_EQ(firstRead, 7);
}

// ---- weakly ----

TEST(Weakly, ReachesTheObjectOnlyWhileItLives) {
  auto owner = std::make_shared<std::vector<int>>();
  int calls = 0;
  // The callback gets the object by reference, followed by the call's own arguments.
  auto append = weakly(owner, [&calls](std::vector<int>& values, int value) {
    ++calls;
    values.push_back(value);
  });
  append(1);
  append(2);
  EXPECT_EQ(*owner, (std::vector<int>{1, 2}));

  const std::weak_ptr<std::vector<int>> watch = owner;
  owner.reset();
  // The callback holds no strong reference, so reset() destroys the vector.
  EXPECT_TRUE(watch.expired());  // the callback did not keep it alive
  // Once the object is gone, the call is skipped: the lambda does not run, and calls stays at 2.
  append(3);
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace pyx
