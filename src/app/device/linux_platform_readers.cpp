// Reading the device's state from sysfs, procfs and os-release.
#include "app/device/linux_platform_readers.h"

#include <pwd.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <vector>

#include "app/small_file.h"
#include "core/publish/mqtt_message.h"

namespace pyx {
namespace {

namespace fs = std::filesystem;

// Kernel attributes are a line or two; os-release a few hundred bytes.
constexpr std::size_t kFileLimit = 16 * 1024;
// Bounds on what one reading walks, whatever the tree holds.
constexpr std::size_t kMaxEntries = 64;
// Caps the trip_point_N_ indexes zoneLevel tries in one zone.
constexpr int kMaxTripPoints = 32;

// Only these five characters count as blanks; stripping '\0' lets a device-tree string compare
// equal to the same plain text.
std::string_view trimmed(std::string_view text) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\0'; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// A file's text without surrounding blanks (and the device tree's trailing
// NUL), made valid UTF-8; absent when it cannot be read or is empty.
std::optional<std::string> readText(const fs::path& path) {
  const auto file = readSmallFile(path, kFileLimit);
  if (!file) return std::nullopt;
  const std::string_view text = trimmed(file->content);
  // A file holding only blanks is treated like a missing one, so callers fall through to their
  // next source.
  if (text.empty()) return std::nullopt;
  return toValidUtf8(text);
}

std::optional<std::int64_t> readInteger(const fs::path& path) {
  const auto text = readText(path);
  if (!text) return std::nullopt;
  std::int64_t value = 0;
  // The whole text must be decimal digits with an optional leading minus: "5000000" gives 5000000,
  // but "50%" or "+5" give absent.
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc{} || end != text->data() + text->size()) return std::nullopt;
  return value;
}

// Subfolders of `folder` whose names start with `prefix`, by name, at most
// kMaxEntries of them.
std::vector<fs::path> entries(const fs::path& folder, std::string_view prefix = {}) {
  std::vector<fs::path> found;
  std::error_code ec;
  // Any error ends the walk with what was found so far, so a missing folder gives an empty list.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with(prefix)) continue;
    found.push_back(it->path());
    // Sorted below; keep a bounded number rather than an arbitrary one.
    if (found.size() > 4 * kMaxEntries) break;
  }
  // Plain path order, so "thermal_zone10" sorts before "thermal_zone2"; the kept 64 are the first
  // in that order among at most 257 collected.
  std::sort(found.begin(), found.end());
  if (found.size() > kMaxEntries) found.resize(kMaxEntries);
  return found;
}

std::optional<float> ratio(const fs::path& supply, const char* now, const char* full) {
  const auto n = readInteger(supply / now);
  const auto f = readInteger(supply / full);
  if (!n || !f || *f <= 0 || *n < 0) return std::nullopt;
  // Divided in double, then capped at 1 because the now value may exceed full: 30000000 over
  // 40000000 gives 0.75f. A full value that is zero or negative, or a negative now, gives absent
  // so the caller tries the next pair.
  return std::min(1.0f, static_cast<float>(static_cast<double>(*n) / static_cast<double>(*f)));
}

BatteryState batteryState(const std::optional<std::string>& status) {
  if (!status) return BatteryState::unknown;
  if (*status == "Charging") return BatteryState::charging;
  // The match is exact and case-sensitive, and "Not charging" counts as full; any other text, such
  // as "Unknown", gives unknown.
  if (*status == "Full" || *status == "Not charging") return BatteryState::full;
  if (*status == "Discharging") return BatteryState::unplugged;
  return BatteryState::unknown;
}

// One os-release value: unquoted, or in single or double quotes, with the
// shell's backslash escapes inside double quotes.
std::string osReleaseValue(std::string_view raw) {
  // Single quotes are taken literally. Inside double quotes a backslash before ", \, $ or ` is
  // dropped and the next character kept, so "My \"OS\"" gives My "OS"; other backslashes stay, and
  // a value with unmatched quotes is returned as is.
  if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') return std::string(raw.substr(1, raw.size() - 2));
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
    raw = raw.substr(1, raw.size() - 2);
    std::string value;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 1 < raw.size() && std::string_view("\"\\$`").find(raw[i + 1]) != std::string_view::npos) {
        ++i;
      }
      value += raw[i];
    }
    return value;
  }
  return std::string(raw);
}

// Ordered by severity so std::max picks the worse level.
enum class Level { nominal = 0, fair, serious, critical };

std::optional<Level> tripLevel(std::string_view type) {
  if (type == "active") return Level::fair;
  if (type == "passive") return Level::serious;
  if (type == "hot" || type == "critical") return Level::critical;
  return std::nullopt;
}

