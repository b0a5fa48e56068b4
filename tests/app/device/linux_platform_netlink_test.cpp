// The network path on Linux: interface kinds from a fake sysfs, the path
// from link and route tables, and the rtnetlink watcher end to end inside a
// private network namespace (a veth pair and a default route made there,
// seen by nothing else on the machine; skipped where namespaces cannot be
// made).
#include "app/device/netlink_path_watcher.h"

#include <gtest/gtest.h>

#include <linux/if_arp.h>
#include <net/if.h>
#include <sched.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "support/run_loop.h"
#include "support/temp_dir.h"
#include "core/base/log_priority.h"

namespace pyx {
namespace {

namespace fs = std::filesystem;

using TempFolder = test::TempDir;

// Builds a fake sysfs net folder that marks interfaces in four ways: a wireless folder, a phy80211
// link, DEVTYPE=wlan or DEVTYPE=wwan in uevent, and a uevent with no DEVTYPE at all.
TEST(LinuxPlatformNetlinkTest, InterfaceKindsFromTypeAndSysfs) {
  const TempFolder net;
  fs::create_directories(net.path() / "wlan0/wireless");
  fs::create_directories(net.path() / "wlp2s0");
  fs::create_symlink("../../phy0", net.path() / "wlp2s0/phy80211");
  fs::create_directories(net.path() / "mlan0");
  std::ofstream(net.path() / "mlan0/uevent") << "DEVTYPE=wlan\nINTERFACE=mlan0\n";
  fs::create_directories(net.path() / "usb0");
  // DEVTYPE is on the second line here, so the uevent reader must look at every line and not just
  // the first.
  std::ofstream(net.path() / "usb0/uevent") << "INTERFACE=usb0\nDEVTYPE=wwan\n";
  fs::create_directories(net.path() / "eth0");
  std::ofstream(net.path() / "eth0/uevent") << "INTERFACE=eth0\n";

  struct Case {
    std::string name;
    unsigned type;
    InterfaceKind kind;
  };
  // Names without a folder are classified from name and link type alone: wwan0 with type 519, ppp0
  // and rmnet_data0 are cellular, enp3s0 is ethernet, and tun0 and lo are other. "../wlan0" is
  // expected as ethernet, so a name that climbs out of the folder does not reach wlan0's entries.
  const std::vector<Case> cases{
      {"wlan0", ARPHRD_ETHER, InterfaceKind::wifi},     {"wlp2s0", ARPHRD_ETHER, InterfaceKind::wifi},
      {"mlan0", ARPHRD_ETHER, InterfaceKind::wifi},     {"usb0", ARPHRD_ETHER, InterfaceKind::cellular},
      {"wwan0", 519, InterfaceKind::cellular},          {"ppp0", ARPHRD_PPP, InterfaceKind::cellular},
      {"rmnet_data0", ARPHRD_NONE, InterfaceKind::cellular}, {"eth0", ARPHRD_ETHER, InterfaceKind::ethernet},
      {"enp3s0", ARPHRD_ETHER, InterfaceKind::ethernet}, {"tun0", ARPHRD_NONE, InterfaceKind::other},
      {"lo", ARPHRD_LOOPBACK, InterfaceKind::other},    {"../wlan0", ARPHRD_ETHER, InterfaceKind::ethernet},
  };
  for (const Case& c : cases) EXPECT_EQ(classifyInterface(net.path(), c.name, c.type), c.kind) << c.name;
}

TEST(LinuxPlatformNetlinkTest, PathFromTheDefaultRoutesInterfaces) {
  // kUp needs both flags. wwan0 has IFF_UP without IFF_RUNNING, which marks it as having no
  // carrier.
  constexpr unsigned kUp = IFF_UP | IFF_RUNNING;
  const std::vector<LinkEntry> links{
      {.index = 1, .name = "lo", .type = ARPHRD_LOOPBACK, .flags = kUp | IFF_LOOPBACK},
      {.index = 2, .name = "eth0", .type = ARPHRD_ETHER, .flags = kUp},
      {.index = 3, .name = "wlan0", .type = ARPHRD_ETHER, .flags = kUp},
      {.index = 4, .name = "wwan0", .type = 519, .flags = IFF_UP},  // no carrier
      {.index = 5, .name = "tun0", .type = ARPHRD_NONE, .flags = kUp},
      {.index = 6, .name = "wwan1", .type = 519, .flags = kUp},
  };
  const std::map<std::string, InterfaceKind> kinds{{"lo", InterfaceKind::other},     {"eth0", InterfaceKind::ethernet},
                                                   {"wlan0", InterfaceKind::wifi},   {"wwan0", InterfaceKind::cellular},
                                                   {"tun0", InterfaceKind::other},   {"wwan1", InterfaceKind::cellular}};
  // kinds.at throws for a name it does not know. The index 9 case therefore also checks that a
  // route to an interface missing from links is dropped before classify is called.
  const auto classify = [&](const LinkEntry& link) { return kinds.at(link.name); };

  struct Case {
    const char* name;
    std::vector<int> routes;
    NetworkPath path;
  };
  // Routes are the interface indexes of default routes. In these cases, an interface without
  // IFF_RUNNING and loopback make no path, a tunnel makes the path usable with no kind flag set,
  // and two routes set two flags.
  const std::vector<Case> cases{
      {"no default route", {}, {}},
      {"over Wi-Fi", {3}, {.usable = true, .wifi = true}},
      {"cable and Wi-Fi", {3, 2}, {.usable = true, .ethernet = true, .wifi = true}},
      {"a modem without carrier", {4}, {}},
      {"a modem without carrier beside a live one", {4, 6}, {.usable = true, .cellular = true}},
      {"a tunnel", {5}, {.usable = true}},
      {"an interface that is gone, and loopback", {9, 1}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(pathFromTables(links, c.routes, classify), c.path) << c.name;
}

TEST(LinuxPlatformNetlinkTest, WatcherFollowsTheDefaultRouteInAPrivateNamespace) {
  const TempFolder sys;
  fs::create_directories(sys.path() / "v0/wireless");  // this namespace's v0 poses as Wi-Fi
  // GTEST_SKIP only returns from the function it is in, so the reason is carried out of the thread
  // and the skip happens after join.
  std::string skip;
  std::vector<NetworkPath> paths;
  std::vector<std::string> log;

  // A thread of its own: the namespace belongs to the thread that made it,
  // and so do the sockets it opens and the commands it runs.
  std::thread inNamespace([&] {
    // unshare fails without the needed privilege. The errno text is kept as the skip reason, so
    // the test does not fail.
    if (::unshare(CLONE_NEWNET) != 0) {
      skip = std::string("no private network namespace here: ") + std::strerror(errno);
      return;
    }
    // Running ip on lo checks that the command exists. All the network changes below depend on it.
    if (std::system("ip link show lo >/dev/null 2>&1") != 0) {
      skip = "no ip command";
      return;
    }
    asio::io_context io;
    // The watcher gets the fake sysfs, so v0 counts as Wi-Fi. Both callbacks run on this thread
    // inside io.
    NetlinkPathWatcher watcher(io.get_executor(), sys.path(), [&](const NetworkPath& p) { paths.push_back(p); },
                               [&](std::string_view line) { log.emplace_back(splitPriority(line).text); });
    // The first delivery comes with no change at all. A fresh namespace has no default route, so
    // that delivery is the default path.
    ASSERT_TRUE(runUntil(io, [&] { return !paths.empty(); }));
    EXPECT_EQ(paths.back(), NetworkPath{});

    // A veth pair with both ends up, plus an address and a default route through v0, gives a
    // usable path. The fake sysfs makes that path Wi-Fi.
    ASSERT_EQ(std::system("ip link add v0 type veth peer name v1 && ip link set v1 up && ip link set v0 up && "
                          "ip addr add 10.9.0.2/24 dev v0 && ip route add default via 10.9.0.1 dev v0"),
              0);
    const NetworkPath online{.usable = true, .wifi = true};
    ASSERT_TRUE(runUntil(io, [&] { return paths.back() == online; }));

    ASSERT_EQ(std::system("ip link set v1 down"), 0);  // v0 loses its carrier
    ASSERT_TRUE(runUntil(io, [&] { return paths.back() == NetworkPath{}; }));
  });
  // join comes before skip, paths and log are read, since the thread writes all three.
  inNamespace.join();
  if (!skip.empty()) GTEST_SKIP() << skip;
  EXPECT_TRUE(log.empty()) << log.front();
  // Unchanged tables deliver nothing: every delivery differs from the one before.
  for (std::size_t i = 1; i < paths.size(); ++i) EXPECT_NE(paths[i], paths[i - 1]);
}

}  // namespace
}  // namespace pyx
