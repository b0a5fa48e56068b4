// One row of the fault matrix under way: the stack's counters when it began,
// its injections and their recoveries so far, and its notes; finish() reads
// the counters again and fills in what the row accepted, published, dropped
// and lost. Used by every scenario; harness thread only.
#pragma once

#include <optional>
#include <string>

#include "faults/fault_stack.h"

namespace pyx::faults {

class RowMeter {
 public:
  // Waits for a quiet moment first, so that the row starts from a true gap.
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

  FaultRow finish();

 private:
  FaultStack& stack_;
  Counters before_;
  FaultRow row_;
};

}  // namespace pyx::faults