// A zone's level, or absent when its temperature cannot be read.
std::optional<Level> zoneLevel(const fs::path& zone) {
  // A disabled zone is skipped as if its temperature could not be read.
  if (readText(zone / "mode") == "disabled") return std::nullopt;
  const auto temperature = readInteger(zone / "temp");
  if (!temperature) return std::nullopt;
  Level level = Level::nominal;
  for (int i = 0; i < kMaxTripPoints; ++i) {
    const std::string prefix = "trip_point_" + std::to_string(i) + "_";
    const auto type = readText(zone / (prefix + "type"));
    // Trip points are tried from index 0 upward, and the first missing type ends the scan, so a
    // gap in the numbering hides the points after it.
    if (!type) break;
    const auto limit = readInteger(zone / (prefix + "temp"));
    const auto tripped = tripLevel(*type);
    // Drivers mark unused trip points with zero or negative temperatures.
    if (!limit || *limit <= 0 || !tripped || *temperature < *limit) continue;
    level = std::max(level, *tripped);
  }
  return level;
}

}  // namespace

BatteryReading readBattery(const fs::path& root) {
  for (const fs::path& supply : entries(root / "sys/class/power_supply")) {
    // The first supply in name order that is a battery, present and not a device-scope one is
    // used; a missing "present" file counts as present, since only "0" skips it.
    if (readText(supply / "type") != "Battery") continue;
    if (readText(supply / "present") == "0") continue;
    if (readText(supply / "scope") == "Device") continue;  // a mouse's or a headset's battery
    BatteryReading reading;
    // Level sources are tried in turn (capacity percent, then the energy ratio, then the charge
    // ratio); when none reads, level stays negative but the status is still read.
    if (const auto capacity = readInteger(supply / "capacity")) {
      // Held to 0..100 and scaled: a capacity of 57 gives 0.57f.
      reading.level = static_cast<float>(std::clamp<std::int64_t>(*capacity, 0, 100)) / 100.0f;
    } else if (const auto energy = ratio(supply, "energy_now", "energy_full")) {
      reading.level = *energy;
    } else if (const auto charge = ratio(supply, "charge_now", "charge_full")) {
      reading.level = *charge;
    }
    reading.state = batteryState(readText(supply / "status"));
    return reading;
  }
  return BatteryReading{};
}

std::string readModelName(const fs::path& root) {
  // The device-tree model comes first, then the DMI product name; "unknown" when no file gives
  // text.
  for (const char* file : {"proc/device-tree/model", "sys/firmware/devicetree/base/model", "sys/class/dmi/id/product_name"}) {
    if (auto model = readText(root / file)) return *model;
  }
  return "unknown";
}

std::string readOsVersion(const fs::path& root) {
  for (const char* file : {"etc/os-release", "usr/lib/os-release"}) {
    const auto content = readText(root / file);
    if (!content) continue;
    std::string prettyName, name, versionId;
    // A later duplicate key overrides an earlier one. A file giving neither PRETTY_NAME nor NAME
    // falls through to the next file; NAME="Foo" with VERSION_ID="12" gives "Foo 12".
    std::string_view rest = *content;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      const std::string_view line = trimmed(rest.substr(0, end));
      // A last line without a newline empties rest and ends the loop.
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      const std::size_t equals = line.find('=');
      if (equals == std::string_view::npos) continue;
      const std::string_view key = line.substr(0, equals);
      const std::string value = osReleaseValue(line.substr(equals + 1));
      if (key == "PRETTY_NAME") prettyName = value;
      if (key == "NAME") name = value;
      if (key == "VERSION_ID") versionId = value;
    }
    if (!prettyName.empty()) return prettyName;
    if (!name.empty()) return versionId.empty() ? name : name + " " + versionId;
  }
  return "Linux";
}

ThermalState readThermalState(const fs::path& root) {
  std::optional<Level> worst;
  for (const fs::path& zone : entries(root / "sys/class/thermal", "thermal_zone")) {
    // Zones whose temperature cannot be read are ignored; unknown results only when no zone reads,
    // while zones that read but trip nothing give nominal.
    if (const auto level = zoneLevel(zone)) worst = std::max(worst.value_or(Level::nominal), *level);
  }
  if (!worst) return ThermalState::unknown;
  switch (*worst) {
    case Level::nominal:
      return ThermalState::nominal;
    case Level::fair:
      return ThermalState::fair;
    case Level::serious:
      return ThermalState::serious;
    case Level::critical:
      return ThermalState::critical;
  }
  // Reached only for a value outside the enum.
  return ThermalState::unknown;
}

std::optional<std::uint64_t> freeBytesForUser(const fs::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
  // f_bavail counts the blocks an unprivileged user may still use, in units of f_frsize; f_bsize
  // serves when f_frsize is zero.
  const std::uint64_t blocks = info.f_bavail;
  const std::uint64_t size = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
  // A product that would overflow saturates to the largest uint64 value instead of wrapping.
  if (size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / size) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return blocks * size;
}

fs::path homeFolder() {
  // HOME is used only when it is absolute; otherwise the password entry of the real user is looked
  // up, and "/" is returned when that fails, including when the 16 KiB buffer is too small.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  std::vector<char> buffer(16 * 1024);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return "/";
}

std::chrono::nanoseconds bootUptime() {
  timespec now{};
  // CLOCK_BOOTTIME counts suspended time; CLOCK_MONOTONIC serves when it fails, and zero when both
  // fail.
  if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0 && ::clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
    return std::chrono::nanoseconds::zero();
  }
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace pyx
