// The service manager's notifications through libsystemd, which the program
// already links for D-Bus: sd_notify knows every socket form $NOTIFY_SOCKET
// may name, so none of that protocol is written again here.
#include "app/service_notify.h"

#include <systemd/sd-daemon.h>

#include <chrono>
#include <cstdint>

#include "core/base/sleep.h"

namespace pyx {

void notifyServiceManager(ServiceState state) {
  const char* text = "READY=1";
  if (state == ServiceState::reloading) text = "RELOADING=1";
  if (state == ServiceState::stopping) text = "STOPPING=1";
  // Nothing listening is not a fault: the program runs outside units too.
  (void)sd_notify(0, text);
}

Task keepServiceWatchdogFed(asio::any_io_executor loop) {
  std::uint64_t intervalMicros = 0;
  if (sd_watchdog_enabled(0, &intervalMicros) <= 0 || intervalMicros == 0) return {};
  const auto period = std::chrono::microseconds(intervalMicros / 2);
  return Task::spawn(std::move(loop), [period]() -> asio::awaitable<void> {
    for (;;) {
      (void)sd_notify(0, "WATCHDOG=1");
      const bool slept = co_await sleepFor(period);
      if (!slept) co_return;
    }
  });
}

}  // namespace pyx
