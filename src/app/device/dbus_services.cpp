// ModemManager and NetworkManager over the system bus with sd-bus.
#include "app/device/dbus_services.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace pyx {
namespace {

// Bus names, object paths and interfaces used by the calls below. NetworkManager's own methods,
// such as GetDevices, use kNetworkManager both as service and as interface name.
constexpr const char* kModemManager = "org.freedesktop.ModemManager1";
constexpr const char* kModemManagerPath = "/org/freedesktop/ModemManager1";
constexpr const char* kModemInterface = "org.freedesktop.ModemManager1.Modem";
constexpr const char* kModem3gppInterface = "org.freedesktop.ModemManager1.Modem.Modem3gpp";
constexpr const char* kSimInterface = "org.freedesktop.ModemManager1.Sim";
constexpr const char* kNetworkManager = "org.freedesktop.NetworkManager";
constexpr const char* kNetworkManagerPath = "/org/freedesktop/NetworkManager";
constexpr const char* kDeviceInterface = "org.freedesktop.NetworkManager.Device";
constexpr const char* kWirelessInterface = "org.freedesktop.NetworkManager.Device.Wireless";
constexpr const char* kAccessPointInterface = "org.freedesktop.NetworkManager.AccessPoint";
constexpr const char* kActiveInterface = "org.freedesktop.NetworkManager.Connection.Active";
constexpr const char* kSettingsConnectionInterface = "org.freedesktop.NetworkManager.Settings.Connection";

constexpr std::uint32_t kDeviceTypeWifi = 2;        // NM_DEVICE_TYPE_WIFI
constexpr std::uint32_t kDeviceStateActivated = 100;  // NM_DEVICE_STATE_ACTIVATED
// A service lists a handful of modems or devices; more is not a real device.
constexpr std::size_t kMaxObjects = 32;

// Flushes pending outgoing messages, closes the connection and drops the reference, so each BusPtr
// ends its per-call connection when it leaves scope.
struct BusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageDeleter {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using BusPtr = std::unique_ptr<sd_bus, BusDeleter>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageDeleter>;

// An sd_bus_error freed on every path.
struct CallError {
  // Starts empty so sd_bus_error_free is valid even when no call filled it. Copying is deleted so
  // the error is freed exactly once.
  sd_bus_error error = SD_BUS_ERROR_NULL;
  CallError() = default;
  CallError(const CallError&) = delete;
  CallError& operator=(const CallError&) = delete;
  ~CallError() { sd_bus_error_free(&error); }
};

// Builds "what: reason". The bus error's message wins when there is one; otherwise r, which sd-bus
// returns as a negative errno, is made positive for strerror. For example, r = -EACCES with no
// message gives what followed by strerror(EACCES).
DbusError failed(std::string what, int r, const sd_bus_error* error = nullptr) {
  std::string text = std::move(what) + ": ";
  text += error != nullptr && error->message != nullptr ? error->message : std::strerror(r < 0 ? -r : r);
  return DbusError{DbusError::Kind::failed, std::move(text)};
}

// Wraps failed() in std::unexpected so each method can return it directly as its DbusResult<T>.
template <class T>
DbusResult<T> failure(std::string what, int r, const sd_bus_error* error = nullptr) {
  return std::unexpected(failed(std::move(what), r, error));
}

// Each public method opens its own connection through connect() and drops it on return. The only
// state shared between calls is timeout_.
class SystemBusServices : public DbusServices {
 public:
  explicit SystemBusServices(std::chrono::milliseconds callTimeout) : timeout_(callTimeout) {}

  // An error comes only from the connection or the object listing. After that, each modem costs
  // separate property calls, and any property read that fails leaves that field at its default
  // instead of failing the list.
  DbusResult<std::vector<ModemStatus>> modems() override {
    auto bus = connect(kModemManager, "ModemManager");
    if (!bus) return std::unexpected(bus.error());
    auto paths = managedObjects(bus->get());
    if (!paths) return std::unexpected(paths.error());
    std::vector<ModemStatus> modems;
    for (const std::string& path : *paths) {
      // A property a modem lacks (no SIM, not 3GPP) only leaves its field empty.
      ModemStatus modem;
      modem.accessTechnologies = u32(bus->get(), kModemManager, path, kModemInterface, "AccessTechnologies").value_or(0);
      const auto sim = objectPath(bus->get(), kModemManager, path, kModemInterface, "Sim");
      // The root path "/" stands for no SIM here, so the SIM lookup is skipped and simOperatorName
      // stays empty.
      if (sim && *sim != "/") {
        modem.simOperatorName = text(bus->get(), kModemManager, *sim, kSimInterface, "OperatorName").value_or("");
      }
      modem.networkOperatorName =
          text(bus->get(), kModemManager, path, kModem3gppInterface, "OperatorName").value_or("");
      modems.push_back(std::move(modem));
    }
    return modems;
  }

