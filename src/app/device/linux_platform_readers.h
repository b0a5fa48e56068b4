// The device's readings on Linux, from the kernel's and the distribution's
// files: battery (power_supply class), model (device tree, else DMI), OS
// (os-release), temperature state (thermal zones and their trip points),
// free storage (statvfs) and uptime (CLOCK_BOOTTIME). Every file is read
// under `root`, so tests point the readers at a fake tree. Plain blocking
// functions over small kernel files; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app/device/device_platform.h"

namespace pyx {

// The first system battery under root/sys/class/power_supply (by name):
// type "Battery", not marked absent, not a peripheral's (scope "Device").
// The level comes from "capacity" (percent), else energy_now/energy_full or
// charge_now/charge_full. "Not charging" (held while plugged in) counts as
// full. No battery: level -1, state unknown.
BatteryReading readBattery(const std::filesystem::path& root);

// The device-tree model (embedded boards and phones), else the DMI product
// name (PCs), else "unknown".
std::string readModelName(const std::filesystem::path& root);

// PRETTY_NAME from etc/os-release (or usr/lib/os-release), else NAME and
// VERSION_ID, else "Linux".
std::string readOsVersion(const std::filesystem::path& root);

// The worst state over the thermal zones under root/sys/class/thermal: a
// zone at or above an "active" trip point (fans on) is fair, above a
// "passive" one (the kernel throttles) serious, above a "hot" or
// "critical" one critical; a zone with a temperature and no crossed trip
// point is nominal. Unknown when no zone can be read.
ThermalState readThermalState(const std::filesystem::path& root);

// Bytes an unprivileged user may still write on the file system holding
// `path` (statvfs f_bavail); absent when it cannot be asked.
std::optional<std::uint64_t> freeBytesForUser(const std::filesystem::path& path);

// The user's home folder: $HOME when absolute, else the passwd entry, else
// "/".
std::filesystem::path homeFolder();

// Time since boot including suspend (CLOCK_BOOTTIME).
std::chrono::nanoseconds bootUptime();

}  // namespace pyx
