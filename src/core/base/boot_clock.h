// The bridge's monotonic clock: counts nanoseconds since boot, including the
// time the device spent suspended, so a sleep or a staleness check still sees
// a phone that dozed off in the pit lane (steady_clock stops while suspended).
// Used by the engine for its `now`, by the sleeps and by every timer of the
// core. now() is safe from any thread; timers follow Asio's rules.
#pragma once

#include <chrono>
#include <cstdint>

#include <boost/asio/basic_waitable_timer.hpp>

namespace pyx {

namespace asio = boost::asio;

struct BootClock {
  using rep = std::int64_t;
  using period = std::nano;
  using duration = std::chrono::duration<rep, period>;
  using time_point = std::chrono::time_point<BootClock>;
  static constexpr bool is_steady = true;

  // CLOCK_BOOTTIME; kernels without it fall back to CLOCK_MONOTONIC.
  // Never goes backwards.
  static time_point now() noexcept;
};

// A timer whose deadlines are BootClock instants. While suspended the loop
// does not run, so a deadline that passed meanwhile fires right after resume.
using BootTimer = asio::basic_waitable_timer<BootClock>;

// A duration as real seconds with sub-second resolution (1500ms -> 1.5).
double toSeconds(BootClock::duration d) noexcept;

// Real seconds from `origin` to `later` (negative when `later` is earlier).
// The engine's `now` is secondsBetween(runStart, BootClock::now()).
double secondsBetween(BootClock::time_point origin, BootClock::time_point later) noexcept;

}  // namespace pyx
