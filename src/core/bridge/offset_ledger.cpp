// The ledger's arrival-order bookkeeping.
#include "core/bridge/offset_ledger.h"

#include <algorithm>

namespace pyx {

// A payload that did not decode enters already marked handed, so advanceCursor steps past it and
// settle releases it once every entry before it has settled.
void OffsetLedger::received(KafkaPosition position, bool record) {
  entries_.push_back(Entry{position, 0, !record});
  advanceCursor();
}

bool OffsetLedger::handedOver(std::uint64_t sequence) {
  if (cursor_ == entries_.size()) return false;
  Entry& entry = entries_[cursor_];
  entry.sequence = sequence;
  entry.handed = true;
  ++cursor_;
  advanceCursor();
  return true;
}

void OffsetLedger::settle(std::uint64_t confirmed, std::vector<KafkaPosition>& out) {
  out.clear();
  // Stops at the first entry not yet handed over or numbered past `confirmed`, so later entries
  // wait even when theirs are confirmed: with A (sequence 5) before B (sequence 3) and confirmed
  // 4, neither settles.
  while (!entries_.empty() && entries_.front().handed && entries_.front().sequence <= confirmed) {
    const KafkaPosition position = entries_.front().position;
    // One position per partition: a later arrival in the same partition replaces the earlier one's
    // offset.
    const auto known = std::ranges::find(out, position.partition, &KafkaPosition::partition);
    if (known == out.end()) {
      out.push_back(position);
    } else {
      known->offset = position.offset;
    }
    entries_.pop_front();
    // Each removed entry was handed, so the cursor stood past it; this keeps the cursor on the
    // same entry.
    --cursor_;
  }
}

void OffsetLedger::clear() {
  entries_.clear();
  cursor_ = 0;
}

void OffsetLedger::advanceCursor() {
  while (cursor_ < entries_.size() && entries_[cursor_].handed) ++cursor_;
}

}  // namespace pyx
