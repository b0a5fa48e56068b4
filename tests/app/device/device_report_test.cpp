// The device report's JSON byte for byte, the carrier text and radio
// classes, the battery percentage and the message that carries the report.
#include "app/device/device_report.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace pyx {
namespace {

// The shared starting report leaves path, carrier and reach unset. Each case copies it and changes
// only the members it tests, so any other difference in the JSON comes from those members.
DeviceReport baseReport() {
  return DeviceReport{
      .battery = 57,
      .charging = true,
      .model = "Pi 4 Model B",
      .os = "Debian GNU/Linux 12 (bookworm)",
      .thermal = ThermalState::fair,
      .uptimeSeconds = 3600,
      .freeStorageMB = 1024,
  };
}

// Each expected string is the whole output, compared exactly. Keys come in byte order at the top
// level and also inside "reach".
TEST(DeviceReportTest, JsonHasSortedKeysAndLeavesAbsentMembersOut) {
  struct Case {
    const char* name;
    DeviceReport report;
    std::string json;
  };
  // With path unset, the JSON has neither "network" nor "online". "reach" is still written, as an
  // empty object, so an absent path drops keys but an empty reach does not.
  DeviceReport noPath = baseReport();

  DeviceReport everything = baseReport();
  everything.path = NetworkPath{.usable = true, .ethernet = false, .wifi = true, .cellular = true};
  everything.carrier = "Tele Alpha LTE";
  // Reach is given as kafka, ftp, hivemq and expected as ftp, hivemq, kafka, which shows that its
  // keys are sorted as well.
  everything.reach = {{"kafka", true}, {"ftp", false}, {"hivemq", true}};

  DeviceReport offline = baseReport();
  // A default NetworkPath is delivered but not usable. Unlike an unset path, it gives
  // "network":"other" and "online":false, and the thermal value appears as "unknown" rather than
  // being left out.
  offline.path = NetworkPath{};
  offline.thermal = ThermalState::unknown;

  // The "/" in the OS name is expected as "\/" in all three strings. The serializer escapes
  // forward slashes, so a string without that escape fails.
  const std::vector<Case> cases{
      {"no path yet: neither network nor online, reach empty", noPath,
       R"j({"battery":57,"charging":true,"freeStorageMB":1024,"model":"Pi 4 Model B",)j"
       R"j("os":"Debian GNU\/Linux 12 (bookworm)","reach":{},"thermal":"fair","uptimeSeconds":3600})j"},
      {"everything", everything,
       R"j({"battery":57,"carrier":"Tele Alpha LTE","charging":true,"freeStorageMB":1024,"model":"Pi 4 Model B",)j"
       R"j("network":"wifi","online":true,"os":"Debian GNU\/Linux 12 (bookworm)",)j"
       R"j("reach":{"ftp":false,"hivemq":true,"kafka":true},"thermal":"fair","uptimeSeconds":3600})j"},
      {"a delivered path that is not usable", offline,
       R"j({"battery":57,"charging":true,"freeStorageMB":1024,"model":"Pi 4 Model B","network":"other",)j"
       R"j("online":false,"os":"Debian GNU\/Linux 12 (bookworm)","reach":{},"thermal":"unknown",)j"
       R"j("uptimeSeconds":3600})j"},
  };
  // The case name goes into the failure message, so a mismatch shows which report produced it.
  for (const Case& c : cases) EXPECT_EQ(deviceReportJson(c.report), c.json) << c.name;
}

// One invalid byte in any text member spoils the whole report. The expected result is the bare
// "{}", not a partial object and not a replacement character.
TEST(DeviceReportTest, TextThatIsNotUtf8GivesAnEmptyObject) {
  DeviceReport report = baseReport();
  report.model = "bad \xff byte";
  EXPECT_EQ(deviceReportJson(report), "{}");
}

TEST(DeviceReportTest, MessageIsRetainedQos1OnTheDeviceTopic) {
  const MqttMessage message = deviceMessage(baseReport());
  EXPECT_EQ(message.topic, "pyx/ctrl/device");
  EXPECT_TRUE(message.retained);
  EXPECT_EQ(message.qos, 1);
  // The payload is compared with a fresh serialization of the same base report, so the message
  // carries exactly the JSON and nothing wrapped around it.
  EXPECT_EQ(message.payload, deviceReportJson(baseReport()));
}

// With all three flags set, ethernet wins. Wi-Fi comes before cellular. A usable path with no flag
// set falls back to "other".
TEST(DeviceReportTest, NetworkPrefersCableThenWifiThenCellular) {
  EXPECT_EQ(networkText(NetworkPath{.usable = true, .ethernet = true, .wifi = true, .cellular = true}), "ethernet");
  EXPECT_EQ(networkText(NetworkPath{.usable = true, .ethernet = false, .wifi = true, .cellular = true}), "wifi");
  EXPECT_EQ(networkText(NetworkPath{.usable = true, .ethernet = false, .wifi = false, .cellular = true}), "cellular");
  EXPECT_EQ(networkText(NetworkPath{.usable = true}), "other");
}

// Names that match no known class, such as "GSM", "eHRPD" and the empty string, all come out as
// "cell".
TEST(DeviceReportTest, RadioClassTestsNamesInOrder) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"NR", "5G"},          {"NRNSA", "5G"},         {"LTE", "LTE"},   {"WCDMA", "3G"},
      {"HSDPA", "3G"},       {"HSUPA", "3G"},         {"Edge", "2G"},   {"GPRS", "2G"},
      {"CDMA1x", "2G"},      {"CDMAEVDORevB", "2G"},  {"GSM", "cell"},  {"eHRPD", "cell"},
      {"", "cell"},
  };
  for (const auto& [technology, expected] : cases) EXPECT_EQ(radioClass(technology), expected) << technology;
}

TEST(DeviceReportTest, CarrierTextJoinsNameAndClassThatArePresent) {
  struct Case {
    CellularInfo info;
    std::optional<std::string> text;
  };
  // Only the first technology and the first carrier name count: {"LTE","NR"} with {"Tele
  // Alpha","Beta"} gives "Tele Alpha LTE". An empty carrier name is left out, leaving "2G". With
  // neither present the result is nullopt, not an empty string.
  const std::vector<Case> cases{
      {{.radioTechnologies = {"NR"}, .carrierNames = {}}, "5G"},
      {{.radioTechnologies = {}, .carrierNames = {"Tele Alpha"}}, "Tele Alpha"},
      {{.radioTechnologies = {"LTE", "NR"}, .carrierNames = {"Tele Alpha", "Beta"}}, "Tele Alpha LTE"},
      {{.radioTechnologies = {"Edge"}, .carrierNames = {""}}, "2G"},
      {{.radioTechnologies = {}, .carrierNames = {}}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(carrierText(c.info), c.text);
}

TEST(DeviceReportTest, BatteryPercentTruncatesInSinglePrecision) {
  // The level is clamped into 0..100 after scaling. Here 3.0 gives 100, while -1.0 and NaN give 0.
  // 0.999 gives 99, which shows that the value is truncated and not rounded.
  const std::vector<std::pair<float, int>> cases{
      {0.57f, 57},  // 56 in double precision
      {0.999f, 99}, {1.0f, 100}, {0.0f, 0}, {-1.0f, 0},
      {std::numeric_limits<float>::quiet_NaN(), 0}, {3.0f, 100},
  };
  for (const auto& [level, percent] : cases) EXPECT_EQ(batteryPercent(level), percent) << level;
}

}  // namespace
}  // namespace pyx
