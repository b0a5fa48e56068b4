// Feed number readers, trimming and timestamps.
#include "core/feed/feed_values.h"
#include "core/feed/feed_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pyx {
namespace {

using namespace std::chrono;
using namespace std::string_view_literals;

// Builds an Instant from UTC calendar fields. For example, utc(2023, 6, 24, 14, 30, 5, 120) is
// what Brussels summer time 16:30:05.120 should give.
Instant utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms) {
  return Instant(sys_days(year(y) / month(mo) / day(d)).time_since_epoch() + hours(h) + minutes(mi) +
                 seconds(s) + milliseconds(ms));
}

TEST(FeedValues, ParseFeedInteger) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> want;
  };
  // Only an optional single sign followed by ASCII decimal digits is accepted, with leading zeros
  // allowed. The range is exactly int64: the maximum passes, and one more fails, on either side.
  // Whitespace, a decimal point, hex, an exponent, non-ASCII digits or a trailing NUL each make
  // the text fail.
  const std::vector<Case> cases = {
      {"0", 0},
      {"834", 834},
      {"+5", 5},
      {"-0", 0},
      {"-42", -42},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"1:23.456", std::nullopt},
      {"834.0", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"1 2", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"++1", std::nullopt},
      {"+-1", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"\xEF\xBC\x91", std::nullopt},  // FULLWIDTH DIGIT ONE
      {"5\0"sv, std::nullopt},
  };
  for (const auto& c : cases) {
    // PrintToString makes NUL and non-ASCII bytes readable in the failure trace.
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(parseFeedInteger(c.text), c.want);
  }
}

struct RealCase {
  std::string_view text;
  std::optional<double> want;  // NaN stands for "a NaN"
};

// Presence must match before the values are compared. NaN is checked with isnan, because NaN never
// compares equal to itself.
void expectReal(const RealCase& c) {
  SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
  const auto got = parseFeedReal(c.text);
  // ASSERT leaves only this helper, so a caller that must restore state afterwards still runs its
  // remaining lines.
  ASSERT_EQ(got.has_value(), c.want.has_value());
  if (!got) return;
  if (std::isnan(*c.want))
    EXPECT_TRUE(std::isnan(*got)) << *got;
  else
    EXPECT_EQ(*got, *c.want);
}

const std::vector<RealCase>& realCases() {
  // Unlike parseFeedInteger, this reader takes exponents, a bare leading or trailing dot, inf,
  // infinity, nan and hex floats such as 0x1p3 = 8. Whitespace on either side, a comma decimal,
  // trailing junk or a NUL still make it fail.
  static const std::vector<RealCase> cases = {
      {"245.5", 245.5},
      {"245.123", 245.123},
      {"-1.25", -1.25},
      {"+3", 3.0},
      {"1e3", 1000.0},
      {"1E-2", 0.01},
      {".5", 0.5},
      {"5.", 5.0},
      {"inf", std::numeric_limits<double>::infinity()},
      {"-Infinity", -std::numeric_limits<double>::infinity()},
      {"nan", std::numeric_limits<double>::quiet_NaN()},
      {"0x1p3", 8.0},
      {" 1", std::nullopt},
      {"\t1", std::nullopt},
      {"1 ", std::nullopt},
      {"1,5", std::nullopt},
      {"1.5x", std::nullopt},
      {"1.5\0"sv, std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"e3", std::nullopt},
  };
  return cases;
}

TEST(FeedValues, ParseFeedReal) {
  for (const auto& c : realCases()) expectReal(c);
}

TEST(FeedValues, ParseFeedRealIgnoresTheProcessLocale) {
  // The result is copied into a std::string, because a later setlocale call may overwrite the text
  // the returned pointer refers to.
  const std::string previous = std::setlocale(LC_ALL, nullptr);
  const char* found = nullptr;
  for (const char* name :
       {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "nl_BE.UTF-8", "de_DE", "fr_FR"}) {
    if (std::setlocale(LC_ALL, name) != nullptr) {
      found = name;
      break;
    }
  }
  // When every setlocale call has failed the locale is unchanged, so skipping here needs no
  // restore.
  if (found == nullptr) GTEST_SKIP() << "no locale with a decimal comma is installed";
  // The decimal point is checked so that a locale name accepted without a comma separator is
  // reported, rather than the test passing for nothing.
  const bool comma = std::localeconv()->decimal_point == std::string_view(",");
  for (const auto& c : realCases()) expectReal(c);
  // The locale is restored before the final EXPECT and after all cases have run, so a failure
  // inside expectReal never leaves the process in the comma locale.
  std::setlocale(LC_ALL, previous.c_str());
  EXPECT_TRUE(comma) << found << " does not use a decimal comma";
}

