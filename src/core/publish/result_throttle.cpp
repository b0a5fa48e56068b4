// Result throttle signatures.
#include "core/publish/result_throttle.h"

#include <array>
#include <charconv>

namespace pyx {

ResultThrottle::Watched ResultThrottle::watched(const Result& row) {
  return {row.rank, row.pos, row.laps, row.bestTimeMs, row.bestLap, row.lastTimeMs, row.lastLap, row.startPos};
}

std::string ResultThrottle::signature(const Result& row) {
  const Watched fields = watched(row);
  std::string sig;
  sig.reserve(64);
  char buf[24];
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i != 0) sig.push_back('|');
    if (const auto& v = fields[i]) {
      const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *v);
      sig.append(buf, end);
    } else {
      sig.push_back('-');
    }
  }
  return sig;
}

bool ResultThrottle::shouldPublish(const Result& row) {
  const Watched fields = watched(row);
  const auto known = lastSignature_.find(row.bib);
  if (known == lastSignature_.end()) {
    // When full, a new car passes unremembered. Evicting a known car instead
    // would be as safe for the data, but would let a flood of invented bibs
    // push the real field out of the throttle.
    if (lastSignature_.size() < kMaxCars) lastSignature_.emplace(row.bib, fields);
    return true;
  }
  if (known->second == fields) return false;
  known->second = fields;
  return true;
}

}  // namespace pyx
