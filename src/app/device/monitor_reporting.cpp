// The device monitor behind the model's DeviceReporting.
#include "app/device/monitor_reporting.h"

#include <utility>
#include <vector>

#include "app/device/device_monitor.h"

namespace pyx {
namespace {

class MonitorReporting final : public DeviceReporting {
 public:
  MonitorReporting(asio::any_io_executor loop, std::vector<ProbeTarget> probes,
                   std::shared_ptr<BrokerPublishing> publisher, std::shared_ptr<DevicePlatform> platform,
                   LogSink log)
      : platform_(platform),
        // The monitor holds the publisher weakly: it must not keep a
        // stopped start's connection alive.
        monitor_(std::move(loop), std::move(probes),
                 [weak = std::weak_ptr<BrokerPublishing>(publisher)](MqttMessage message) -> asio::awaitable<void> {
                   if (const auto publisher = weak.lock()) co_await publisher->publish(std::move(message));
                 },
                 std::move(platform), std::move(log)) {}

  void startReporting(std::chrono::milliseconds period) override { monitor_.startReporting(period); }
  void stop() override { monitor_.stop(); }
  asio::awaitable<bool> join(std::string ssid, std::string password) override {
    co_return co_await joinWifi(platform_, std::move(ssid), std::move(password));
  }

 private:
  std::shared_ptr<DevicePlatform> platform_;
  DeviceMonitor monitor_;
};

}  // namespace

DeviceReportingFactory monitorReporting(asio::any_io_executor loop, std::shared_ptr<DevicePlatform> platform,
                                        LogSink log) {
  return [loop, platform, log](const BridgeConfig& config, std::shared_ptr<BrokerPublishing> publisher) {
    // The three servers the bridge depends on, in the order dashboards
    // expect them; a server not configured (an empty host) is left out.
    std::vector<ProbeTarget> probes = {
        {"kafka", config.kafkaHost, config.kafkaPort},
        {"hivemq", config.mqtt.host, config.mqtt.port},
        {"ftp", config.feedHost, config.feedPort},
    };
    return std::make_shared<MonitorReporting>(loop, std::move(probes), std::move(publisher), platform, log);
  };
}

}  // namespace pyx
