// The device monitor over a fake platform: what a report holds before and
// after a network path arrives, which probes it runs, the reporting loop
// (retained QoS 1 messages, a failed publish, stop), and the Wi-Fi join's
// answers. Probes go to loopback listeners only.
#include "app/device/device_monitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "support/run_loop.h"
#include "core/base/log_priority.h"

namespace pyx {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// Answers each platform query from public fields that a test can change between reports, records
// every Wi-Fi join, and counts live path watches, so a test can see whether the monitor still
// holds one.
class FakePlatform : public DevicePlatform {
 public:
  BatteryReading batteryReading{.level = 0.5f, .state = BatteryState::unplugged};
  // Five MiB plus 1048575 bytes is one byte short of six MiB, so the expected freeStorageMB of 5
  // shows the figure is rounded down.
  std::optional<std::uint64_t> freeBytes = 5 * 1048576 + 1048575;
  CellularInfo cellular{.radioTechnologies = {"LTE"}, .carrierNames = {"Tele Alpha"}};
  WifiJoinResult joinResult = WifiJoinResult::joined;
  std::vector<WifiNetwork> joins;
  int activeWatches = 0;

  BatteryReading battery() override { return batteryReading; }
  std::string modelName() override { return "Test Board"; }
  std::string osVersion() override { return "Test OS 1"; }
  ThermalState thermalState() override { return ThermalState::serious; }
  // 90.999 s, which the report is expected to show as uptimeSeconds 90, so fractions are dropped,
  // not rounded.
  std::chrono::nanoseconds uptime() override { return 90s + 999ms; }
  std::optional<std::uint64_t> homeVolumeFreeBytes() override { return freeBytes; }
  asio::awaitable<CellularInfo> cellularInfo() override { co_return cellular; }

  // Only the latest executor and handler are kept, so deliver reaches whichever watch was created
  // last.
  std::unique_ptr<PathWatch> watchPath(asio::any_io_executor loop, PathHandler onPath) override {
    loop_ = loop;
    onPath_ = std::move(onPath);
    return std::make_unique<Watch>(*this);
  }

  asio::awaitable<WifiJoinResult> joinWifi(WifiNetwork network) override {
    joins.push_back(network);
    co_return joinResult;
  }

  // Delivers `path` on the loop while a watch is active.
  void deliver(NetworkPath path) {
    // Posting makes the path arrive on the loop, as a platform callback would. activeWatches is
    // checked when the handler runs, so a path posted before the watch is destroyed is dropped
    // once the watch is gone.
    asio::post(loop_, [this, path] {
      if (activeWatches > 0) onPath_(path);
    });
  }

 private:
  // The constructor and destructor move the counter, so how long the monitor keeps its watch shows
  // up as activeWatches.
  struct Watch : PathWatch {
    explicit Watch(FakePlatform& p) : platform(p) { ++platform.activeWatches; }
    ~Watch() override { --platform.activeWatches; }
    FakePlatform& platform;
  };

  asio::any_io_executor loop_;
  PathHandler onPath_;
};

class DeviceMonitorTest : public ::testing::Test {
 protected:
  // The publisher stores each message and completes at once, so the reporting loop never waits on
  // it.
  DeviceMonitor::Publish collect() {
    return [this](MqttMessage message) -> asio::awaitable<void> {
      published.push_back(std::move(message));
      co_return;
    };
  }
  // Log lines have their priority marks stripped, so assertions compare plain text.
  std::unique_ptr<DeviceMonitor> monitor(std::vector<ProbeTarget> probes, DeviceMonitor::Publish publish) {
    return std::make_unique<DeviceMonitor>(io.get_executor(), std::move(probes), std::move(publish), platform,
                                           [this](std::string_view line) { logged.emplace_back(splitPriority(line).text); });
  }

