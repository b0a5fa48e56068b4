// The "did you mean" hint: slips find their key, other words find none.
#include "app/config/nearest_key.h"

#include <gtest/gtest.h>

namespace pyx {
namespace {

TEST(NearestKey, FindsTheKeyASlipWasMeantToBe) {
  const std::set<std::string, std::less<>> known = {"MQTT_HOST", "MQTT_PASSWORD", "MQTT_PORT", "SFTP_HOST",
                                                    "SESSION", "FEED_MODE"};
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"MQTT_PASSWROD", "MQTT_PASSWORD"},  // two letters swapped
      {"MQTT_PASWORD", "MQTT_PASSWORD"},   // one left out
      {"mqtt_host", "MQTT_HOST"},          // the override spelling
      {"MQTT_HOTS", "MQTT_HOST"},
      {"SESION", "SESSION"},
      {"FEEDMODE", "FEED_MODE"},
      {"MQTT_PROT", "MQTT_PORT"},
      {"COLOUR", std::nullopt},
      {"X", std::nullopt},
      {"", std::nullopt},
      {"KAFKA_BROKER_ADDRESS", std::nullopt},
  };
  for (const auto& [typed, expected] : cases) EXPECT_EQ(nearestKey(typed, known), expected) << typed;
}

}  // namespace
}  // namespace pyx
