// Watches the device's network path through rtnetlink: which interfaces
// carry a default route, whether one of them is up, and whether each is a
// cable, Wi-Fi or a cellular modem. The Linux platform layer hands it to the
// device monitor as its path watch. The watch runs on the loop (its netlink
// sockets are waited on there) and calls its handler on the loop.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "app/device/device_platform.h"
#include "app/log_sink.h"
#include "core/base/task.h"

namespace pyx {

enum class InterfaceKind { ethernet, wifi, cellular, other };

// The kind of interface `name`, from its hardware type (ARPHRD_*) and its
// sysfs folder under `sysClassNet` (as /sys/class/net): Wi-Fi when it has
// wireless extensions, a phy80211 link or DEVTYPE=wlan; cellular for
// DEVTYPE=wwan, raw-IP and PPP links and the usual modem names (wwan*,
// rmnet*); otherwise Ethernet for an Ethernet-type link; other for the rest
// (tunnels, VPNs, loopback). Missing files only mean less evidence.
InterfaceKind classifyInterface(const std::filesystem::path& sysClassNet, std::string_view name,
                                unsigned arphrdType);

// One network interface as the kernel lists it.
struct LinkEntry {
  int index = 0;
  std::string name;
  unsigned type = 0;   // ARPHRD_*
  unsigned flags = 0;  // IFF_*
};

// The path from the kernel's tables: usable when a default route goes out
// of an interface that is up and running (not loopback); its kinds are
// those of every such interface. `defaultRouteInterfaces` holds the output
// interface of each default route (each next hop of a multipath route).
NetworkPath pathFromTables(const std::vector<LinkEntry>& links, const std::vector<int>& defaultRouteInterfaces,
                           const std::function<InterfaceKind(const LinkEntry&)>& classify);

class NetlinkPathWatcher : public PathWatch {
 public:
  // Starts at once: the current path is delivered after the first reading
  // of the tables, then again whenever it changes. When netlink cannot be
  // opened, that is logged and nothing is ever delivered.
  NetlinkPathWatcher(asio::any_io_executor loop, std::filesystem::path sysClassNet,
                     DevicePlatform::PathHandler onPath, LogSink log);
  // No delivery happens after this.
  ~NetlinkPathWatcher() override;

 private:
  struct State;
  static asio::awaitable<void> watch(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
  Task task_;
};

}  // namespace pyx
