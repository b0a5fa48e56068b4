// pyx-track-sim's command line: what each option sets, and a clear refusal
// for every value that would make a broken session.
#include "sim/sim_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/feed/feed_time.h"

namespace pyx::sim {
namespace {

// A fixed present. The default start time is taken from it, so that default can be compared
// exactly.
const Instant kNow{std::chrono::milliseconds(1'700'000'000'000)};

// Every test parses against the same present, so no result depends on when the test runs.
std::expected<SimOptions, std::string> parse(std::vector<std::string_view> args) {
  return parseSimOptions(args, kNow);
}

TEST(SimOptions, Defaults) {
  // Only --dir is given. It is enough for a session, so every other setting must come back at its
  // default.
  const auto o = parse({"--dir", "out"});
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->dir, std::filesystem::path("out"));
  EXPECT_EQ(o->race.seed, 1u);
  EXPECT_EQ(o->race.cars, 30);
  EXPECT_EQ(o->race.laps, 10);
  // There is no duration by default, so the race length comes from the lap count.
  EXPECT_FALSE(o->race.durationMs);
  EXPECT_EQ(o->race.start, kNow);
  EXPECT_EQ(o->race.session, "Race");
  EXPECT_EQ(o->runner.speed, 1.0);
  EXPECT_FALSE(o->brokers);
  EXPECT_FALSE(o->stampLog);
}

TEST(SimOptions, EveryOption) {
  // Every option at once. The seed is the largest 64-bit unsigned value, which is accepted, while
  // one more is refused in the refusals test below.
  const auto o = parse({"--brokers",   "127.0.0.1:9092",
                        "--topic",     "timing",
                        "--speed",     "max",
                        "--seed",      "18446744073709551615",
                        "--cars",      "60",
                        "--duration",  "90.5",
                        "--session",   "Race 1 (Main)",
                        "--start",     "24.06.2023 16:00:00.000",
                        "--stamp-log", "s.log",
                        "--progress",  "0"});
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->brokers, "127.0.0.1:9092");
  EXPECT_EQ(o->topic, "timing");
  // "max" is stored as speed 0, the same value a literal "--speed 0" gives.
  EXPECT_EQ(o->runner.speed, 0.0);
  EXPECT_EQ(o->race.seed, 18446744073709551615u);
  EXPECT_EQ(o->race.cars, 60);
  // Giving a duration clears the default lap count, since the two exclude each other.
  EXPECT_FALSE(o->race.laps);
  // Seconds become whole milliseconds: 90.5 s is 90'500 ms.
  EXPECT_EQ(o->race.durationMs, 90'500);
  EXPECT_EQ(o->race.session, "Race 1 (Main)");
  // --start is read in the feed's zone with the feed's own date parser.
  EXPECT_EQ(o->race.start, FeedDateParser(kFeedZone).parse("24.06.2023 16:00:00.000"));
  EXPECT_EQ(o->stampLog, std::filesystem::path("s.log"));
  EXPECT_EQ(o->runner.progressEvery, 0);

  EXPECT_EQ(parse({"--dir", "d", "--speed", "0"})->runner.speed, 0.0);
  EXPECT_EQ(parse({"--dir", "d", "--speed", "2.5"})->runner.speed, 2.5);
  // --help succeeds without --dir, although every other session needs somewhere to write.
  EXPECT_TRUE(parse({"--help"})->help);
}

TEST(SimOptions, Refusals) {
  struct Case {
    std::vector<std::string_view> args;
    const char* says;
  };
  // Each case must fail and its message must contain `says`. The edges sit just outside what is
  // allowed: 19 and 61 cars, 0 and 10001 laps, and a speed of 0.001, which is refused although 0
  // is accepted.
  const std::vector<Case> cases = {
      {{}, "nowhere to write"},
      {{"--speed", "max"}, "nowhere to write"},
      {{"--brokers", "127.0.0.1:1"}, "go together"},
      {{"--dir", "d", "--topic", "t"}, "go together"},
      {{"--dir"}, "needs a value"},
      {{"--dir", "d", "extra"}, "unexpected argument extra"},
      {{"--dir", "d", "--colour", "red"}, "unknown option --colour"},
      {{"--dir", "d", "--cars", "19"}, "20 to 60"},
      {{"--dir", "d", "--cars", "61"}, "20 to 60"},
      {{"--dir", "d", "--cars", "3x"}, "20 to 60"},
      {{"--dir", "d", "--laps", "0"}, "laps"},
      {{"--dir", "d", "--laps", "10001"}, "laps"},
      {{"--dir", "d", "--duration", "0.5"}, "seconds"},
      {{"--dir", "d", "--duration", "nan"}, "seconds"},
      {{"--dir", "d", "--duration", "172801"}, "seconds"},
      {{"--dir", "d", "--laps", "3", "--duration", "60"}, "exclude each other"},
      {{"--dir", "d", "--speed", "-1"}, "not a speed"},
      {{"--dir", "d", "--speed", "inf"}, "not a speed"},
      {{"--dir", "d", "--speed", "0.001"}, "not a speed"},
      {{"--dir", "d", "--speed", "fast"}, "not a speed"},
      {{"--dir", "d", "--seed", "-1"}, "whole number"},
      {{"--dir", "d", "--seed", "18446744073709551616"}, "whole number"},
      {{"--dir", "d", "--session", " Race"}, "not a usable name"},
      {{"--dir", "d", "--session", "Race\n1"}, "not a usable name"},
      {{"--dir", "d", "--session", "\xff"}, "not a usable name"},
      {{"--dir", "d", "--start", "2023-06-24T16:00:00"}, "dd.MM.yyyy"},
      {{"--dir", "d", "--progress", "-5"}, "not a count"},
      {{"--dir", ""}, "empty"},
  };
  for (const Case& c : cases) {
    const auto o = parse(c.args);
    std::string shown;
    // The arguments are joined so that a failing case names itself in the output.
    for (auto a : c.args) shown += std::string(a) + " ";
    ASSERT_FALSE(o) << shown;
    EXPECT_NE(o.error().find(c.says), std::string::npos) << shown << "-> " << o.error();
  }
}

}  // namespace
}  // namespace pyx::sim
