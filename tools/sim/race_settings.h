// What one simulated session is: its size, its length, its name, its start
// and the seed that fixes everything else. Filled from the command line
// (sim_options) or by tests; read by the race generator. A plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/feed/feed_zone.h"
#include "core/feed/records.h"

namespace pyx::sim {

struct RaceSettings {
  static constexpr int kMinCars = 20;
  static constexpr int kMaxCars = 60;
  static constexpr std::int64_t kMaxLaps = 10'000;
  static constexpr std::int64_t kMaxDurationMs = 48LL * 3600 * 1000;

  std::uint64_t seed = 1;
  int cars = 30;                           // kMinCars..kMaxCars
  std::optional<std::int64_t> laps;        // the leader's laps to the chequered flag
  std::optional<std::int64_t> durationMs;  // or the time after which the leader takes it
  std::string session = "Race";
  Instant start{};  // green flag, also the session's start time
};

}  // namespace pyx::sim