  DbusResult<std::vector<WifiDeviceStatus>> wifiDevices() override {
    auto bus = connect(kNetworkManager, "NetworkManager");
    if (!bus) return std::unexpected(bus.error());
    CallError error;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_call_method(bus->get(), kNetworkManager, kNetworkManagerPath, kNetworkManager, "GetDevices",
                               &error.error, &raw, "");
    // The reply is wrapped before r is checked, so it is released on every path.
    MessagePtr reply(raw);
    if (r < 0) return failure<std::vector<WifiDeviceStatus>>("NetworkManager GetDevices", r, &error.error);
    auto paths = readObjectPaths(reply.get());
    if (!paths) return std::unexpected(paths.error());

    std::vector<WifiDeviceStatus> devices;
    for (const std::string& path : *paths) {
      // u32 gives nullopt when the type can't be read, and nullopt != kDeviceTypeWifi is true, so
      // such a device is skipped like any non-Wi-Fi one.
      if (u32(bus->get(), kNetworkManager, path, kDeviceInterface, "DeviceType") != kDeviceTypeWifi) continue;
      WifiDeviceStatus device{.path = path, .activated = false, .activeSsid = std::nullopt};
      // An unreadable State is nullopt, which never equals kDeviceStateActivated, so the device
      // counts as not activated.
      device.activated = u32(bus->get(), kNetworkManager, path, kDeviceInterface, "State") == kDeviceStateActivated;
      const auto accessPoint = objectPath(bus->get(), kNetworkManager, path, kWirelessInterface, "ActiveAccessPoint");
      if (accessPoint && *accessPoint != "/") {
        // The SSID comes back as raw bytes in a std::string, not necessarily text. If the read
        // fails, activeSsid stays empty.
        device.activeSsid = bytes(bus->get(), kNetworkManager, *accessPoint, kAccessPointInterface, "Ssid");
      }
      devices.push_back(std::move(device));
    }
    return devices;
  }

  // The call is built by hand because its first argument is the nested settings dict a{sa{sv}}.
  // The device path follows, then "/" as the specific object, so no particular access point is
  // named. The arguments must go in this order.
  DbusResult<StartedConnection> addAndActivate(const std::string& devicePath, const WifiNetwork& network) override {
    auto bus = connect(kNetworkManager, "NetworkManager");
    if (!bus) return std::unexpected(bus.error());
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus->get(), &raw, kNetworkManager, kNetworkManagerPath, kNetworkManager,
                                           "AddAndActivateConnection");
    MessagePtr call(raw);
    if (r < 0) return failure<StartedConnection>("NetworkManager request", r);
    r = appendSettings(call.get(), network);
    if (r >= 0) r = sd_bus_message_append(call.get(), "oo", devicePath.c_str(), "/");
    // Never the settings themselves in the error: they hold the passphrase.
    if (r < 0) return failure<StartedConnection>("NetworkManager request", r);

    CallError error;
    raw = nullptr;
    // A timeout of 0 means the bus default, which connect() set to callTimeout.
    r = sd_bus_call(bus->get(), call.get(), 0, &error.error, &raw);
    MessagePtr reply(raw);
    if (r < 0) return failure<StartedConnection>("NetworkManager AddAndActivateConnection", r, &error.error);
    const char* settings = nullptr;
    const char* active = nullptr;
    // Both strings point into the reply. They are copied into StartedConnection before the reply
    // is released at return.
    r = sd_bus_message_read(reply.get(), "oo", &settings, &active);
    if (r < 0) return failure<StartedConnection>("NetworkManager AddAndActivateConnection reply", r);
    return StartedConnection{.settingsPath = settings, .activePath = active};
  }

