// The secrets file reader: what it takes from a property list, what it
// refuses, and what it tells the log about the file.
#include "app/config/secrets_plist.h"

#include "app/config/bridge_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config_test_support.h"

namespace pyx {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Pair;

std::string plist(std::string_view body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + std::string(body) +
         "\n</plist>\n";
}

TEST(SecretsPlist, ReadsStringEntriesAndSkipsOtherValues) {
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Example//DTD PLIST 1.0//EN\" \"http://example.invalid/plist.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n"
      "  <key>MQTT_HOST</key>\n  <string>127.0.0.1</string>\n"
      "  <key>MQTT_PORT</key>\n  <integer>8883</integer>\n"
      "  <key>NESTED</key>\n  <dict><key>SESSION</key><string>inner</string></dict>\n"
      "  <key>LIST</key>\n  <array><string>a</string><array/></array>\n"
      "  <key>AUTO_START</key>\n  <true/>\n"
      "  <key>SESSION</key>\n  <string>  R&amp;D <![CDATA[<1>]]> </string>\n"
      "  <key>MQTT_PASSWORD</key>\n  <string/>\n"
      "  <key>SFTP_HOST</key>\n  <string>first</string>\n"
      "  <key>SFTP_HOST</key>\n  <string>second</string>\n"
      "</dict>\n</plist>\n";
  const auto parsed = parseSecretsPlist(xml);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  // Text is kept exactly, surrounding spaces included; the last duplicate wins;
  // the string inside the nested dict does not leak to the top level.
  EXPECT_THAT(parsed->entries, ElementsAre(Pair("MQTT_HOST", "127.0.0.1"), Pair("MQTT_PASSWORD", ""),
                                           Pair("SESSION", "  R&D <1> "), Pair("SFTP_HOST", "second")));
  EXPECT_THAT(parsed->skippedKeys, ElementsAre("MQTT_PORT", "NESTED", "LIST", "AUTO_START"));
}

TEST(SecretsPlist, RefusesDocumentsThatAreNotADictOfPairs) {
  struct Case {
    std::string name;
    std::string xml;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"not xml", "MQTT_HOST=127.0.0.1", "line 1"},
      {"unclosed", plist("<dict><key>A</key><string>b</string>"), "line"},
      {"empty file", "", "line"},
      {"array at top", plist("<array><string>a</string></array>"), "not a dict"},
      {"string at top", plist("<string>a</string>"), "not a dict"},
      {"empty plist", plist(""), "not a dict"},
      {"other root", "<dict><key>A</key><string>b</string></dict>", "not <plist>"},
      {"two top values", plist("<dict/><dict/>"), "more than one"},
      {"key without value", plist("<dict><key>A</key></dict>"), "without a value"},
      {"key after key", plist("<dict><key>A</key><key>B</key></dict>"), "without a value"},
      {"value without key", plist("<dict><string>a</string></dict>"), "where a <key> belongs"},
      {"element in string", plist("<dict><key>A</key><string>a<b/></string></dict>"), "inside <string>"},
      {"element in key", plist("<dict><key><i>A</i></key><string>a</string></dict>"), "inside <key>"},
      {"stray text", plist("<dict>A<key>A</key><string>a</string></dict>"), "text outside"},
  };
  for (const Case& c : cases) {
    const auto parsed = parseSecretsPlist(c.xml);
    ASSERT_FALSE(parsed.has_value()) << c.name;
    EXPECT_THAT(parsed.error(), HasSubstr(c.reason)) << c.name;
  }
}

TEST(SecretsPlist, ErrorTextsNeverQuoteTheDocument) {
  const auto parsed = parseSecretsPlist(plist("<dict><key>MQTT_PASSWORD</key><string>s3cret<b/></string></dict>"));
  ASSERT_FALSE(parsed.has_value());
  EXPECT_THAT(parsed.error(), Not(HasSubstr("s3cret")));
}

TEST(SecretsFile, MissingFileIsSilentAndBadFilesAreLoggedAsEmpty) {
  test::TempDir dir;
  test::LogLines log;
  EXPECT_THAT(readSecretsFile(dir.path() / "Secrets.plist", log.sink()), IsEmpty());
  EXPECT_THAT(log.lines, IsEmpty());

  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> make;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"malformed", [](const auto& p) { test::writeFile(p, "<plist><dict>"); }, "ignored: line"},
      {"array at top", [](const auto& p) { test::writeFile(p, plist("<array/>")); }, "not a dict"},
      {"directory", [](const auto& p) { std::filesystem::create_directories(p); }, "not a regular file"},
      {"oversized",
       [](const auto& p) { test::writeFile(p, std::string(kMaxSecretsFileBytes + 1, ' ')); },
       "larger than the limit"},
  };
  for (const Case& c : cases) {
    test::TempDir caseDir;
    const auto path = caseDir.path() / "Secrets.plist";
    c.make(path);
    test::LogLines caseLog;
    EXPECT_THAT(readSecretsFile(path, caseLog.sink()), IsEmpty()) << c.name;
    ASSERT_EQ(caseLog.lines.size(), 1u) << c.name;
    EXPECT_THAT(caseLog.lines[0], HasSubstr(c.logged)) << c.name;
  }
}

TEST(SecretsFile, WarnsAboutAFileOthersCanReadWithoutLoggingValues) {
  const std::string xml = plist(
      "<dict><key>MQTT_PASSWORD</key><string>s3cret</string>"
      "<key>MQTT_PORT</key><integer>1</integer></dict>");
  for (const mode_t mode : {0600, 0640, 0604, 0400}) {
    test::TempDir dir;
    const auto path = dir.path() / "Secrets.plist";
    test::writeFile(path, xml, mode);
    test::LogLines log;
    const SettingsMap entries = readSecretsFile(path, log.sink());
    EXPECT_THAT(entries, ElementsAre(Pair("MQTT_PASSWORD", "s3cret"))) << std::oct << mode;
    const bool exposed = (mode & 044) != 0;
    EXPECT_EQ(log.joined().find("readable by group or others") != std::string::npos, exposed) << std::oct << mode;
    EXPECT_THAT(log.joined(), HasSubstr("\"MQTT_PORT\" ignored"));
    EXPECT_THAT(log.joined(), Not(HasSubstr("s3cret")));
  }
}

TEST(SecretsFile, ShippedExampleIsValid) {
  const auto parsed = parseSecretsPlist(test::readFile(PYX_TEST_DATA "/../../contrib/Secrets.plist.example"));
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_THAT(parsed->skippedKeys, IsEmpty());
  test::LogLines log;
  const BridgeConfig config = resolveBridgeConfig({}, parsed->entries, log.sink());
  EXPECT_EQ(config.feedMode, FeedMode::plainFtpLan);
  EXPECT_EQ(config.mqtt.host, "127.0.0.1");
  // Every value converts.
  EXPECT_THAT(log.lines, IsEmpty());
}

}  // namespace
}  // namespace pyx
