// The device report: what the monitor gathered about the device, its JSON
// form and the retained message that carries it to dashboards. Plain values
// and pure functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/device/device_platform.h"
#include "core/publish/mqtt_message.h"
#include "core/publish/topic_tree.h"

namespace pyx {

struct DeviceReport {
  int battery = 0;  // percent
  bool charging = false;
  std::string model;
  std::string os;
  ThermalState thermal = ThermalState::unknown;
  std::int64_t uptimeSeconds = 0;
  std::int64_t freeStorageMB = 0;
  std::optional<NetworkPath> path;  // absent until the first path arrived
  std::optional<std::string> carrier;
  std::map<std::string, bool> reach;  // probe name -> reachable

  friend bool operator==(const DeviceReport&, const DeviceReport&) = default;
};

// Battery charge in whole percent, truncated: 0.999 -> 99. A level the
// device cannot tell (negative) counts as 0; out-of-range and NaN levels are
// held to 0..100 so the conversion is always defined.
int batteryPercent(float level);

// True when the battery is charging or full.
bool isCharging(BatteryState state);

// "nominal", "fair", "serious", "critical" or "unknown".
std::string_view thermalText(ThermalState state);

// "ethernet", "wifi", "cellular" or "other", preferring the cable, then
// Wi-Fi, then cellular when the path uses several.
std::string_view networkText(const NetworkPath& path);

// The generation of a radio access technology text: "5G", "LTE", "3G",
// "2G", or "cell" when it is none of the known names.
std::string_view radioClass(std::string_view technology);

// The carrier name of the first subscription and the radio class of the
// first service, those present, joined by one space; absent when neither is.
// An empty name counts as absent.
std::optional<std::string> carrierText(const CellularInfo& info);

// Compact JSON with sorted keys; "{}" when a text is not valid UTF-8.
std::string deviceReportJson(const DeviceReport& report);

// The retained QoS 1 message on ControlTopics::device.
MqttMessage deviceMessage(const DeviceReport& report);

}  // namespace pyx
