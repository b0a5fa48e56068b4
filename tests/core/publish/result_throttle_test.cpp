// Result throttle: which rows of a car get through.
#include "core/publish/result_throttle.h"

#include <gtest/gtest.h>

namespace pyx {
namespace {

Result row(std::string bib, std::optional<std::int64_t> rank) {
  return Result{.bib = std::move(bib), .rank = rank, .pos = 3, .laps = 12};
}

TEST(ResultThrottle, Signature) {
  const Result full{.bib = "7", .rank = 3, .pos = 3, .laps = 12, .timeMs = 1, .bestTimeMs = 954,
                    .bestLap = 7, .lastTimeMs = 958, .lastLap = 12, .gapMs = 2, .diffMs = 3};
  EXPECT_EQ(ResultThrottle::signature(full), "3|3|12|954|7|958|12|-");
  EXPECT_EQ(ResultThrottle::signature(Result{.bib = "7"}), "-|-|-|-|-|-|-|-");
  EXPECT_EQ(ResultThrottle::signature(Result{.rank = -5, .startPos = INT64_MIN}),
            "-5|-|-|-|-|-|-|-9223372036854775808");
}

TEST(ResultThrottle, SequencesOfRows) {
  ResultThrottle throttle;
  EXPECT_TRUE(throttle.shouldPublish(row("7", 1)));   // first row of a car
  EXPECT_FALSE(throttle.shouldPublish(row("7", 1)));  // unchanged
  EXPECT_TRUE(throttle.shouldPublish(row("07", 1)));  // another car, by exact text

  Result timesOnly = row("7", 1);
  timesOnly.timeMs = 99;
  timesOnly.gapMs = 5;
  timesOnly.diffMs = 6;
  EXPECT_FALSE(throttle.shouldPublish(timesOnly));  // unwatched fields only

  Result started = row("7", 1);
  started.startPos = 5;
  EXPECT_TRUE(throttle.shouldPublish(started));
  EXPECT_FALSE(throttle.shouldPublish(started));  // its signature was stored

  // Alternating between two signatures gets through every time.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(throttle.shouldPublish(row("9", 1)));
    EXPECT_TRUE(throttle.shouldPublish(row("9", 2)));
  }

  throttle.reset();
  EXPECT_TRUE(throttle.shouldPublish(started));
  EXPECT_TRUE(throttle.shouldPublish(row("9", 2)));
}

TEST(ResultThrottle, OnceFullNewCarsPassUnrememberedAndKnownOnesAreStillThrottled) {
  ResultThrottle throttle;
  for (std::size_t i = 0; i < ResultThrottle::kMaxCars; ++i) {
    ASSERT_TRUE(throttle.shouldPublish(row("c" + std::to_string(i), 1)));
  }
  // A car beyond the cap: every row of it gets through, unchanged or not.
  EXPECT_TRUE(throttle.shouldPublish(row("late", 1)));
  EXPECT_TRUE(throttle.shouldPublish(row("late", 1)));
  EXPECT_EQ(throttle.carsRemembered(), ResultThrottle::kMaxCars);

  // The cars remembered before keep their signatures.
  EXPECT_FALSE(throttle.shouldPublish(row("c0", 1)));
  EXPECT_TRUE(throttle.shouldPublish(row("c0", 2)));
  EXPECT_FALSE(throttle.shouldPublish(row("c0", 2)));

  throttle.reset();
  EXPECT_TRUE(throttle.shouldPublish(row("late", 1)));
  EXPECT_FALSE(throttle.shouldPublish(row("late", 1)));
}

}  // namespace
}  // namespace pyx
