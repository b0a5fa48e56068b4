// Result throttle signatures.
#include "timing/result_throttle.h"

#include <array>
#include <charconv>

namespace pyx {

// Eight fields are joined by '|', with '-' for each absent one. For example, rank 3 with nothing
// else gives "3|-|-|-|-|-|-|-". The 24-byte buffer holds any int64.
std::string ResultThrottle::signature(const Result& row) {
  const std::array<const std::optional<std::int64_t>*, 8> watched = {
      &row.rank, &row.pos, &row.laps, &row.bestTimeMs, &row.bestLap, &row.lastTimeMs, &row.lastLap, &row.startPos};
  std::string sig;
  sig.reserve(64);
  char buf[24];
  for (std::size_t i = 0; i < watched.size(); ++i) {
    if (i != 0) sig.push_back('|');
    if (const auto& v = *watched[i]) {
      const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *v);
      sig.append(buf, end);
    } else {
      sig.push_back('-');
    }
  }
  return sig;
}

// The first row for a bib always publishes. After that, a row publishes only when its signature
// differs from the one stored, and it then replaces it.
bool ResultThrottle::shouldPublish(const Result& row) {
  std::string sig = signature(row);
  const auto [it, inserted] = lastSignature_.try_emplace(row.bib, sig);
  if (inserted) return true;
  if (it->second == sig) return false;
  it->second = std::move(sig);
  return true;
}

}  // namespace pyx