  // A missing object, method, interface or property means the active connection is gone, which
  // counts as deactivated. Any other error is a failure.
  DbusResult<ActivationState> activationState(const std::string& activePath) override {
    auto bus = connect(kNetworkManager, "NetworkManager");
    if (!bus) return std::unexpected(bus.error());
    CallError error;
    std::uint32_t state = 0;
    const int r = sd_bus_get_property_trivial(bus->get(), kNetworkManager, activePath.c_str(), kActiveInterface,
                                              "State", &error.error, 'u', &state);
    if (r < 0) {
      // NetworkManager drops an active connection's object once it failed.
      if (sd_bus_error_has_names(&error.error, SD_BUS_ERROR_UNKNOWN_OBJECT, SD_BUS_ERROR_UNKNOWN_METHOD,
                                 SD_BUS_ERROR_UNKNOWN_INTERFACE, SD_BUS_ERROR_UNKNOWN_PROPERTY)) {
        return ActivationState::deactivated;
      }
      return failure<ActivationState>("NetworkManager connection state", r, &error.error);
    }
    // Any state not listed, including values this code doesn't know, counts as still activating.
    // For example, 0 or 1 gives activating, 2 gives activated, 3 or 4 gives deactivated.
    switch (state) {
      case 2:  // NM_ACTIVE_CONNECTION_STATE_ACTIVATED
        return ActivationState::activated;
      case 3:  // DEACTIVATING
      case 4:  // DEACTIVATED
        return ActivationState::deactivated;
      default:  // UNKNOWN, ACTIVATING
        return ActivationState::activating;
    }
  }

  // Delete on the settings object removes the saved profile. The empty reply isn't needed, so no
  // reply pointer is passed.
  DbusResult<void> removeConnection(const std::string& settingsPath) override {
    auto bus = connect(kNetworkManager, "NetworkManager");
    if (!bus) return std::unexpected(bus.error());
    CallError error;
    const int r = sd_bus_call_method(bus->get(), kNetworkManager, settingsPath.c_str(),
                                     kSettingsConnectionInterface, "Delete", &error.error, nullptr, "");
    if (r < 0) return failure<void>("NetworkManager Delete", r, &error.error);
    return {};
  }

 private:
  // A system bus connection on which `service` is running.
  DbusResult<BusPtr> connect(const char* service, const char* label) const {
    // Failing to open the system bus is serviceAbsent, not failed, since a device may simply lack
    // it.
    sd_bus* raw = nullptr;
    int r = sd_bus_open_system(&raw);
    BusPtr bus(raw);
    if (r < 0) {
      return std::unexpected(DbusError{DbusError::Kind::serviceAbsent,
                                       std::string("no system bus: ") + std::strerror(-r)});
    }
    // sd-bus takes microseconds, so milliseconds are multiplied by 1000. The default 5000 ms
    // becomes 5,000,000 µs for every later call on this connection.
    r = sd_bus_set_method_call_timeout(bus.get(), static_cast<std::uint64_t>(timeout_.count()) * 1000);
    if (r < 0) return failure<BusPtr>("system bus", r);
    // Asking whether the service runs keeps the bus from starting it on
    // demand, which could take the whole call time-out.
    CallError error;
    sd_bus_message* reply = nullptr;
    r = sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", &error.error, &reply, "s", service);
    // Owned before r is checked, so the reply is freed on every return below.
    const MessagePtr owned(reply);
    if (r < 0) return failure<BusPtr>("system bus NameHasOwner", r, &error.error);
    int running = 0;
    r = sd_bus_message_read(reply, "b", &running);
    if (r < 0) return failure<BusPtr>("system bus NameHasOwner reply", r);
    // A service with no owner gives serviceAbsent naming it, for example "ModemManager is not
    // running".
    if (!running) {
      return std::unexpected(DbusError{DbusError::Kind::serviceAbsent, std::string(label) + " is not running"});
    }
    return bus;
  }

