// The Linux platform: readers on the loop, D-Bus on workers, rtnetlink for
// the path.
#include "app/device/linux_platform.h"

#include <exception>
#include <mutex>
#include <utility>

#include <boost/asio/thread_pool.hpp>

#include "core/base/log_priority.h"
#include "core/base/worker_call.h"
#include "app/device/linux_platform_cellular.h"
#include "app/device/linux_platform_readers.h"
#include "app/device/linux_platform_wifi.h"
#include "app/device/netlink_path_watcher.h"
#include "core/base/error_text.h"

namespace pyx {
namespace {

// D-Bus calls carry their own time-outs; these only stop a wedged call from
// holding a report or a command for ever.
constexpr auto kCellularLimit = std::chrono::seconds(30);
constexpr auto kJoinLimit = std::chrono::seconds(90);

class LinuxPlatform : public DevicePlatform {
 public:
  LinuxPlatform(LinuxPlatformPaths paths, LogSink log, std::shared_ptr<DbusServices> services)
      : paths_(std::move(paths)),
        log_(std::move(log)),
        services_(std::move(services)),
        cellular_(std::make_shared<Cellular>(log_)) {
    if (paths_.home.empty()) paths_.home = homeFolder();
  }

  BatteryReading battery() override { return readBattery(paths_.root); }
  std::string modelName() override { return readModelName(paths_.root); }
  std::string osVersion() override { return readOsVersion(paths_.root); }
  ThermalState thermalState() override { return readThermalState(paths_.root); }
  std::chrono::nanoseconds uptime() override { return bootUptime(); }
  std::optional<std::uint64_t> homeVolumeFreeBytes() override { return freeBytesForUser(paths_.home); }

  asio::awaitable<CellularInfo> cellularInfo() override {
    // The job holds what it uses, never the platform: the platform must not
    // end on its own worker thread.
    std::function<CellularInfo(JobProgress&)> job = [services = services_, cellular = cellular_](JobProgress&) {
      const std::lock_guard<std::mutex> hold(cellular->lock);
      return cellular->reader.read(*services);
    };
    return computeOnWorker<CellularInfo>(workers_.get_executor(), kCellularLimit, [] {}, std::move(job),
                                         "modem query");
  }

  std::unique_ptr<PathWatch> watchPath(asio::any_io_executor loop, PathHandler onPath) override {
    return std::make_unique<NetlinkPathWatcher>(std::move(loop), paths_.root / "sys/class/net", std::move(onPath),
                                                log_);
  }

  asio::awaitable<WifiJoinResult> joinWifi(WifiNetwork network) override {
    return join(workers_.get_executor(), services_, log_, std::move(network));
  }

 private:
  struct Cellular {
    explicit Cellular(LogSink log) : reader(std::move(log)) {}
    std::mutex lock;
    CellularReader reader;
  };

  static asio::awaitable<WifiJoinResult> join(WorkerExecutor workers, std::shared_ptr<DbusServices> services,
                                              LogSink log, WifiNetwork network) {
    std::function<WifiJoinResult(JobProgress&)> job = [services, log, network](JobProgress&) {
      return joinWithNetworkManager(*services, network, log);
    };
    std::function<void()> interrupt = [] {};  // the D-Bus calls end by their own time-outs
    std::string what = "wifi join";
    std::optional<std::string> failure;
    try {
      co_return co_await computeOnWorker<WifiJoinResult>(workers, kJoinLimit, std::move(interrupt), std::move(job),
                                                         std::move(what));
    } catch (const std::exception& e) {
      failure = errorText(e);
    }
    log(logWarning("PYXDEVICE wifi join \"" + network.ssid + "\" failed: " + *failure));
    co_return WifiJoinResult::failed;
  }

  LinuxPlatformPaths paths_;
  LogSink log_;
  std::shared_ptr<DbusServices> services_;
  std::shared_ptr<Cellular> cellular_;
  // Two, so a join that waits for its connection never holds up the
  // report's modem query.
  asio::thread_pool workers_{2};
};

}  // namespace

std::shared_ptr<DevicePlatform> makeLinuxPlatform(LinuxPlatformPaths paths, LogSink log,
                                                  std::shared_ptr<DbusServices> services) {
  if (!services) services = makeSystemBusServices();
  return std::make_shared<LinuxPlatform>(std::move(paths), std::move(log), std::move(services));
}

}  // namespace pyx
