// The field of a simulated session: the track, the classes and the cars with
// their drivers, drawn from a seed. The race generator builds it once and
// reads it while it runs; a plain value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/sim_random.h"

namespace pyx::sim {

struct SimDriver {
  std::string first;
  std::string last;
  std::string shortName;
  std::string country;
  std::int64_t id = 0;
  double pace = 1.0;  // multiplies the car's lap time
};

struct SimCar {
  std::string bib;
  std::string model;
  std::string klass;
  std::string team;
  std::vector<SimDriver> drivers;  // one to three
  double baseLapMs = 0;            // with an average driver, green flag
  double topSpeedKmh = 0;
  int gridPosition = 0;  // 1-based
};

struct SimTrack {
  std::string name;
  std::string meeting;
  std::string competition;
  double referenceLapMs = 0;  // fastest class, green flag
  // Share of the lap in each sector; they add up to 1.
  double sectorShare[3] = {0.31, 0.37, 0.32};
};

struct RaceField {
  SimTrack track;
  std::vector<SimCar> cars;  // in grid order
};

// `cars` cars (at most 99) on a track picked by `random`. Bibs are distinct
// numbers, no two drivers share both names, texts are free of leading and
// trailing blanks, and every driver has a first and a last name.
RaceField makeRaceField(SimRandom& random, int cars);

}  // namespace pyx::sim
