// The version ledger's step-order bookkeeping.
#include "core/bridge/version_ledger.h"

#include <algorithm>
#include <limits>

namespace pyx {

void VersionLedger::stepRead(std::int64_t version, std::size_t records, double now) {
  // An idle poll adds nothing: the step before it already stands for it.
  if (records == 0 && !steps_.empty() && steps_.back().version == version) return;
  steps_.push_back(Step{.version = version, .remaining = records, .sequence = 0, .readAt = now});
  while (cursor_ < steps_.size() && steps_[cursor_].remaining == 0) ++cursor_;
}

void VersionLedger::startAt(std::int64_t version) {
  steps_.push_back(Step{.version = version, .remaining = 0, .sequence = 0,
                        .readAt = -std::numeric_limits<double>::infinity()});
  while (cursor_ < steps_.size() && steps_[cursor_].remaining == 0) ++cursor_;
}

void VersionLedger::handedOver(std::uint64_t sequence) {
  if (cursor_ >= steps_.size()) return;
  Step& step = steps_[cursor_];
  step.sequence = std::max(step.sequence, sequence);
  --step.remaining;
  while (cursor_ < steps_.size() && steps_[cursor_].remaining == 0) ++cursor_;
}

std::optional<std::int64_t> VersionLedger::settle(std::uint64_t confirmed, double now) {
  std::optional<std::int64_t> done;
  // Steps settle in order: a later one never passes one still waiting.
  while (cursor_ > 0 && steps_.front().sequence <= confirmed && now - steps_.front().readAt >= lag_) {
    done = steps_.front().version;
    steps_.pop_front();
    --cursor_;
  }
  return done;
}

void VersionLedger::clear() {
  steps_.clear();
  cursor_ = 0;
}

}  // namespace pyx
