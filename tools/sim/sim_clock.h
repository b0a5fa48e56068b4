// Time as the simulator's runner sees it: a steady clock that paces updates,
// the wall clock that stamps them, and the wait between them. The program
// uses the system clocks; tests inject a fake that records the waits and
// returns at once. Called from the runner's thread only.
#pragma once

#include <chrono>
#include <cstdint>

#include "sim/sim_control.h"

namespace pyx::sim {

class SimClock {
 public:
  virtual ~SimClock() = default;

  virtual std::chrono::steady_clock::time_point now() = 0;

  // Wall-clock time in microseconds since the Unix epoch.
  virtual std::int64_t wallMicros() = 0;

  // Waits until `deadline`; false when a stop request on `control` cut the
  // wait short.
  virtual bool sleepUntil(std::chrono::steady_clock::time_point deadline, SimControl& control) = 0;
};

class SystemSimClock final : public SimClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  std::int64_t wallMicros() override {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  bool sleepUntil(std::chrono::steady_clock::time_point deadline, SimControl& control) override {
    return control.waitUntil(deadline);
  }
};

}  // namespace pyx::sim
