// The cellular part of the device report on Linux: ModemManager's modems
// turned into radio technology names and carrier names. Used by the Linux
// platform on its worker thread; a reader is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/device/dbus_services.h"
#include "app/device/device_platform.h"
#include "app/log_sink.h"

namespace pyx {

// The name of the most advanced technology among ModemManager's
// access-technology bits, in the words the report's radio classes know:
// "NR", "LTE", "HSUPA", "HSDPA", "WCDMA", "Edge", "GPRS", "GSM",
// "CDMAEVDORevB" and so on; empty when no cellular technology is set.
std::string radioTechnologyName(std::uint32_t accessTechnologies);

// One technology per modem that has one, and one carrier name per modem
// that has one: the SIM's operator (the subscriber's carrier), else the
// network it is registered on.
CellularInfo cellularInfoFrom(const std::vector<ModemStatus>& modems);

// Asks ModemManager each time. A device without a modem service gets empty
// lists silently; any other failure also gives empty lists and is logged
// once until the next success or a different failure.
class CellularReader {
 public:
  explicit CellularReader(LogSink log) : log_(std::move(log)) {}

  CellularInfo read(DbusServices& services);

 private:
  LogSink log_;
  std::string lastFailure_;
};

}  // namespace pyx
