// The real system-bus adapter against a private dbus-daemon on a socket in a
// temporary folder, with stand-ins for ModemManager and NetworkManager served
// from this process: what it reads of modems and Wi-Fi devices, and the
// connection profile it sends, byte for byte. Also the same bus without
// either service. Skipped where dbus-daemon is not installed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "app/device/dbus_services.h"
#include "app/device/linux_platform.h"
#include "support/run_loop.h"
#include "core/base/log_priority.h"

// environ is passed to posix_spawn, so the daemon starts with this process's environment.
extern char** environ;

namespace pyx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// This is an absolute path. The fixture checks that this exact file exists before any test runs.
constexpr const char* kDaemon = "/usr/bin/dbus-daemon";

// A bus of its own: dbus-daemon on a socket in a temporary folder, stopped
// by pid. DBUS_SYSTEM_BUS_ADDRESS points at it while it lives.
class PrivateBus {
 public:
  // Makes the folder, writes the config, starts the daemon, waits for its socket and only then
  // points DBUS_SYSTEM_BUS_ADDRESS at it. Any system-bus connection opened later in this process
  // reaches this daemon.
  PrivateBus() {
    // mkdtemp replaces the trailing XXXXXX in place, so after the call the string's buffer holds
    // the name of the folder it created.
    std::string pattern = (fs::temp_directory_path() / "pyx-bus-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    const fs::path config = folder_ / "bus.conf";
    // The config listens on a unix socket inside the folder and accepts EXTERNAL authentication.
    // Its default policy lets any connection own any name and send anywhere, which lets the fake
    // services claim the ModemManager and NetworkManager names on this bus.
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><listen>unix:path="
                          << (folder_ / "bus").string()
                          << "</listen><auth>EXTERNAL</auth>"
                             "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    const std::string configArg = "--config-file=" + config.string();
    // --nofork keeps the daemon as the spawned child, so pid_ is the process that the destructor
    // signals and reaps. The argument array must end with nullptr.
    std::vector<char*> argv{const_cast<char*>(kDaemon), const_cast<char*>(configArg.c_str()),
                            const_cast<char*>("--nofork"), nullptr};
    // Its complaints (it may not raise its file limit here) are noise.
    posix_spawn_file_actions_t quiet;
    ::posix_spawn_file_actions_init(&quiet);
    ::posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    // The file action opens /dev/null as descriptor 2 in the child, so only the daemon's stderr is
    // silenced.
    const int spawned = ::posix_spawn(&pid_, kDaemon, &quiet, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&quiet);
    // posix_spawn returns an error number instead of setting errno, so any non-zero value means
    // the daemon did not start.
    if (spawned != 0) throw std::runtime_error("cannot start dbus-daemon");
    // Polls for the socket file up to 1000 times, 10 ms apart, which is about 10 seconds. If it
    // never appears, construction still finishes and later connections fail instead.
    for (int i = 0; i < 1000 && !fs::exists(folder_ / "bus"); ++i) std::this_thread::sleep_for(10ms);
    // The old value is kept so the destructor can restore it. An empty optional means the variable
    // was unset, and the destructor then removes it.
    if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) saved_ = old;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (folder_ / "bus").string()).c_str(), 1);
  }
  // Restores the environment first, then stops the daemon with SIGTERM and reaps it with waitpid
  // so no zombie is left. Removal uses the error_code overload, so a failure here cannot throw out
  // of a destructor.
  ~PrivateBus() {
    if (saved_) {
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  // A copy would signal the same pid and restore the environment twice.
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

 private:
  fs::path folder_;
  pid_t pid_ = -1;
  std::optional<std::string> saved_;
};

// ModemManager and NetworkManager as far as the adapter asks them: one LTE
// modem with a SIM, one Wi-Fi device on the network "Paddock", and the
// profile calls, served by a thread of its own.
class FakeServices {
 public:
  // This is atomic because the test thread writes it while the service thread reads it in
  // getActiveState on every State request.
  std::atomic<std::uint32_t> activeState{2};  // what a started connection reports (2: activated)

  // Opens its own system-bus connection. It reaches the private daemon, because the fixture has
  // already set the address. All objects are registered before the two well-known names are
  // claimed, so no caller finds a name without its objects.
  FakeServices() {
    check(sd_bus_open_system(&bus_));
    // An object manager at the ModemManager root lets a client enumerate the modem and SIM objects
    // below it, together with their properties.
    check(sd_bus_add_object_manager(bus_, nullptr, "/org/freedesktop/ModemManager1"));
    // Every vtable is registered with this instance as userdata, so the static callbacks can reach
    // activeState and record().
    add("/org/freedesktop/ModemManager1/Modem/0", "org.freedesktop.ModemManager1.Modem", kModem);
    add("/org/freedesktop/ModemManager1/Modem/0", "org.freedesktop.ModemManager1.Modem.Modem3gpp", kModem3gpp);
    add("/org/freedesktop/ModemManager1/SIM/0", "org.freedesktop.ModemManager1.Sim", kSim);
    add("/org/freedesktop/NetworkManager", "org.freedesktop.NetworkManager", kManager);
    add("/org/freedesktop/NetworkManager/Devices/1", "org.freedesktop.NetworkManager.Device", kDevice);
    add("/org/freedesktop/NetworkManager/Devices/1", "org.freedesktop.NetworkManager.Device.Wireless", kWireless);
    add("/org/freedesktop/NetworkManager/AccessPoint/1", "org.freedesktop.NetworkManager.AccessPoint", kAccessPoint);
    add("/org/freedesktop/NetworkManager/ActiveConnection/9", "org.freedesktop.NetworkManager.Connection.Active",
        kActive);
    add("/org/freedesktop/NetworkManager/Settings/9", "org.freedesktop.NetworkManager.Settings.Connection",
        kSettings);
    check(sd_bus_request_name(bus_, "org.freedesktop.ModemManager1", 0));
    check(sd_bus_request_name(bus_, "org.freedesktop.NetworkManager", 0));
    // sd_bus_process handles one message per call and returns 0 when none is pending. The thread
    // then waits up to 50000 µs, so a set stop_ is seen within about 50 ms and join does not hang.
    thread_ = std::thread([this] {
      while (!stop_) {
        const int r = sd_bus_process(bus_, nullptr);
        if (r == 0) sd_bus_wait(bus_, 50000);
      }
    });
  }
  // stop_ is set before join, and the bus is closed only after the thread has ended, because the
  // thread uses bus_ until then.
  ~FakeServices() {
    stop_ = true;
    thread_.join();
    sd_bus_flush_close_unref(bus_);
  }
  FakeServices(const FakeServices&) = delete;
  FakeServices& operator=(const FakeServices&) = delete;

  // Returns a copy taken under the lock, since the service thread may append at the same time.
  std::vector<std::string> calls() {
    const std::lock_guard<std::mutex> hold(lock_);
    return calls_;
  }

 private:
  // sd-bus reports failures as negative errno values. Negating the value gives strerror the
  // positive code.
  static void check(int r) {
    if (r < 0) throw std::runtime_error(std::string("fake services: ") + std::strerror(-r));
  }
  void add(const char* path, const char* interface, const sd_bus_vtable* vtable) {
    check(sd_bus_add_object_vtable(bus_, nullptr, path, interface, vtable, this));
  }
  void record(std::string call) {
    const std::lock_guard<std::mutex> hold(lock_);
    calls_.push_back(std::move(call));
  }

  // Type is a one-letter D-Bus signature, turned into a two-character C string. Value is an
  // integer for 'u', and a pointer to one of the static char arrays below for 'o' and 's'.
  template <char Type, auto Value>
  static int get(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    const char signature[] = {Type, '\0'};
    return sd_bus_message_append(reply, signature, Value);
  }
  static int getSsid(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    // The SSID is sent as its 7 raw bytes with no terminator, the way an "ay" property carries it.
    return sd_bus_message_append_array(reply, 'y', "Paddock", 7);
  }
  static int getActiveState(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self,
                            sd_bus_error*) {
    return sd_bus_message_append(reply, "u", static_cast<FakeServices*>(self)->activeState.load());
  }
  // The reply holds an object path array with a count of 1, naming the one device below.
  static int getDevices(sd_bus_message* call, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(call, "ao", 1, "/org/freedesktop/NetworkManager/Devices/1");
  }
  // Records the object path that Delete was called on, for example "Delete
  // /org/freedesktop/NetworkManager/Settings/9".
  static int remove(sd_bus_message* call, void* self, sd_bus_error*) {
    static_cast<FakeServices*>(self)->record(std::string("Delete ") + sd_bus_message_get_path(call));
    return sd_bus_reply_method_return(call, "");
  }

  // Writes the profile down as "group.key=value" lines, then answers.
  static int addAndActivate(sd_bus_message* call, void* self, sd_bus_error*) {
    std::string profile = "AddAndActivateConnection";
    int r = sd_bus_message_enter_container(call, 'a', "{sa{sv}}");
    // r >= 0 stops the loop if entering the outer array failed. An entry enter that returns 0
    // marks the end of the array.
    while (r >= 0 && (r = sd_bus_message_enter_container(call, 'e', "sa{sv}")) > 0) {
      const char* group = nullptr;
      sd_bus_message_read(call, "s", &group);
      sd_bus_message_enter_container(call, 'a', "{sv}");
      while ((r = sd_bus_message_enter_container(call, 'e', "sv")) > 0) {
        const char* key = nullptr;
        sd_bus_message_read(call, "s", &key);
        const char* contents = nullptr;
        // With a null type pointer, peek only fills in the variant's contents signature, which
        // picks the branch below.
        sd_bus_message_peek_type(call, nullptr, &contents);
        std::string value;
        if (std::strcmp(contents, "s") == 0) {
          const char* text = nullptr;
          sd_bus_message_read(call, "v", "s", &text);
          value = text;
        } else if (std::strcmp(contents, "ay") == 0) {
          // read_array reads from inside a container, so the variant is entered explicitly here
          // and left again afterwards.
          sd_bus_message_enter_container(call, 'v', "ay");
          const void* data = nullptr;
          std::size_t size = 0;
          sd_bus_message_read_array(call, 'y', &data, &size);
          value = "bytes:" + std::string(static_cast<const char*>(data), size);
          sd_bus_message_exit_container(call);
        } else {
          value = std::string("type:") + contents;
          sd_bus_message_skip(call, "v");
        }
        profile += std::string(" ") + group + "." + key + "=" + value;
        // Leaves this key's dict entry before the next key is tried.
        sd_bus_message_exit_container(call);
      }
      // The two exits leave the group's {sv} array and then its dict entry, in that order. Without
      // them, the next enter would not reach the next group.
      sd_bus_message_exit_container(call);
      sd_bus_message_exit_container(call);
    }
    // Leaves the outer array, so the "oo" read below sees the device path and the specific object.
    // In the expected records, the specific object is "/".
    sd_bus_message_exit_container(call);
    const char* device = nullptr;
    const char* specific = nullptr;
    sd_bus_message_read(call, "oo", &device, &specific);
    profile += std::string(" on ") + device + " " + specific;
    static_cast<FakeServices*>(self)->record(profile);
    // The returned paths are the Settings and ActiveConnection objects registered above. This lets
    // the adapter's later State reads and its Delete call reach this fake.
    return sd_bus_reply_method_return(call, "oo", "/org/freedesktop/NetworkManager/Settings/9",
                                      "/org/freedesktop/NetworkManager/ActiveConnection/9");
  }

  // These are static constexpr arrays, so they have an address that can serve as the template
  // argument of get for 'o' and 's'.
  static constexpr char kSimPath[] = "/org/freedesktop/ModemManager1/SIM/0";
  static constexpr char kTeleAlpha[] = "Tele Alpha";
  static constexpr char kRoamNet[] = "Roam Net";
  static constexpr char kAccessPointPath[] = "/org/freedesktop/NetworkManager/AccessPoint/1";

  // The AccessTechnologies value here is the one the cellular reader is expected to turn into
  // "LTE".
  static constexpr sd_bus_vtable kModem[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("AccessTechnologies", "u", (get<'u', 1u << 14>), 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Sim", "o", (get<'o', kSimPath>), 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_VTABLE_END};
  static constexpr sd_bus_vtable kModem3gpp[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("OperatorName", "s", (get<'s', kRoamNet>), 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_VTABLE_END};
  static constexpr sd_bus_vtable kSim[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("OperatorName", "s", (get<'s', kTeleAlpha>), 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_VTABLE_END};
  // GetDevices and AddAndActivateConnection are the only manager methods served. Any other call on
  // this interface gets the bus's unknown-method error.
  static constexpr sd_bus_vtable kManager[] = {
      SD_BUS_VTABLE_START(0), SD_BUS_METHOD("GetDevices", "", "ao", getDevices, 0),
      SD_BUS_METHOD("AddAndActivateConnection", "a{sa{sv}}oo", "oo", addAndActivate, 0), SD_BUS_VTABLE_END};
  // The test expects the adapter to read these two values as a Wi-Fi device that is activated.
  static constexpr sd_bus_vtable kDevice[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("DeviceType", "u", (get<'u', 2u>), 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("State", "u", (get<'u', 100u>), 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_VTABLE_END};
  static constexpr sd_bus_vtable kWireless[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("ActiveAccessPoint", "o", (get<'o', kAccessPointPath>), 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_VTABLE_END};
  static constexpr sd_bus_vtable kAccessPoint[] = {
      SD_BUS_VTABLE_START(0), SD_BUS_PROPERTY("Ssid", "ay", getSsid, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_VTABLE_END};
  // Unlike the other properties, State is not flagged const, and each read calls getActiveState. A
  // change to activeState therefore shows on the next poll.
  static constexpr sd_bus_vtable kActive[] = {
      SD_BUS_VTABLE_START(0), SD_BUS_PROPERTY("State", "u", getActiveState, 0, 0), SD_BUS_VTABLE_END};
  static constexpr sd_bus_vtable kSettings[] = {
      SD_BUS_VTABLE_START(0), SD_BUS_METHOD("Delete", "", "", remove, 0), SD_BUS_VTABLE_END};

  sd_bus* bus_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<std::string> calls_;
};

// Each test gets its own daemon and environment, started only when the daemon binary exists.
class LinuxPlatformDbusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so bus_ stays empty and the test body does not run.
    if (!fs::exists(kDaemon)) GTEST_SKIP() << "dbus-daemon is not installed";
    bus_.emplace();
  }

  // The daemon lives until the fixture is destroyed, which is after the FakeServices local in the
  // test body. The fake therefore closes its connection while the bus still exists.
  std::optional<PrivateBus> bus_;
};

// The fake is created before the adapter, so both names are already owned when the adapter makes
// its first call.
TEST_F(LinuxPlatformDbusTest, ReadsModemsAndDevicesAndSendsTheProfile) {
  FakeServices fake;
  const auto services = makeSystemBusServices(5s);

  const auto modems = services->modems();
  ASSERT_TRUE(modems) << modems.error().text;
  ASSERT_EQ(modems->size(), 1u);
  EXPECT_EQ(modems->front().accessTechnologies, 1u << 14);
  EXPECT_EQ(modems->front().simOperatorName, "Tele Alpha");
  EXPECT_EQ(modems->front().networkOperatorName, "Roam Net");

  const auto devices = services->wifiDevices();
  ASSERT_TRUE(devices) << devices.error().text;
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ(devices->front().path, "/org/freedesktop/NetworkManager/Devices/1");
  EXPECT_TRUE(devices->front().activated);
  EXPECT_EQ(devices->front().activeSsid, "Paddock");

  // The platform's join on top: already there, joined, and a failed join
  // whose profile is removed again.
  asio::io_context io;
  std::vector<std::string> log;
  // The platform is built with default options and the adapter above. The sink keeps only each
  // line's text, without its priority prefix.
  const auto platform = makeLinuxPlatform({}, [&](std::string_view line) { log.emplace_back(splitPriority(line).text); }, services);
  EXPECT_EQ(complete(io, platform->cellularInfo()),
            (CellularInfo{.radioTechnologies = {"LTE"}, .carrierNames = {"Tele Alpha"}}));
  // "Paddock" matches the device's active SSID, so no connection is added. The recorded calls
  // below accordingly begin with the next join.
  EXPECT_EQ(complete(io, platform->joinWifi(WifiNetwork{.ssid = "Paddock", .passphrase = std::nullopt})),
            WifiJoinResult::alreadyAssociated);
  // With a passphrase, the profile gets a security group with wpa-psk. activeState is still 2, so
  // the first poll reports the connection up.
  EXPECT_EQ(complete(io, platform->joinWifi(WifiNetwork{.ssid = "Pit Lane", .passphrase = "hunter22"})),
            WifiJoinResult::joined);
  fake.activeState = 4;  // deactivated
  EXPECT_EQ(complete(io, platform->joinWifi(WifiNetwork{.ssid = "Open Pit", .passphrase = std::nullopt})),
            WifiJoinResult::failed);

  // The open network's profile has no security group. After it fails, the platform deletes the
  // Settings/9 profile it was given. Records appear in call order.
  EXPECT_EQ(fake.calls(),
            (std::vector<std::string>{
                "AddAndActivateConnection connection.type=802-11-wireless connection.id=Pit Lane "
                "802-11-wireless.ssid=bytes:Pit Lane 802-11-wireless.mode=infrastructure "
                "802-11-wireless-security.key-mgmt=wpa-psk 802-11-wireless-security.psk=hunter22 "
                "on /org/freedesktop/NetworkManager/Devices/1 /",
                "AddAndActivateConnection connection.type=802-11-wireless connection.id=Open Pit "
                "802-11-wireless.ssid=bytes:Open Pit 802-11-wireless.mode=infrastructure "
                "on /org/freedesktop/NetworkManager/Devices/1 /",
                "Delete /org/freedesktop/NetworkManager/Settings/9",
            }));
  // Only the failed join writes a line. The successful calls and the already-associated join log
  // nothing.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("PYXDEVICE wifi join \"Open Pit\" failed: ")) << log[0];
}

// No FakeServices is started, so neither name has an owner on the private bus. Both calls are
// expected to fail with serviceAbsent and a fixed text, not with a timeout.
TEST_F(LinuxPlatformDbusTest, ServicesThatAreNotRunningAreAbsentAtOnce) {
  const auto services = makeSystemBusServices(5s);
  const auto modems = services->modems();
  ASSERT_FALSE(modems);
  EXPECT_EQ(modems.error().kind, DbusError::Kind::serviceAbsent);
  EXPECT_EQ(modems.error().text, "ModemManager is not running");
  const auto devices = services->wifiDevices();
  ASSERT_FALSE(devices);
  EXPECT_EQ(devices.error().kind, DbusError::Kind::serviceAbsent);
  EXPECT_EQ(devices.error().text, "NetworkManager is not running");
}

}  // namespace
}  // namespace pyx
