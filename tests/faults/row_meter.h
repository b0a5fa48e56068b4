// One row of the fault matrix under way: where the stamp log stood and the
// bridge's counters when it began, its injections and their recoveries so
// far, and its notes; finish() waits for the row's stamped messages to reach
// the subscriber and fills in what was lost, what came twice, and the
// bridge's own counts. Used by every scenario; harness thread only.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "faults/fault_stack.h"

namespace pyx::faults {

class RowMeter {
 public:
  RowMeter(FaultStack& stack, std::string fault);

  FaultRow& row() { return row_; }
  const Counters& before() const { return before_; }

  // One injection's outcome: survived when the bridge ran on and recovered
  // (taking `recovery` seconds).
  void injected(bool survived, std::optional<double> recovery);
  // A survived injection counted by hand (row().injected) before.
  void survivedIn(double seconds);
  // Adds to the row's note; the same text twice stays once.
  void note(const std::string& text);

  // Counts the row from the first stamp line: for a row that runs on a
  // stack whose session began with it.
  void countFromFirstStamp() { firstStamp_ = 0; }
  // At the end, also read the broker's retained messages with a fresh
  // subscriber: each retained topic not current there counts as lost.
  void checkRetainedAtEnd() { checkRetained_ = true; }

  FaultRow finish();

 private:
  FaultStack& stack_;
  Counters before_;
  std::size_t firstStamp_;
  bool checkRetained_ = false;
  FaultRow row_;
};

}  // namespace pyx::faults