  asio::io_context io;
  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
  std::vector<MqttMessage> published;
  std::vector<std::string> logged;
};

TEST_F(DeviceMonitorTest, ReportShowsThePathOnlyOnceOneWasDelivered) {
  // Port 0 lets the system choose a free port. The inner acceptor closes at the end of its block,
  // leaving closedPort with no listener, so a probe to it fails.
  tcp::acceptor listening(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::uint16_t closedPort = 0;
  {
    tcp::acceptor closed(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closedPort = closed.local_endpoint().port();
  }
  // The target with an empty host is absent from the expected reach, which lists ftp unreachable
  // and kafka reachable.
  const auto device = monitor({{"kafka", "127.0.0.1", listening.local_endpoint().port()},
                               {"hivemq", "", 8883},
                               {"ftp", "127.0.0.1", closedPort}},
                              collect());

  // No path has been delivered yet, so path is nullopt. A level of 0.5 reads as battery 50, and
  // the carrier name is joined to its radio technology.
  const DeviceReport before = complete(io, device->report());
  EXPECT_EQ(before, (DeviceReport{.battery = 50,
                                  .charging = false,
                                  .model = "Test Board",
                                  .os = "Test OS 1",
                                  .thermal = ThermalState::serious,
                                  .uptimeSeconds = 90,
                                  .freeStorageMB = 5,
                                  .path = std::nullopt,
                                  .carrier = "Tele Alpha LTE",
                                  .reach = {{"ftp", false}, {"kafka", true}}}));

  const NetworkPath path{.usable = true, .ethernet = false, .wifi = true, .cellular = false};
  // deliver only posts the path; the test expects it to have arrived by the time the next report
  // is read.
  platform->deliver(path);
  // A level of -1 reads as battery 0, a full state reads as charging, no free-space figure reads
  // as 0, and empty cellular info reads as no carrier.
  platform->batteryReading = {.level = -1, .state = BatteryState::full};
  platform->freeBytes = std::nullopt;
  platform->cellular = {};
  const DeviceReport after = complete(io, device->report());
  EXPECT_EQ(after.path, path);
  EXPECT_EQ(after.battery, 0);
  EXPECT_TRUE(after.charging);
  EXPECT_EQ(after.freeStorageMB, 0);
  EXPECT_EQ(after.carrier, std::nullopt);
}

TEST_F(DeviceMonitorTest, LoopPublishesRetainedReportsUntilStopped) {
  const auto device = monitor({}, collect());
  device->startReporting(1ms);
  ASSERT_TRUE(runUntil(io, [&] { return published.size() >= 3; }));
  for (const MqttMessage& message : published) {
    EXPECT_EQ(message.topic, "pyx/ctrl/device");
    EXPECT_TRUE(message.retained);
    EXPECT_EQ(message.qos, 1);
  }
  // The fake's values have not changed, so the first payload equals the JSON of a report gathered
  // now.
  EXPECT_EQ(published.front().payload, deviceReportJson(complete(io, device->report())));

  // The watch lives while reporting runs and is released by stop. Draining the loop afterwards
  // must publish nothing more.
  EXPECT_EQ(platform->activeWatches, 1);
  device->stop();
  const std::size_t count = published.size();
  EXPECT_TRUE(drain(io));
  EXPECT_EQ(published.size(), count);
  EXPECT_EQ(platform->activeWatches, 0);
}

TEST_F(DeviceMonitorTest, FailedPublishIsLoggedAndTheLoopGoesOn) {
  int attempts = 0;
  // The publisher throws every time; a second attempt shows the loop logs the failure and carries
  // on.
  const auto device = monitor({}, [&](MqttMessage) -> asio::awaitable<void> {
    ++attempts;
    throw std::runtime_error("broker gone");
    co_return;
  });
  device->startReporting(1ms);
  ASSERT_TRUE(runUntil(io, [&] { return attempts >= 2; }));
  device->stop();
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.front(), "PYXDEVICE report not published: broker gone");
}

TEST_F(DeviceMonitorTest, StopDropsTheReportBeingGathered) {
  // A listener whose full accept queue leaves the probe waiting.
  tcp::acceptor silent(io);
  silent.open(tcp::v4());
  silent.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // A backlog of 0, filled by the filler connection, leaves further connects unanswered.
  silent.listen(0);
  tcp::socket filler(io);
  filler.connect(silent.local_endpoint());

  const auto device = monitor({{"kafka", "127.0.0.1", silent.local_endpoint().port()}}, collect());
  // With a one-hour interval only the first report is gathered. settle leaves it waiting on the
  // probe, and stop must discard it, so nothing is ever published.
  device->startReporting(1h);
  settle(io);
  device->stop();
  EXPECT_TRUE(drain(io));
  EXPECT_TRUE(published.empty());
}

TEST_F(DeviceMonitorTest, JoinAnswersTrueWhenJoinedOrAlreadyThere) {
  const std::vector<std::pair<WifiJoinResult, bool>> cases{
      {WifiJoinResult::joined, true}, {WifiJoinResult::alreadyAssociated, true}, {WifiJoinResult::failed, false}};
  // joined and alreadyAssociated both count as success; failed does not.
  for (const auto& [result, answer] : cases) {
    platform->joinResult = result;
    EXPECT_EQ(complete(io, joinWifi(platform, "Pit Lane", "secret-pass")), answer);
  }
  platform->joinResult = WifiJoinResult::joined;
  // An empty passphrase reaches the platform as nullopt. It is the fourth recorded join, after the
  // three from the loop.
  EXPECT_EQ(complete(io, joinWifi(platform, "Paddock Guest", "")), true);
  ASSERT_EQ(platform->joins.size(), 4u);
  EXPECT_EQ(platform->joins[0].ssid, "Pit Lane");
  EXPECT_EQ(platform->joins[0].passphrase, "secret-pass");
  EXPECT_EQ(platform->joins[3].ssid, "Paddock Guest");
  EXPECT_EQ(platform->joins[3].passphrase, std::nullopt);
}

}  // namespace
}  // namespace pyx
