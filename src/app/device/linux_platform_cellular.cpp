// Modem states to the report's cellular lists.
#include "app/device/linux_platform_cellular.h"

#include <array>
#include <utility>

namespace pyx {
namespace {

// ModemManager's MMModemAccessTechnology bits, most advanced first.
struct Technology {
  std::uint32_t bit;
  const char* name;
};
// Searched in order and the first set bit wins, so a mask with both the LTE (1u << 14) and UMTS
// (1u << 5) bits names "LTE"; the HSPA bits map to "HSUPA", and the EVDO and 1xRTT bits map to
// names containing "CDMA", which the report's radio classes file as 3G and 2G.
constexpr std::array kTechnologies{
    Technology{1u << 15, "NR"},            // 5GNR
    Technology{1u << 14, "LTE"},           // LTE
    Technology{1u << 16, "LTE"},           // LTE_CAT_M
    Technology{1u << 17, "LTE"},           // LTE_NB_IOT
    Technology{1u << 9, "HSUPA"},          // HSPA_PLUS: both directions high speed
    Technology{1u << 8, "HSUPA"},          // HSPA
    Technology{1u << 7, "HSUPA"},          // HSUPA
    Technology{1u << 6, "HSDPA"},          // HSDPA
    Technology{1u << 5, "WCDMA"},          // UMTS
    Technology{1u << 13, "CDMAEVDORevB"},  // EVDOB
    Technology{1u << 12, "CDMAEVDORevA"},  // EVDOA
    Technology{1u << 11, "CDMAEVDORev0"},  // EVDO0
    Technology{1u << 10, "CDMA1x"},        // 1XRTT
    Technology{1u << 4, "Edge"},           // EDGE
    Technology{1u << 3, "GPRS"},           // GPRS
    Technology{1u << 2, "GSM"},            // GSM_COMPACT
    Technology{1u << 1, "GSM"},            // GSM
};

}  // namespace

std::string radioTechnologyName(std::uint32_t accessTechnologies) {
  for (const Technology& technology : kTechnologies) {
    if ((accessTechnologies & technology.bit) != 0) return technology.name;
  }
  // A mask with none of the listed bits, zero included, gives an empty name, which
  // cellularInfoFrom leaves out.
  return {};
}

CellularInfo cellularInfoFrom(const std::vector<ModemStatus>& modems) {
  CellularInfo info;
  for (const ModemStatus& modem : modems) {
    // The two lists fill independently, so their indexes need not refer to the same modem: a modem
    // with no known technology still adds its carrier name.
    if (std::string name = radioTechnologyName(modem.accessTechnologies); !name.empty()) {
      info.radioTechnologies.push_back(std::move(name));
    }
    if (!modem.simOperatorName.empty()) {
      info.carrierNames.push_back(modem.simOperatorName);
    } else if (!modem.networkOperatorName.empty()) {
      info.carrierNames.push_back(modem.networkOperatorName);
    }
  }
  return info;
}

CellularInfo CellularReader::read(DbusServices& services) {
  const auto modems = services.modems();
  if (modems) {
    lastFailure_.clear();
    return cellularInfoFrom(*modems);
  }
  // Only errors of kind failed are logged; other kinds return empty lists silently. A success
  // clears lastFailure_, so the same failure seen again after a success is logged again.
  if (modems.error().kind == DbusError::Kind::failed && modems.error().text != lastFailure_) {
    lastFailure_ = modems.error().text;
    log_("PYXDEVICE cellular info unavailable: " + lastFailure_);
  }
  return {};
}

}  // namespace pyx