  // The paths of the objects ModemManager lists that are modems (not SIMs
  // or bearers).
  static DbusResult<std::vector<std::string>> managedObjects(sd_bus* bus) {
    // Walks the reply of type a{oa{sa{sv}}}. For each object it reads the path, then scans the
    // interface names. An object counts as a modem when any of them equals kModemInterface, and
    // the property dicts are skipped unread.
    CallError error;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_call_method(bus, kModemManager, kModemManagerPath, "org.freedesktop.DBus.ObjectManager",
                               "GetManagedObjects", &error.error, &raw, "");
    MessagePtr reply(raw);
    if (r < 0) return failure<std::vector<std::string>>("ModemManager GetManagedObjects", r, &error.error);
    std::vector<std::string> paths;
    r = sd_bus_message_enter_container(reply.get(), 'a', "{oa{sa{sv}}}");
    // Entering an entry returns 0 at the end of the array, which ends the loop with r = 0, counted
    // as success. A negative r ends it as an error.
    while (r >= 0) {
      r = sd_bus_message_enter_container(reply.get(), 'e', "oa{sa{sv}}");
      if (r <= 0) break;
      const char* path = nullptr;
      r = sd_bus_message_read(reply.get(), "o", &path);
      // The path is copied at once, because the pointer is only valid while the reply lives.
      const std::string object = r >= 0 ? path : "";
      bool modem = false;
      if (r >= 0) r = sd_bus_message_enter_container(reply.get(), 'a', "{sa{sv}}");
      while (r >= 0) {
        r = sd_bus_message_enter_container(reply.get(), 'e', "sa{sv}");
        if (r <= 0) break;
        const char* interface = nullptr;
        r = sd_bus_message_read(reply.get(), "s", &interface);
        if (r >= 0 && std::strcmp(interface, kModemInterface) == 0) modem = true;
        // The property dict is skipped before leaving the entry. Leaving without consuming it
        // would throw off the container nesting.
        if (r >= 0) r = sd_bus_message_skip(reply.get(), "a{sv}");
        if (r >= 0) r = sd_bus_message_exit_container(reply.get());
      }
      // Two exits in order: first the interface array, then the object's dict entry.
      if (r >= 0) r = sd_bus_message_exit_container(reply.get());
      if (r >= 0) r = sd_bus_message_exit_container(reply.get());
      // The reply is walked to the end even after 32 modems, but further paths are dropped.
      if (r >= 0 && modem && paths.size() < kMaxObjects) paths.push_back(object);
    }
    // Any negative step, including a reply of the wrong shape, becomes this error. Partial paths
    // are discarded.
    if (r < 0) return failure<std::vector<std::string>>("ModemManager GetManagedObjects reply", r);
    return paths;
  }

  // Reads an "ao" array. A read result of 0 marks its end and leaves r = 0 for success. Paths
  // beyond kMaxObjects are read but not kept.
  static DbusResult<std::vector<std::string>> readObjectPaths(sd_bus_message* reply) {
    std::vector<std::string> paths;
    int r = sd_bus_message_enter_container(reply, 'a', "o");
    while (r >= 0) {
      const char* path = nullptr;
      r = sd_bus_message_read(reply, "o", &path);
      if (r <= 0) break;
      if (paths.size() < kMaxObjects) paths.emplace_back(path);
    }
    if (r < 0) return failure<std::vector<std::string>>("object path list", r);
    return paths;
  }

  // Every failure, including a property the object doesn't have, becomes nullopt. The bus error is
  // freed by CallError and never reported.
  static std::optional<std::uint32_t> u32(sd_bus* bus, const char* service, const std::string& path,
                                          const char* interface, const char* property) {
    CallError error;
    std::uint32_t value = 0;
    if (sd_bus_get_property_trivial(bus, service, path.c_str(), interface, property, &error.error, 'u', &value) < 0) {
      return std::nullopt;
    }
    return value;
  }

  // sd_bus_get_property_string hands back a malloc'd string. It is copied, then freed with
  // std::free.
  static std::optional<std::string> text(sd_bus* bus, const char* service, const std::string& path,
                                         const char* interface, const char* property) {
    CallError error;
    char* value = nullptr;
    if (sd_bus_get_property_string(bus, service, path.c_str(), interface, property, &error.error, &value) < 0) {
      return std::nullopt;
    }
    std::string result = value != nullptr ? value : "";
    std::free(value);
    return result;
  }

