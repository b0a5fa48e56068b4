// The Linux platform's readers against fake sysfs, procfs and os-release
// trees; the cellular lists and the Wi-Fi join over a fake of the D-Bus
// services; and the real system-bus adapter where there is no bus, which
// must answer "no modem" and "not joined" with a log line rather than hang.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "app/device/dbus_services.h"
#include "app/device/linux_platform.h"
#include "app/device/linux_platform_cellular.h"
#include "app/device/linux_platform_readers.h"
#include "app/device/linux_platform_wifi.h"
#include "support/run_loop.h"
#include "support/temp_dir.h"
#include "core/base/log_priority.h"

namespace pyx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fake root folder, removed with its contents afterwards.
class FakeTree {
 public:
  // Writes `content` to root/relative, creating its folders.
  void write(const std::string& relative, const std::string& content) const {
    // Binary mode writes the content byte for byte, including a trailing NUL such as the
    // device-tree model's.
    const fs::path path = root() / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  const fs::path& root() const { return dir_.path(); }

 private:
  // TempDir owns the folder, and the tree's files go with it.
  test::TempDir dir_;
};

using Files = std::map<std::string, std::string>;

TEST(LinuxPlatformReadersTest, BatteryIsTheFirstSystemBattery) {
  struct Case {
    const char* name;
    Files files;
    BatteryReading expected;
  };
  const std::string ps = "sys/class/power_supply/";
  // Worked values: energy 30000000 of 60000000 gives 0.5, charge 800 of 1000 gives 0.8, and "Not
  // charging" counts as full. A Device-scoped battery and one with present 0 are skipped, leaving
  // -1. A capacity of 104 is held to 1.0. Unreadable text gives -1 and unknown.
  const std::vector<Case> cases{
      {"capacity and charging",
       {{ps + "BAT0/type", "Battery\n"}, {ps + "BAT0/capacity", "87\n"}, {ps + "BAT0/status", "Charging\n"}},
       {0.87f, BatteryState::charging}},
      {"mains adapter skipped, energy ratio, discharging",
       {{ps + "AC/type", "Mains\n"},
        {ps + "BAT1/type", "Battery\n"},
        {ps + "BAT1/present", "1\n"},
        {ps + "BAT1/energy_now", "30000000\n"},
        {ps + "BAT1/energy_full", "60000000\n"},
        {ps + "BAT1/status", "Discharging\n"}},
       {0.5f, BatteryState::unplugged}},
      {"charge ratio, held while plugged in",
       {{ps + "battery/type", "Battery\n"},
        {ps + "battery/charge_now", "800\n"},
        {ps + "battery/charge_full", "1000\n"},
        {ps + "battery/status", "Not charging\n"}},
       {0.8f, BatteryState::full}},
      {"a headset's battery and an absent one are not the device's",
       {{ps + "hid-headset/type", "Battery\n"},
        {ps + "hid-headset/scope", "Device\n"},
        {ps + "hid-headset/capacity", "40\n"},
        {ps + "BAT0/type", "Battery\n"},
        {ps + "BAT0/present", "0\n"}},
       {-1.0f, BatteryState::unknown}},
      {"garbage level and an odd status",
       {{ps + "BAT0/type", "Battery\n"}, {ps + "BAT0/capacity", "lots\n"}, {ps + "BAT0/status", "Exploding\n"}},
       {-1.0f, BatteryState::unknown}},
      {"full, capacity beyond 100 held to 100",
       {{ps + "BAT0/type", "Battery\n"}, {ps + "BAT0/capacity", "104\n"}, {ps + "BAT0/status", "Full\n"}},
       {1.0f, BatteryState::full}},
      {"no power supplies at all", {}, {-1.0f, BatteryState::unknown}},
  };
  // Each case gets a fresh tree, so no files carry over between cases.
  for (const Case& c : cases) {
    const FakeTree tree;
    for (const auto& [path, content] : c.files) tree.write(path, content);
    EXPECT_EQ(readBattery(tree.root()), c.expected) << c.name;
  }
}

TEST(LinuxPlatformReadersTest, ModelAndOsVersionFromTheirFiles) {
  struct Case {
    const char* name;
    Files files;
    std::string model;
    std::string os;
  };
  // The device-tree model is 20 bytes ending in NUL, and the NUL is dropped. DMI is ignored when a
  // device-tree model exists. PRETTY_NAME loses its quotes and backslash escapes. Without
  // PRETTY_NAME, NAME and VERSION_ID are joined with a space, with single quotes stripped. usr/lib
  // is used when etc has no os-release. The byte 0xff becomes U+FFFD.
  const std::vector<Case> cases{
      {"device tree and a quoted pretty name",
       {{"proc/device-tree/model", std::string("Track Box 2 Rev 1.1\0", 20)},
        {"sys/class/dmi/id/product_name", "Ignored PC\n"},
        {"etc/os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian \\\"12\\\" (bookworm)\"\n"}},
       "Track Box 2 Rev 1.1", "Debian \"12\" (bookworm)"},
      {"DMI, name and version, the distribution's fallback file",
       {{"sys/class/dmi/id/product_name", "Rugged PC 7\n"},
        {"usr/lib/os-release", "# comment\nNAME=Fieldix\nVERSION_ID='3.1'\n"}},
       "Rugged PC 7", "Fieldix 3.1"},
      {"bytes that are not UTF-8 are replaced, not passed on",
       {{"sys/firmware/devicetree/base/model", "Board \xff\n"}}, "Board \xEF\xBF\xBD", "Linux"},
      {"nothing to read", {}, "unknown", "Linux"},
  };
  for (const Case& c : cases) {
    const FakeTree tree;
    for (const auto& [path, content] : c.files) tree.write(path, content);
    EXPECT_EQ(readModelName(tree.root()), c.model) << c.name;
    EXPECT_EQ(readOsVersion(tree.root()), c.os) << c.name;
  }
}

TEST(LinuxPlatformReadersTest, ThermalStateIsTheWorstZoneAgainstItsTripPoints) {
  // A zone at `temp` with trip points active 60, passive 80, hot 95, critical 105 (degrees).
  const auto zone = [](const std::string& name, const std::string& temp) {
    const std::string z = "sys/class/thermal/" + name + "/";
    return Files{{z + "temp", temp + "\n"},
                 {z + "trip_point_0_type", "active\n"},   {z + "trip_point_0_temp", "60000\n"},
                 {z + "trip_point_1_type", "passive\n"},  {z + "trip_point_1_temp", "80000\n"},
                 {z + "trip_point_2_type", "hot\n"},      {z + "trip_point_2_temp", "95000\n"},
                 {z + "trip_point_3_type", "critical\n"}, {z + "trip_point_3_temp", "105000\n"}};
  };
  // insert keeps a's entry when a key repeats. Every merge below joins different zones or adds a
  // new file.
  const auto merge = [](Files a, const Files& b) {
    a.insert(b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    Files files;
    ThermalState expected;
  };
  // Reaching a trip point counts: 60000 equals the active point and gives fair. 85000 is past
  // passive and gives serious, and 96000 is past hot and gives critical. A zone whose mode is
  // disabled is left out. A trip point at 0 is not taken, so 70000 stays nominal. A zone without a
  // readable temperature gives unknown.
  const std::vector<Case> cases{
      {"below every trip point", zone("thermal_zone0", "45000"), ThermalState::nominal},
      {"fans on", zone("thermal_zone0", "60000"), ThermalState::fair},
      {"throttling", zone("thermal_zone0", "85000"), ThermalState::serious},
      {"hot", zone("thermal_zone0", "96000"), ThermalState::critical},
      {"the worst zone counts", merge(zone("thermal_zone0", "40000"), zone("thermal_zone1", "81000")),
       ThermalState::serious},
      {"a disabled zone does not count",
       merge(zone("thermal_zone0", "40000"),
             merge(zone("thermal_zone1", "99000"), Files{{"sys/class/thermal/thermal_zone1/mode", "disabled\n"}})),
       ThermalState::nominal},
      {"a temperature without trip points",
       {{"sys/class/thermal/thermal_zone0/temp", "70000\n"},
        {"sys/class/thermal/thermal_zone0/trip_point_0_type", "critical\n"},
        {"sys/class/thermal/thermal_zone0/trip_point_0_temp", "0\n"}},
       ThermalState::nominal},
      {"unreadable temperature, cooling devices ignored",
       {{"sys/class/thermal/thermal_zone0/temp", "n/a\n"}, {"sys/class/thermal/cooling_device0/cur_state", "1\n"}},
       ThermalState::unknown},
      {"no thermal zones", {}, ThermalState::unknown},
  };
  for (const Case& c : cases) {
    const FakeTree tree;
    for (const auto& [path, content] : c.files) tree.write(path, content);
    EXPECT_EQ(readThermalState(tree.root()), c.expected) << c.name;
  }
}

// A folder that exists reports a positive free byte count. A missing path gives nullopt, not zero.
TEST(LinuxPlatformReadersTest, FreeBytesOfAVolumeOrNone) {
  const FakeTree tree;
  const auto free = freeBytesForUser(tree.root());
  ASSERT_TRUE(free.has_value());
  EXPECT_GT(*free, 0u);
  EXPECT_EQ(freeBytesForUser(tree.root() / "missing"), std::nullopt);
}

// When several bits are set, one name wins: NR beats LTE, HSUPA beats WCDMA, and GPRS beats GSM.
// The 1u << 0 bit and no bits both give an empty name.
TEST(LinuxPlatformCellularTest, ModemsBecomeTechnologyAndCarrierLists) {
  const std::vector<std::pair<std::uint32_t, std::string>> names{
      {(1u << 15) | (1u << 14), "NR"}, {1u << 14, "LTE"},   {1u << 17, "LTE"},  {(1u << 9) | (1u << 5), "HSUPA"},
      {1u << 6, "HSDPA"},              {1u << 5, "WCDMA"},  {1u << 4, "Edge"},  {(1u << 3) | (1u << 1), "GPRS"},
      {1u << 1, "GSM"},                {1u << 10, "CDMA1x"}, {1u << 0, ""},     {0, ""},
  };
  for (const auto& [bits, name] : names) EXPECT_EQ(radioTechnologyName(bits), name) << bits;

  // Technologies follow modem order, so LTE comes before Edge. A modem with no technology bits
  // still adds its operator name. Empty names add nothing, and "Roam Net" appears once although
  // two modems give it.
  const std::vector<ModemStatus> modems{
      {.accessTechnologies = 0, .simOperatorName = "", .networkOperatorName = "Roam Net"},
      {.accessTechnologies = 1u << 14, .simOperatorName = "Tele Alpha", .networkOperatorName = "Roam Net"},
      {.accessTechnologies = 1u << 4, .simOperatorName = "", .networkOperatorName = ""},
  };
  EXPECT_EQ(cellularInfoFrom(modems),
            (CellularInfo{.radioTechnologies = {"LTE", "Edge"}, .carrierNames = {"Roam Net", "Tele Alpha"}}));
}

// The D-Bus services as a script: answers per call, and a record of calls.
class FakeServices : public DbusServices {
 public:
  DbusResult<std::vector<ModemStatus>> modemAnswer = std::vector<ModemStatus>{};
  DbusResult<std::vector<WifiDeviceStatus>> devicesAnswer = std::vector<WifiDeviceStatus>{};
  DbusResult<StartedConnection> addAnswer = StartedConnection{"/settings/7", "/active/7"};
  std::vector<DbusResult<ActivationState>> states;  // one per poll; the last repeats
  std::vector<std::string> calls;

  DbusResult<std::vector<ModemStatus>> modems() override { return modemAnswer; }
  DbusResult<std::vector<WifiDeviceStatus>> wifiDevices() override { return devicesAnswer; }
  DbusResult<StartedConnection> addAndActivate(const std::string& device, const WifiNetwork& network) override {
    // The record format is "add <device> <ssid> <passphrase>", with "(open)" when the passphrase
    // is absent.
    calls.push_back("add " + device + " " + network.ssid + " " + network.passphrase.value_or("(open)"));
    return addAnswer;
  }
  DbusResult<ActivationState> activationState(const std::string& active) override {
    calls.push_back("state " + active);
    // std::min keeps the index at the last entry once it is reached, so from then on every poll
    // gets that entry again.
    const auto answer = states.at(std::min(polls_++, states.size() - 1));
    return answer;
  }
  DbusResult<void> removeConnection(const std::string& settings) override {
    calls.push_back("remove " + settings);
    return {};
  }

 private:
  std::size_t polls_ = 0;
};

// These build the two error kinds the callers treat differently: serviceAbsent and failed.
DbusError absent(const char* text) { return DbusError{DbusError::Kind::serviceAbsent, text}; }
DbusError failedWith(const char* text) { return DbusError{DbusError::Kind::failed, text}; }

// In order: absent logs nothing; the first failure logs; the same failure again does not. A
// success then clears that memory, so the final repeat of the failure logs a second time.
TEST(LinuxPlatformCellularTest, FailuresAreLoggedOnceAndAMissingServiceNotAtAll) {
  FakeServices services;
  std::vector<std::string> log;
  CellularReader reader([&](std::string_view line) { log.emplace_back(splitPriority(line).text); });

  services.modemAnswer = std::unexpected(absent("ModemManager is not running"));
  EXPECT_EQ(reader.read(services), CellularInfo{});
  services.modemAnswer = std::unexpected(failedWith("ModemManager GetManagedObjects: timed out"));
  EXPECT_EQ(reader.read(services), CellularInfo{});
  EXPECT_EQ(reader.read(services), CellularInfo{});
  services.modemAnswer = std::vector<ModemStatus>{{.accessTechnologies = 1u << 15, .simOperatorName = "Tele Alpha"}};
  EXPECT_EQ(reader.read(services), (CellularInfo{.radioTechnologies = {"NR"}, .carrierNames = {"Tele Alpha"}}));
  services.modemAnswer = std::unexpected(failedWith("ModemManager GetManagedObjects: timed out"));
  EXPECT_EQ(reader.read(services), CellularInfo{});

  EXPECT_EQ(log, (std::vector<std::string>{
                     "PYXDEVICE cellular info unavailable: ModemManager GetManagedObjects: timed out",
                     "PYXDEVICE cellular info unavailable: ModemManager GetManagedObjects: timed out"}));
}

// A poll interval of 0 ms with a limit of 1 h means only the scripted states end a join, never
// time.
TEST(LinuxPlatformWifiTest, JoinThroughNetworkManager) {
  const WifiDeviceStatus onPitLane{.path = "/dev/wlan0", .activated = true, .activeSsid = "Pit Lane"};
  const WifiDeviceStatus idle{.path = "/dev/wlan0", .activated = false, .activeSsid = std::nullopt};
  struct Case {
    const char* name;
    DbusResult<std::vector<WifiDeviceStatus>> devices;
    std::vector<DbusResult<ActivationState>> states;
    WifiJoinResult result;
    std::vector<std::string> calls;
    std::vector<std::string> log;
  };
  // The already-associated case makes no calls at all. A deactivated state after activating leads
  // to removing the settings path returned by add. A missing service or an empty device list fails
  // before any add, with the error text or "no Wi-Fi device" in the log.
  const std::vector<Case> cases{
      {"already on that network", std::vector{onPitLane}, {}, WifiJoinResult::alreadyAssociated, {}, {}},
      {"joined once the connection is up",
       std::vector{idle},
       {ActivationState::activating, ActivationState::activated},
       WifiJoinResult::joined,
       {"add /dev/wlan0 Pit Lane hunter22", "state /active/7", "state /active/7"},
       {}},
      {"wrong passphrase: the profile goes again",
       std::vector{idle},
       {ActivationState::activating, ActivationState::deactivated},
       WifiJoinResult::failed,
       {"add /dev/wlan0 Pit Lane hunter22", "state /active/7", "state /active/7", "remove /settings/7"},
       {"PYXDEVICE wifi join \"Pit Lane\" failed: the connection did not come up (wrong passphrase or network out "
        "of reach)"}},
      {"no NetworkManager",
       std::unexpected(absent("NetworkManager is not running")),
       {},
       WifiJoinResult::failed,
       {},
       {"PYXDEVICE wifi join \"Pit Lane\" failed: NetworkManager is not running"}},
      {"no Wi-Fi device",
       std::vector<WifiDeviceStatus>{},
       {},
       WifiJoinResult::failed,
       {},
       {"PYXDEVICE wifi join \"Pit Lane\" failed: no Wi-Fi device"}},
  };
  for (const Case& c : cases) {
    FakeServices services;
    services.devicesAnswer = c.devices;
    services.states = c.states;
    std::vector<std::string> log;
    const LogSink sink = [&](std::string_view line) { log.emplace_back(splitPriority(line).text); };
    const WifiNetwork network{.ssid = "Pit Lane", .passphrase = "hunter22"};
    EXPECT_EQ(joinWithNetworkManager(services, network, sink, {.pollInterval = 0ms, .limit = 1h}), c.result)
        << c.name;
    EXPECT_EQ(services.calls, c.calls) << c.name;
    EXPECT_EQ(log, c.log) << c.name;
  }
}

// The scripted state stays activating. Polled every 1 ms, the join gives up at the 20 ms limit and
// still removes the profile it added.
TEST(LinuxPlatformWifiTest, ConnectionThatNeverComesUpGivesUpAtTheLimit) {
  FakeServices services;
  services.devicesAnswer = std::vector<WifiDeviceStatus>{{.path = "/dev/wlan0"}};
  services.states = {ActivationState::activating};
  std::vector<std::string> log;
  const WifiNetwork network{.ssid = "Far Away", .passphrase = std::nullopt};
  EXPECT_EQ(joinWithNetworkManager(services, network, [&](std::string_view line) { log.emplace_back(splitPriority(line).text); },
                                   {.pollInterval = 1ms, .limit = 20ms}),
            WifiJoinResult::failed);
  EXPECT_EQ(services.calls.front(), "add /dev/wlan0 Far Away (open)");
  EXPECT_EQ(services.calls.back(), "remove /settings/7");
  EXPECT_EQ(log, std::vector<std::string>{"PYXDEVICE wifi join \"Far Away\" failed: the connection was not up in time"});
}

// Points the system bus at a socket that does not exist, for one test.
class NoSystemBus {
 public:
  // tree_ is constructed before this body runs, so the folder exists but the socket path inside it
  // never does.
  NoSystemBus() {
    if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) saved_ = old;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (tree_.root() / "no-bus").string()).c_str(), 1);
  }
  ~NoSystemBus() {
    if (saved_) {
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
  }

 private:
  FakeTree tree_;
  std::optional<std::string> saved_;
};

