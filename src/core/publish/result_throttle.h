// Withholds a classification row whose watched fields are unchanged since the
// last row of the same car that was let through, so a car's retained
// classification topic is republished only when something it shows changed.
// Owned by one engine; not for concurrent use.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/feed/records.h"

namespace pyx {

class ResultThrottle {
 public:
  // The row's signature: rank, pos, laps, bestTimeMs, bestLap, lastTimeMs,
  // lastLap and startPos as decimal texts ("-" when absent) joined by "|".
  // Time, gap and difference change every crossing and are not watched.
  static std::string signature(const Result& row);

  // Most cars remembered. A race has at most a few hundred; only a feed
  // inventing bibs gets near this.
  static constexpr std::size_t kMaxCars = 10000;

  // True when the row is to be published; then its signature is remembered
  // under its bib. A row equal in signature to the remembered one is withheld.
  // Once kMaxCars cars are remembered, a new bib is not: its rows are all let
  // through, which costs messages but never withholds a change.
  bool shouldPublish(const Result& row);

  std::size_t carsRemembered() const { return lastSignature_.size(); }

  // Forgets every car, so the next row of each is let through.
  void reset() { lastSignature_.clear(); }

 private:
  // The watched fields in signature order. Two rows have the same signature
  // text exactly when these are equal, so comparing them spares building the
  // text for every row.
  using Watched = std::array<std::optional<std::int64_t>, 8>;
  static Watched watched(const Result& row);

  // One entry per distinct bib seen in the session, at most kMaxCars; never
  // pruned while the engine lives, which is one session.
  std::unordered_map<std::string, Watched> lastSignature_;
};

}  // namespace pyx
