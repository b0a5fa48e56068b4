// The device platform on Linux: readings from sysfs, procfs and os-release,
// the network path from rtnetlink, the cellular carrier from ModemManager
// and the Wi-Fi join through NetworkManager (both over D-Bus, on a worker
// thread so the loop never waits on them). Created by the application model
// and handed to the device monitor; loop thread, like the interface.
#pragma once

#include <filesystem>
#include <memory>

#include "app/device/dbus_services.h"
#include "app/device/device_platform.h"
#include "app/log_sink.h"

namespace pyx {

struct LinuxPlatformPaths {
  // sysfs, procfs and etc/os-release are read under it.
  std::filesystem::path root = "/";
  // The folder whose volume's free space is reported; empty for the user's
  // home folder.
  std::filesystem::path home;
};

// `services` defaults to the system bus. The platform's worker threads end
// when the last reference to it goes, after any D-Bus call still running.
std::shared_ptr<DevicePlatform> makeLinuxPlatform(LinuxPlatformPaths paths = {}, LogSink log = systemLogSink(),
                                                  std::shared_ptr<DbusServices> services = nullptr);

}  // namespace pyx
