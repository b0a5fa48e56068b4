// The device monitor: gathers the device report (battery, temperature,
// storage, network path, cellular carrier, and whether the Kafka broker, the
// MQTT broker and the feed server can be reached) and publishes it as one
// retained message every few seconds, so operators see the health of an
// unattended device. Created by the application model for each start of the
// bridge and stopped with it; also home of the Wi-Fi join the remote command
// uses. Loop thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/device/device_platform.h"
#include "app/device/device_report.h"
#include "app/log_sink.h"
#include "core/publish/mqtt_message.h"
#include "core/base/task.h"

namespace pyx {

// One endpoint whose reachability the report shows under `name`. A target
// with an empty host (a server not configured) is left out of the report.
struct ProbeTarget {
  std::string name;
  std::string host;
  std::uint16_t port = 0;
};

// How long each probe of a report may take.
inline constexpr std::chrono::milliseconds kReportProbeTimeout = std::chrono::seconds(2);

class DeviceMonitor {
 public:
  using Publish = std::function<asio::awaitable<void>(MqttMessage)>;

  // Starts watching the network path on `loop` at once; the report shows the
  // path from its first delivery on. Reports go to `publish` once
  // startReporting() is called.
  DeviceMonitor(asio::any_io_executor loop, std::vector<ProbeTarget> probes, Publish publish,
                std::shared_ptr<DevicePlatform> platform, LogSink log = systemLogSink());
  // Stops, like stop().
  ~DeviceMonitor();
  DeviceMonitor(const DeviceMonitor&) = delete;
  DeviceMonitor& operator=(const DeviceMonitor&) = delete;

  // Gathers one report: the platform's readings, the latest path, the
  // carrier, and every probe run in parallel (at most about one probe
  // time-out in all). Never throws for what the device cannot tell.
  asio::awaitable<DeviceReport> report();

  // report() as the retained message on the device topic.
  asio::awaitable<MqttMessage> deviceMessage();

  // Publishes a report at once and then again `period` after each publish
  // has finished, until stop(). A failed publish is logged and the loop goes
  // on. Calling it again replaces the running loop.
  void startReporting(std::chrono::milliseconds period);

  // Cancels the reporting loop (a report being gathered is dropped, not
  // published) and stops watching the path. Harmless when repeated.
  void stop();

 private:
  struct State;
  static asio::awaitable<void> reportLoop(std::weak_ptr<State> weak, std::chrono::milliseconds period);

  std::shared_ptr<State> state_;
  Task task_;
};

// Joins the Wi-Fi network `ssid` and keeps it: WPA personal with `password`,
// or an open network when the password is empty. True when the device
// joined or was already on that network; false for any failure, which the
// platform logs.
asio::awaitable<bool> joinWifi(std::shared_ptr<DevicePlatform> platform, std::string ssid, std::string password);

}  // namespace pyx
