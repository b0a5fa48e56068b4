// A race as the feed delivers it, for the benchmarks of the record path
// (mapper, engine): the same thousand records in every run and every
// benchmark, so their figures compare.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/feed/records.h"

namespace pyx::bench {

inline const Instant kRaceStart{std::chrono::milliseconds{1718445600000}};

// A race as the feed delivers it: mostly passes (a third of them finishing
// a lap), classification rows whose values move on (now and then one that
// repeats and is withheld), and a few entries, flags, messages and loops.
inline std::vector<TimingRecord> raceMix() {
  std::mt19937 rng(42);
  std::vector<TimingRecord> records;
  constexpr int kCount = 1000;
  records.reserve(kCount);
  for (int i = 0; i < kCount; ++i) {
    const std::string bib = std::to_string(1 + rng() % 60);
    const Instant at = kRaceStart + std::chrono::milliseconds{i * 137};
    const std::string raw = "15.06.2024 12:" + std::to_string(10 + i % 50) + ":07.123";
    const int pick = static_cast<int>(rng() % 100);
    if (pick < 60) {
      const Split split = i % 3 == 0 ? Split::finish : (i % 3 == 1 ? Split::sector1 : Split::sector2);
      records.push_back(Pass{.id = std::to_string(900000 + i),
                             .date = at,
                             .rawDate = raw,
                             .bib = bib,
                             .lap = 1 + i / 60,
                             .driver = 1 + i % 3,
                             .split = split,
                             .sectionMs = 30000 + static_cast<std::int64_t>(rng() % 5000),
                             .speedKmh = 180.0 + (rng() % 100000) / 1000.0,
                             .lapMs = split == Split::finish
                                          ? std::optional<std::int64_t>(95000 + rng() % 9000)
                                          : std::nullopt});
    } else if (pick < 85) {
      const bool repeat = rng() % 10 == 0;  // same watched values as before
      records.push_back(Result{.bib = bib,
                               .rank = 1 + i % 60,
                               .pos = 1 + i % 60,
                               .startPos = 1 + (i * 7) % 60,
                               .laps = repeat ? 1 : 1 + i / 60,
                               .timeMs = 3600000 + i * 1000,
                               .bestTimeMs = 95123,
                               .bestLap = 4,
                               .lastTimeMs = repeat ? 96001 : 96001 + i,
                               .lastLap = i / 60,
                               .gapMs = (i % 60) * 1234,
                               .diffMs = 812});
    } else if (pick < 90) {
      records.push_back(Entry{
          .bib = bib,
          .car = "GT3 Coupé",
          .klass = "Pro-Am",
          .team = "Équipe Nord / Racing",
          .drivers = {
              Driver{.country = "BEL", .first = "Anna", .last = "Lindqvist", .short_ = "LIN", .id = 101},
              Driver{.country = "FRA", .first = "Jules", .last = "Moreau", .short_ = "MOR", .id = 102}}});
    } else if (pick < 94) {
      records.push_back(Flag{.id = std::to_string(i),
                             .date = at,
                             .rawDate = raw,
                             .flag = "YELLOW",
                             .level = "double",
                             .sector = std::to_string(1 + i % 12)});
    } else if (pick < 97) {
      records.push_back(RaceMessage{.id = std::to_string(i),
                                    .date = at,
                                    .rawDate = raw,
                                    .text = "CAR " + bib + " - TRACK LIMITS T4 - LAP TIME DELETED",
                                    .type = "penalty"});
    } else {
      records.push_back(LoopCrossing{.id = std::to_string(i),
                                     .date = at,
                                     .rawDate = raw,
                                     .bib = bib,
                                     .loopId = "SPD1",
                                     .group = "speed"});
    }
  }
  return records;
}

}  // namespace pyx::bench
