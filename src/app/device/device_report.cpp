// The device report's values and JSON.
#include "app/device/device_report.h"

#include <cmath>

#include "core/base/json_writer.h"

namespace pyx {

// Truncates rather than rounds: 0.999f scales to 99.9 and gives 99, while a level of 1.5f is first
// held to 1.0f and gives 100.
int batteryPercent(float level) {
  // Scaled in single precision, as the level comes: 0.57f gives 57 here,
  // where double arithmetic would give 56.
  if (!(level > 0.0f)) return 0;  // negative or NaN
  if (level > 1.0f) level = 1.0f;
  return static_cast<int>(level * 100.0f);
}

// A full battery counts as charging, and the Linux reader maps a "Not charging" status to full, so
// a plugged-in battery at rest also reports true.
bool isCharging(BatteryState state) { return state == BatteryState::charging || state == BatteryState::full; }

std::string_view thermalText(ThermalState state) {
  switch (state) {
    case ThermalState::nominal:
      return "nominal";
    case ThermalState::fair:
      return "fair";
    case ThermalState::serious:
      return "serious";
    case ThermalState::critical:
      return "critical";
    case ThermalState::unknown:
      break;
  }
  return "unknown";
}

std::string_view networkText(const NetworkPath& path) {
  // The first match wins, so a path with both cable and Wi-Fi gives "ethernet"; a path with no
  // flag set, usable or not, gives "other".
  if (path.ethernet) return "ethernet";
  if (path.wifi) return "wifi";
  if (path.cellular) return "cellular";
  return "other";
}

std::string_view radioClass(std::string_view technology) {
  const auto has = [technology](std::string_view part) { return technology.find(part) != std::string_view::npos; };
  // The order matters: "NR" must win over the "LTE" anchor of a
  // non-standalone 5G link, and the CDMA family falls through to the end.
  if (has("NR")) return "5G";
  if (has("LTE")) return "LTE";
  // WCDMA is tested before the bare CDMA check because "WCDMA" contains "CDMA" and would otherwise
  // count as 2G.
  if (has("WCDMA") || has("HSDPA") || has("HSUPA")) return "3G";
  if (has("Edge") || has("GPRS")) return "2G";
  if (has("CDMA")) return "2G";
  return "cell";
}

// Only the first entry of each list is used, and the two may come from different modems: names
// {"Carrier"} with technologies {"LTE"} give "Carrier LTE", while technologies {"NR"} alone give
// "5G".
std::optional<std::string> carrierText(const CellularInfo& info) {
  std::string text;
  if (!info.carrierNames.empty()) text = info.carrierNames.front();
  if (!info.radioTechnologies.empty()) {
    if (!text.empty()) text += ' ';
    text += radioClass(info.radioTechnologies.front());
  }
  if (text.empty()) return std::nullopt;
  return text;
}

std::string deviceReportJson(const DeviceReport& report) {
  return writeJsonObject(
      [&](JsonObjectWriter& o) {
        o.add("battery", report.battery);
        o.add("charging", report.charging);
        o.add("model", report.model);
        o.add("os", report.os);
        o.add("thermal", thermalText(report.thermal));
        o.add("uptimeSeconds", report.uptimeSeconds);
        o.add("freeStorageMB", report.freeStorageMB);
        // The network and online keys are left out until the first path has arrived.
        if (report.path) {
          o.add("network", networkText(*report.path));
          o.add("online", report.path->usable);
        }
        o.add("carrier", report.carrier);
        o.addObject("reach", [&](JsonObjectWriter& reach) {
          for (const auto& [name, reachable] : report.reach) reach.add(name, reachable);
        });
      },
      320);
}

MqttMessage deviceMessage(const DeviceReport& report) {
  return MqttMessage{
      .topic = std::string(ControlTopics::device), .payload = deviceReportJson(report), .retained = true, .qos = 1};
}

}  // namespace pyx