TEST(FeedValues, TrimFeedText) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // Only leading and trailing blanks are removed: ASCII whitespace plus the listed UTF-8 space
  // characters. Interior blanks, zero-width space, the BOM, and stray or truncated UTF-8 bytes all
  // stay.
  const std::vector<Case> cases = {
      {"", ""},
      {"12", "12"},
      {" \t\n\v\f\r12 \t\n\v\f\r", "12"},
      {"   ", ""},
      {"a b\tc", "a b\tc"},
      {"\xC2\xA0"
       "12\xC2\xA0",
       "12"},  // NO-BREAK SPACE
      {"\xC2\x85"
       "12\xC2\x85",
       "12"},  // NEXT LINE
      {"\xE2\x80\xA8"
       "12\xE2\x80\xA9",
       "12"},  // LINE / PARAGRAPH SEPARATOR
      {"\xE3\x80\x80"
       "12\xE3\x80\x80",
       "12"},  // IDEOGRAPHIC SPACE
      {"\xE2\x80\x82\xE2\x80\xAF"
       "12\xE1\x9A\x80",
       "12"},  // EN SPACE, NARROW NBSP, OGHAM SPACE
      {" a\xC2\xA0"
       "b\xE3\x80\x80"
       "c ",
       "a\xC2\xA0"
       "b\xE3\x80\x80"
       "c"},
      {"\xE2\x80\x8B"
       "12\xEF\xBB\xBF",
       "\xE2\x80\x8B"
       "12\xEF\xBB\xBF"},  // ZERO WIDTH SPACE, BOM: not blanks
      {"caf\xC3\xA9 ", "caf\xC3\xA9"},
      {"\xC2\xA0\xC2\xA0", ""},
      {" \xE2\x80", "\xE2\x80"},  // a truncated sequence stays
      {"\x80 ", "\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(trimFeedText(c.text), c.want);
  }
}

TEST(FeedDateParser, ParsesWallTimesInTheZone) {
  struct Case {
    std::string_view text;
    std::optional<Instant> want;
  };
  // Traced examples: 16:30 in June minus the +2 summer offset is 14:30 UTC. In the spring gap,
  // 02:30 gives 01:30 UTC while 03:00 gives 01:00 UTC, so the result there runs backwards. Invalid
  // calendar days, hour 24, minute 60 and second 60 are refused.
  const std::vector<Case> cases = {
      // Summer (CEST, +2) and winter (CET, +1).
      {"24.06.2023 16:30:05.120", utc(2023, 6, 24, 14, 30, 5, 120)},
      {"15.01.2023 10:00:00.000", utc(2023, 1, 15, 9, 0, 0, 0)},
      {"01.01.2024 00:00:00.001", utc(2023, 12, 31, 23, 0, 0, 1)},
      {"29.02.2024 23:59:59.999", utc(2024, 2, 29, 22, 59, 59, 999)},
      // Autumn change (29.10.2023, 03:00 CEST -> 02:00 CET): the repeated hour
      // is read as its later occurrence, in CET.
      {"29.10.2023 01:59:59.999", utc(2023, 10, 28, 23, 59, 59, 999)},
      {"29.10.2023 02:30:00.000", utc(2023, 10, 29, 1, 30, 0, 0)},
      {"29.10.2023 03:00:00.000", utc(2023, 10, 29, 2, 0, 0, 0)},
      // Spring change (26.03.2023, 02:00 CET -> 03:00 CEST): a time in the gap
      // counts with the offset before the change.
      {"26.03.2023 01:59:59.999", utc(2023, 3, 26, 0, 59, 59, 999)},
      {"26.03.2023 02:30:00.000", utc(2023, 3, 26, 1, 30, 0, 0)},
      {"26.03.2023 03:00:00.000", utc(2023, 3, 26, 1, 0, 0, 0)},
      // Not the pattern, or no such day or time.
      {"", std::nullopt},
      {"4.06.2023 16:30:05.120", std::nullopt},
      {"24.6.2023 16:30:05.120", std::nullopt},
      {"24.06.23 16:30:05.120", std::nullopt},
      {"24.06.2023 16:30:05.12", std::nullopt},
      {"24.06.2023 16:30:05", std::nullopt},
      {"24.06.2023 16:30:05.1200", std::nullopt},
      {"24.06.2023 16:30:05.120 ", std::nullopt},
      {" 24.06.2023 16:30:05.120", std::nullopt},
      {"24.06.2023 16:30:05.120Z", std::nullopt},
      {"24.06.2023T16:30:05.120", std::nullopt},
      {"24/06/2023 16:30:05.120", std::nullopt},
      {"2023-06-24T16:30:05", std::nullopt},
      {"+4.06.2023 16:30:05.120", std::nullopt},
      {"24.06.2023 16:3a:05.120", std::nullopt},
      {"31.02.2023 10:00:00.000", std::nullopt},
      {"29.02.2023 10:00:00.000", std::nullopt},
      {"00.01.2023 10:00:00.000", std::nullopt},
      {"01.13.2023 10:00:00.000", std::nullopt},
      {"24.06.2023 24:00:00.000", std::nullopt},
      {"24.06.2023 23:60:00.000", std::nullopt},
      {"24.06.2023 23:59:60.000", std::nullopt},
  };
  const FeedDateParser parser("Europe/Brussels");
  // The zone name comes back exactly as it was given.
  EXPECT_EQ(parser.timeZone(), "Europe/Brussels");
  // Twice, so that the second round runs against a warm offset cache.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
      EXPECT_EQ(parser.parse(c.text), c.want);
    }
  }
}

