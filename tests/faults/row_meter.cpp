// The stamp lines and counters around one row of the fault matrix.
#include "faults/row_meter.h"

#include <algorithm>
#include <vector>

namespace pyx::faults {

// The counters and the stamp position are taken here, so the row counts from its own start unless
// countFromFirstStamp resets the position to 0.
RowMeter::RowMeter(FaultStack& stack, std::string fault)
    : stack_(stack), before_(stack.counters()), firstStamp_(stack.stamped()) {
  row_.fault = std::move(fault);
}

// Every call counts an injection; it counts as survived only with both survival and a recovery
// time.
void RowMeter::injected(bool survived, std::optional<double> recovery) {
  ++row_.injected;
  if (survived && recovery) survivedIn(*recovery);
}

void RowMeter::survivedIn(double seconds) {
  ++row_.survived;
  // The row keeps the slowest recovery.
  row_.recoverySeconds = std::max(row_.recoverySeconds, seconds);
}

void RowMeter::note(const std::string& text) {
  // Empty text is dropped. So is any text already contained in the note, even as part of a longer
  // earlier note.
  if (text.empty() || row_.note.find(text) != std::string::npos) return;
  row_.note += row_.note.empty() ? text : "; " + text;
}

FaultRow RowMeter::finish() {
  const std::size_t lastStamp = stack_.stamped();
  const DeliveryTally tally = stack_.awaitDeliveries(firstStamp_, lastStamp);
  row_.stamped = tally.stamped;
  row_.lost = tally.lost;
  row_.duplicates = tally.duplicates;
  // Each key is cut to 80 characters in brackets. Every missing key is listed, but only the first
  // three stale topics.
  const auto shortened = [](const std::string& text) { return " [" + text.substr(0, 80) + "]"; };
  if (!tally.missing.empty()) {
    std::string first = "never arrived, e.g.:";
    for (const std::string& key : tally.missing) first += shortened(key);
    note(first);
  }
  if (checkRetained_) {
    const std::vector<std::string> stale = stack_.staleRetained(lastStamp);
    // Stale retained topics add to the lost count.
    row_.lost += static_cast<std::int64_t>(stale.size());
    std::string text = std::to_string(stale.size()) + " retained topics not current at the broker";
    for (std::size_t i = 0; i < std::min<std::size_t>(stale.size(), 3); ++i) text += shortened(stale[i]);
    note(text);
  }
  const Counters after = stack_.counters();
  // The bridge's counts are differences against the counters taken at construction.
  row_.accepted = after.accepted - before_.accepted;
  row_.published = after.published - before_.published;
  row_.droppedByDesign = droppedBetween(before_, after);
  if (!stack_.bridgeAlive()) note("the bridge is not running");
  return row_;
}

}  // namespace pyx::faults
