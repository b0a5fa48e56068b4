// The device's system services on D-Bus, in their own terms: ModemManager
// for the cellular modems and NetworkManager for joining Wi-Fi. The Linux
// platform layer builds the carrier text and the join on top of it; tests
// use a fake. The real one talks to the system bus with sd-bus. Every call
// blocks (up to its call time-out), so the platform makes them on a worker
// thread; an implementation must be safe to call from several threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/device/device_platform.h"

namespace pyx {

struct DbusError {
  enum class Kind {
    serviceAbsent,  // no system bus, or the service is not running: normal on a device without it
    failed,         // the service was asked and the call failed
  };
  Kind kind = Kind::failed;
  std::string text;
};

template <class T>
using DbusResult = std::expected<T, DbusError>;

// One modem as ModemManager describes it.
struct ModemStatus {
  std::uint32_t accessTechnologies = 0;  // ModemManager's access-technology bits; 0 when unknown
  std::string simOperatorName;           // the subscriber's carrier, from the SIM; may be empty
  std::string networkOperatorName;       // the network the modem is registered on; may be empty
};

// One Wi-Fi device as NetworkManager describes it.
struct WifiDeviceStatus {
  std::string path;  // the device's object path
  bool activated = false;
  std::optional<std::string> activeSsid;  // the SSID bytes of the access point in use
};

// A connection profile NetworkManager saved and started activating.
struct StartedConnection {
  std::string settingsPath;
  std::string activePath;
};

enum class ActivationState { activating, activated, deactivated };

class DbusServices {
 public:
  virtual ~DbusServices() = default;

  virtual DbusResult<std::vector<ModemStatus>> modems() = 0;

  virtual DbusResult<std::vector<WifiDeviceStatus>> wifiDevices() = 0;
  // Saves a profile for `network` that connects automatically from now on,
  // and starts activating it on the device.
  virtual DbusResult<StartedConnection> addAndActivate(const std::string& devicePath, const WifiNetwork& network) = 0;
  // A connection that has gone away counts as deactivated.
  virtual DbusResult<ActivationState> activationState(const std::string& activePath) = 0;
  virtual DbusResult<void> removeConnection(const std::string& settingsPath) = 0;
};

// The system bus through sd-bus, a fresh connection per call (sd-bus
// connections belong to one thread, and calls are rare). Services are never
// started on demand: one that is not running is serviceAbsent at once.
// Each method call waits at most `callTimeout`.
std::shared_ptr<DbusServices> makeSystemBusServices(std::chrono::milliseconds callTimeout = std::chrono::seconds(5));

}  // namespace pyx
