// The counters around one row of the fault matrix.
#include "faults/row_meter.h"

#include <algorithm>

namespace pyx::faults {

RowMeter::RowMeter(FaultStack& stack, std::string fault) : stack_(stack), before_(stack.settle()) {
  row_.fault = std::move(fault);
}

void RowMeter::injected(bool survived, std::optional<double> recovery) {
  ++row_.injected;
  if (survived && recovery) survivedIn(*recovery);
}

void RowMeter::survivedIn(double seconds) {
  ++row_.survived;
  row_.recoverySeconds = std::max(row_.recoverySeconds, seconds);
}

void RowMeter::note(const std::string& text) {
  if (text.empty() || row_.note.find(text) != std::string::npos) return;
  row_.note += row_.note.empty() ? text : "; " + text;
}

FaultRow RowMeter::finish() {
  const Counters after = stack_.settle();
  row_.accepted = after.accepted - before_.accepted;
  row_.published = after.published - before_.published;
  row_.droppedByDesign = droppedBetween(before_, after);
  row_.lost = lostBetween(before_, after);
  if (!stack_.bridgeAlive()) note("the bridge is not running");
  return row_;
}

}  // namespace pyx::faults
