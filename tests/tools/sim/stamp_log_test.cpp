// The stamp log names what the bridge publishes, no more: a classification
// row the bridge's throttle withholds as unchanged is not stamped, so the
// fault matrix can count every stamped message that never arrives as lost.
#include "sim/stamp_log.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

namespace pyx::sim {
namespace {

TEST(StampLog, StampsAClassificationRowOnlyWhenTheBridgeWouldPublishIt) {
  const Result first{.bib = "7", .rank = 2, .pos = 2, .laps = 3, .timeMs = 1000, .gapMs = 40};
  Result timeOnly = first;  // time and gap are not watched: withheld
  timeOnly.timeMs = 2000;
  timeOnly.gapMs = 55;
  Result passed = timeOnly;  // a new position is
  passed.pos = 1;
  const Result otherCar{.bib = "8", .rank = 2, .pos = 2, .laps = 3, .timeMs = 1000, .gapMs = 40};
  struct Case {
    TimingRecord record;
    bool stamped;
  };
  const std::vector<Case> cases = {
      {first, true}, {timeOnly, false}, {passed, true}, {passed, false}, {otherCar, true},
  };
  ResultThrottle throttle;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const TimingRecord& record = cases[i].record;
    const std::string text = StampLog::lines(5, std::span(&record, 1), throttle);
    EXPECT_EQ(!text.empty(), cases[i].stamped) << "case " << i << ": " << text;
    if (!text.empty()) {
      EXPECT_TRUE(text.starts_with("5 classification/")) << text;
    }
  }
}

}  // namespace
}  // namespace pyx::sim