// The readers run against the fake root while the system bus is unreachable. Battery capacity 64
// reads as 0.64. Cellular info comes back empty without a log line, while the failed join logs
// exactly one line.
TEST(LinuxPlatformTest, WithoutASystemBusThereIsNoModemAndNoJoin) {
  const NoSystemBus noBus;
  asio::io_context io;
  std::vector<std::string> log;
  const FakeTree tree;
  tree.write("sys/class/power_supply/BAT0/type", "Battery\n");
  tree.write("sys/class/power_supply/BAT0/capacity", "64\n");
  const auto platform = makeLinuxPlatform({.root = tree.root(), .home = tree.root()},
                                          [&](std::string_view line) { log.emplace_back(splitPriority(line).text); });

  EXPECT_EQ(platform->battery().level, 0.64f);
  EXPECT_EQ(complete(io, platform->cellularInfo()), CellularInfo{});
  EXPECT_TRUE(log.empty());
  WifiNetwork network{.ssid = "Pit Lane", .passphrase = "hunter22"};
  EXPECT_EQ(complete(io, platform->joinWifi(network)), WifiJoinResult::failed);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("PYXDEVICE wifi join \"Pit Lane\" failed: no system bus: ")) << log[0];
  // The passphrase must not appear in the failure line.
  EXPECT_EQ(log[0].find("hunter22"), std::string::npos);
}

}  // namespace
}  // namespace pyx
