// Joining a Wi-Fi network on Linux through NetworkManager: already on it
// answers at once; otherwise a saved profile is added and activated, and the
// join waits until NetworkManager reports the connection up or failed. Used
// by the Linux platform on its worker thread (it blocks while it waits).
#pragma once

#include <chrono>

#include "app/device/dbus_services.h"
#include "app/device/device_platform.h"
#include "app/log_sink.h"

namespace pyx {

struct JoinTiming {
  std::chrono::milliseconds pollInterval = std::chrono::milliseconds(500);
  std::chrono::milliseconds limit = std::chrono::seconds(45);  // association, authentication and DHCP
};

// Every failure is logged with the network's name, never its passphrase. A
// profile whose activation failed or timed out is removed again, so a wrong
// passphrase does not stay behind retrying.
WifiJoinResult joinWithNetworkManager(DbusServices& services, const WifiNetwork& network, const LogSink& log,
                                      JoinTiming timing = {});

}  // namespace pyx
