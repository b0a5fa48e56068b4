// Telling the service manager how the program is doing: ready, reloading,
// stopping, and still alive (the watchdog). systemd reads these for a
// Type=notify unit with WatchdogSec=; outside such a unit ($NOTIFY_SOCKET
// unset) every call does nothing. Used by the bridge command on the loop
// thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "core/base/task.h"

namespace pyx {

enum class ServiceState {
  ready,      // the status server listens and the bridge has been started
  reloading,  // the configuration is being read again; ready follows
  stopping,   // a clean stop has begun
};

void notifyServiceManager(ServiceState state);

// Pings the watchdog from `loop` at half the interval the unit asks for, so
// a loop that stops turning misses its pings and gets the program
// restarted. An empty Task when no watchdog is asked of this process.
Task keepServiceWatchdogFed(asio::any_io_executor loop);

}  // namespace pyx