  // The property arrives as a variant of type "o". The value points into the reply, so it is
  // copied before the reply is released.
  static std::optional<std::string> objectPath(sd_bus* bus, const char* service, const std::string& path,
                                               const char* interface, const char* property) {
    CallError error;
    sd_bus_message* raw = nullptr;
    const int r = sd_bus_get_property(bus, service, path.c_str(), interface, property, &error.error, &raw, "o");
    const MessagePtr reply(raw);
    const char* value = nullptr;
    if (r < 0 || sd_bus_message_read(reply.get(), "o", &value) < 0 || value == nullptr) return std::nullopt;
    return std::string(value);
  }

  // read_array gives a pointer into the reply plus a length. Copying with that explicit size keeps
  // embedded zero bytes.
  static std::optional<std::string> bytes(sd_bus* bus, const char* service, const std::string& path,
                                          const char* interface, const char* property) {
    CallError error;
    sd_bus_message* raw = nullptr;
    const int r = sd_bus_get_property(bus, service, path.c_str(), interface, property, &error.error, &raw, "ay");
    const MessagePtr reply(raw);
    const void* data = nullptr;
    std::size_t size = 0;
    if (r < 0 || sd_bus_message_read_array(reply.get(), 'y', &data, &size) < 0) return std::nullopt;
    return std::string(static_cast<const char*>(data), size);
  }

  // One setting as a {sv} entry; the value's own signature is `type`.
  template <class... Args>
  static int appendSetting(sd_bus_message* m, const char* key, const char* type, Args... value) {
    int r = sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append(m, "s", key);
    if (r >= 0) r = sd_bus_message_open_container(m, 'v', type);
    if (r >= 0) r = sd_bus_message_append(m, type, value...);
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
  }

  // The connection profile, a{sa{sv}}: an infrastructure network, open or
  // WPA personal, saved so the device keeps it.
  static int appendSettings(sd_bus_message* m, const WifiNetwork& network) {
    // One {sa{sv}} group: its name, then an a{sv} array whose entries fill() appends. The first
    // negative result stops it.
    const auto group = [m](const char* name, auto fill) {
      int r = sd_bus_message_open_container(m, 'e', "sa{sv}");
      if (r >= 0) r = sd_bus_message_append(m, "s", name);
      if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
      if (r >= 0) r = fill();
      if (r >= 0) r = sd_bus_message_close_container(m);
      if (r >= 0) r = sd_bus_message_close_container(m);
      return r;
    };
    // The outer a{sa{sv}} array holds every group and is closed last.
    int r = sd_bus_message_open_container(m, 'a', "{sa{sv}}");
    if (r >= 0) {
      r = group("connection", [&] {
        int q = appendSetting(m, "type", "s", "802-11-wireless");
        if (q >= 0) q = appendSetting(m, "id", "s", network.ssid.c_str());
        return q;
      });
    }
    if (r >= 0) {
      // The SSID goes in as a byte array "ay" rather than a string, so it is built inline instead
      // of through appendSetting.
      r = group("802-11-wireless", [&] {
        int q = sd_bus_message_open_container(m, 'e', "sv");
        if (q >= 0) q = sd_bus_message_append(m, "s", "ssid");
        if (q >= 0) q = sd_bus_message_open_container(m, 'v', "ay");
        if (q >= 0) q = sd_bus_message_append_array(m, 'y', network.ssid.data(), network.ssid.size());
        if (q >= 0) q = sd_bus_message_close_container(m);
        if (q >= 0) q = sd_bus_message_close_container(m);
        if (q >= 0) q = appendSetting(m, "mode", "s", "infrastructure");
        return q;
      });
    }
    // With no passphrase there is no security group, so NetworkManager is given an open network.
    if (r >= 0 && network.passphrase) {
      r = group("802-11-wireless-security", [&] {
        int q = appendSetting(m, "key-mgmt", "s", "wpa-psk");
        if (q >= 0) q = appendSetting(m, "psk", "s", network.passphrase->c_str());
        return q;
      });
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
  }

  std::chrono::milliseconds timeout_;
};

}  // namespace

// Each call returns an independent object. Nothing is shared but the timeout value each one holds.
std::shared_ptr<DbusServices> makeSystemBusServices(std::chrono::milliseconds callTimeout) {
  return std::make_shared<SystemBusServices>(callTimeout);
}

}  // namespace pyx
