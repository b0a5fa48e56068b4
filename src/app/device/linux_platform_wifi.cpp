// The Wi-Fi join as a sequence of NetworkManager calls.
#include "app/device/linux_platform_wifi.h"

#include <string>
#include <thread>

#include "core/base/log_priority.h"
#include "core/base/boot_clock.h"

namespace pyx {

// The join scans every Wi-Fi device for one already active on this SSID, asks NetworkManager to
// add and activate a profile, then polls that activation until it is up, reported down, unreadable
// or out of time. Every exit after the profile was created, except success, removes it again.
WifiJoinResult joinWithNetworkManager(DbusServices& services, const WifiNetwork& network, const LogSink& log,
                                      JoinTiming timing) {
  const auto fail = [&](const std::string& why) {
    log(logWarning("PYXDEVICE wifi join \"" + network.ssid + "\" failed: " + why));
    return WifiJoinResult::failed;
  };
  const auto devices = services.wifiDevices();
  if (!devices) return fail(devices.error().text);
  if (devices->empty()) return fail("no Wi-Fi device");
  for (const WifiDeviceStatus& device : *devices) {
    if (device.activated && device.activeSsid == network.ssid) return WifiJoinResult::alreadyAssociated;
  }

  // The check above scans every device, but only the first device listed is used to join.
  const auto started = services.addAndActivate(devices->front().path, network);
  if (!started) return fail(started.error().text);

  const auto dropProfile = [&] {
    if (const auto removed = services.removeConnection(started->settingsPath); !removed) {
      log("PYXDEVICE wifi join \"" + network.ssid + "\": could not remove the profile: " + removed.error().text);
    }
  };
  // The deadline is counted from when activation was requested. A check can land up to one poll
  // interval past it, so the longest wait is about limit plus pollInterval.
  const BootClock::time_point deadline = BootClock::now() + timing.limit;
  for (;;) {
    const auto state = services.activationState(started->activePath);
    if (!state) {
      dropProfile();
      return fail(state.error().text);
    }
    // A connection that came up keeps its profile; only failed ones are removed.
    if (*state == ActivationState::activated) return WifiJoinResult::joined;
    if (*state == ActivationState::deactivated) {
      dropProfile();
      return fail("the connection did not come up (wrong passphrase or network out of reach)");
    }
    if (BootClock::now() >= deadline) {
      dropProfile();
      return fail("the connection was not up in time");
    }
    std::this_thread::sleep_for(timing.pollInterval);
  }
}

}  // namespace pyx
