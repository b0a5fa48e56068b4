// What the device monitor needs to know about, and do on, the device it runs
// on: battery, model, OS, temperature, uptime, storage, the network path, the
// cellular link and joining a Wi-Fi network. The Linux platform layer
// implements it over sysfs, procfs, rtnetlink and D-Bus; tests use an
// in-memory fake. Every member is called on the loop thread; the readers are
// quick reads of kernel files, anything that may wait is an awaitable.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace pyx {

namespace asio = boost::asio;

enum class BatteryState { unknown, unplugged, charging, full };

struct BatteryReading {
  float level = -1;  // 0.0 to 1.0; negative when the device cannot tell
  BatteryState state = BatteryState::unknown;

  friend bool operator==(const BatteryReading&, const BatteryReading&) = default;
};

// How hot the device runs, from "nothing to worry about" to "about to shut
// down"; unknown when it cannot tell.
enum class ThermalState { nominal, fair, serious, critical, unknown };

// The device's route to the outside: whether it is usable, and which kinds of
// interface carry it (several at once when, say, both cable and Wi-Fi hold a
// default route).
struct NetworkPath {
  bool usable = false;
  bool ethernet = false;
  bool wifi = false;
  bool cellular = false;

  friend bool operator==(const NetworkPath&, const NetworkPath&) = default;
};

// The cellular link as the modem service sees it: the current radio access
// technology of each service (texts such as "LTE", "NR", "HSDPA", "Edge")
// and the carrier name of each subscription. Either list may be empty; both
// are on a device without a modem.
struct CellularInfo {
  std::vector<std::string> radioTechnologies;
  std::vector<std::string> carrierNames;

  friend bool operator==(const CellularInfo&, const CellularInfo&) = default;
};

// A Wi-Fi network to join and keep: open when there is no passphrase, WPA
// personal otherwise.
struct WifiNetwork {
  std::string ssid;
  std::optional<std::string> passphrase;
};

enum class WifiJoinResult {
  joined,
  alreadyAssociated,  // the device was already on that network
  failed,             // the platform has logged why
};

// Stops the path deliveries when destroyed.
class PathWatch {
 public:
  virtual ~PathWatch() = default;
};

class DevicePlatform {
 public:
  using PathHandler = std::function<void(const NetworkPath&)>;

  virtual ~DevicePlatform() = default;

  virtual BatteryReading battery() = 0;
  virtual std::string modelName() = 0;
  virtual std::string osVersion() = 0;
  virtual ThermalState thermalState() = 0;
  // Time since boot, the time spent suspended included.
  virtual std::chrono::nanoseconds uptime() = 0;
  // Bytes an ordinary user may still write on the volume that holds the
  // user's home folder; absent when that cannot be told.
  virtual std::optional<std::uint64_t> homeVolumeFreeBytes() = 0;

  // Never throws for a missing modem or modem service: the lists are then
  // empty.
  virtual asio::awaitable<CellularInfo> cellularInfo() = 0;

  // Calls `onPath` on `loop` with the current path once it is known, and
  // again after every change, until the returned watch is destroyed.
  virtual std::unique_ptr<PathWatch> watchPath(asio::any_io_executor loop, PathHandler onPath) = 0;

  // Joins `network` and keeps it for later. Never throws for a failed join.
  virtual asio::awaitable<WifiJoinResult> joinWifi(WifiNetwork network) = 0;
};

}  // namespace pyx
