// Records: split raw texts, empty drivers, field-by-field equality.
#include "core/feed/records.h"

#include <gtest/gtest.h>

namespace pyx {
namespace {

// Each case runs splitFromRaw on the exact text. Case, surrounding blanks and longer words give no
// split. Every text that does map must come back unchanged through rawValue, so the two functions
// stay inverse.
TEST(Split, OnlyExactRawTextsMapToASplit) {
  const std::vector<std::pair<std::string, std::optional<Split>>> cases = {
      {"I1", Split::sector1}, {"I2", Split::sector2}, {"F", Split::finish},  {"PO", Split::pitOut},
      {"PI", Split::pitIn},   {"i1", std::nullopt},   {"f", std::nullopt},   {" F", std::nullopt},
      {"F ", std::nullopt},   {"", std::nullopt},     {"FIN", std::nullopt},
  };
  for (const auto& [raw, expected] : cases) {
    EXPECT_EQ(splitFromRaw(raw), expected) << '"' << raw << '"';
    if (expected) {
      EXPECT_EQ(rawValue(*expected), raw);
    }
  }
}

// A driver counts as empty while first, last and short_ all hold no text. Country and id alone, as
// with BEL and 7, do not make it non-empty, and explicitly empty strings count the same as unset
// ones.
TEST(Driver, EmptyUnlessItHasAName) {
  EXPECT_TRUE(Driver{}.isEmpty());
  EXPECT_TRUE((Driver{.country = "BEL", .id = 7}.isEmpty()));
  EXPECT_TRUE((Driver{.first = "", .last = "", .short_ = ""}.isEmpty()));
  EXPECT_FALSE((Driver{.short_ = "VER"}.isEmpty()));
  EXPECT_FALSE((Driver{.last = "Lindqvist"}.isEmpty()));
}

TEST(TimingRecord, EqualOnlyWithSameCaseAndFields) {
  const Pass pass{.id = "1", .rawDate = "x", .bib = "7", .lap = 3};
  Pass withLap = pass;
  withLap.lapMs = 0;
  EXPECT_NE(TimingRecord(pass), TimingRecord(withLap));  // absent never equals present
  EXPECT_EQ(TimingRecord(pass), TimingRecord(Pass(pass)));

  // Same texts in the same places, different case: never equal.
  const LoopCrossing loop{.id = "1", .rawDate = "x", .bib = "7"};
  EXPECT_NE(TimingRecord(Pass{.id = "1", .rawDate = "x", .bib = "7"}), TimingRecord(loop));

  const Instant t{std::chrono::milliseconds(1)};
  // Flag dates one millisecond apart already compare unequal, so instants take part in equality at
  // full millisecond precision.
  EXPECT_NE((Flag{.date = t}), (Flag{.date = t + std::chrono::milliseconds(1)}));
}

}  // namespace
}  // namespace pyx