TEST(FeedDateParser, HourAfterHourAcrossTheClockChanges) {
  // Walk every quarter hour through both change days in order, the way a
  // feed does, so the cache meets each change from the hour before it.
  const FeedDateParser parser("Europe/Brussels");
  char text[32];
  for (const auto& [day, month] : {std::pair{26, 3}, std::pair{29, 10}}) {
    // 96 quarter hours per day. Each 23-character text fits the 32-byte buffer with its
    // terminator.
    for (int minute = 0; minute < 24 * 60; minute += 15) {
      std::snprintf(text, sizeof text, "%02d.%02d.2023 %02d:%02d:00.000", day, month, minute / 60,
                    minute % 60);
      SCOPED_TRACE(text);
      const auto warm = parser.parse(text);
      ASSERT_TRUE(warm.has_value());
      // A fresh parser has nothing cached: both must agree.
      EXPECT_EQ(warm, FeedDateParser("Europe/Brussels").parse(text));
    }
  }
}

TEST(FeedDateParser, CopiesReadTheSameZone) {
  const FeedDateParser original("Europe/Brussels");
  // Copy construction, copy assignment over a UTC parser, and a later move must all carry the
  // Brussels zone with them.
  FeedDateParser copy = original;
  FeedDateParser assigned("UTC");
  assigned = original;
  const auto want = utc(2023, 6, 24, 14, 30, 5, 120);
  EXPECT_EQ(copy.parse("24.06.2023 16:30:05.120"), want);
  EXPECT_EQ(assigned.parse("24.06.2023 16:30:05.120"), want);
  EXPECT_EQ(assigned.timeZone(), "Europe/Brussels");
  FeedDateParser moved = std::move(copy);
  EXPECT_EQ(moved.parse("24.06.2023 16:30:05.120"), want);
}

TEST(FeedDateParser, UnknownZoneFallsBackToTheProcessDefault) {
  // The default zone is detected once per process and then kept, so the check
  // runs in a fresh process with TZ set before anything asks for it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("TZ", "UTC", 1);
        tzset();
        const FeedDateParser parser("Nowhere/Atlantis");
        const bool ok = parser.timeZone() == "UTC" &&
                        parser.parse("24.06.2023 16:30:05.120") == utc(2023, 6, 24, 16, 30, 5, 120);
        std::fprintf(stderr, "zone %s\n", parser.timeZone().c_str());
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "zone UTC");
}

}  // namespace
}  // namespace pyx
