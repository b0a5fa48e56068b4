// BootClock over clock_gettime.
#include "core/base/boot_clock.h"

#include <time.h>

namespace pyx {

BootClock::time_point BootClock::now() noexcept {
  timespec ts{};
  // CLOCK_BOOTTIME exists since Linux 2.6.39; the fallback keeps very old
  // kernels working, minus the counting during suspend.
  if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) {
    clock_gettime(CLOCK_MONOTONIC, &ts);
  }
  const auto sinceBoot = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  return time_point(std::chrono::duration_cast<duration>(sinceBoot));
}

double toSeconds(BootClock::duration d) noexcept { return std::chrono::duration<double>(d).count(); }

double secondsBetween(BootClock::time_point origin, BootClock::time_point later) noexcept {
  return toSeconds(later - origin);
}

}  // namespace pyx
