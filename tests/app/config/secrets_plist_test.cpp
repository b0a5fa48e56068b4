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

// Wraps `body` in the XML prologue and a plist root, so each case varies only what sits inside; an
// empty body gives a plist with no value, which the refusal cases expect to be "not a dict".
std::string plist(std::string_view body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + std::string(body) +
         "\n</plist>\n";
}

// One document mixes string entries with integer, nested dict, array and boolean values, plus a
// DOCTYPE, an entity, a CDATA section, an empty <string/> and a repeated key, so a single parse
// covers each rule for what is kept and what is skipped.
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
  // skippedKeys keeps document order (MQTT_PORT before NESTED), while entries come out sorted by
  // key: SESSION precedes MQTT_PASSWORD in the document but follows it here. The repeated
  // SFTP_HOST is overwritten, not skipped.
  EXPECT_THAT(parsed->skippedKeys, ElementsAre("MQTT_PORT", "NESTED", "LIST", "AUTO_START"));
}

// Each case pairs a malformed or wrongly shaped document with a fragment its error must contain.
// Matching is by substring, so the wording may carry more, such as the line number the "line"
// cases look for.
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
  // ASSERT_FALSE ends the test at the first case that parses, and the streamed name says which one
  // it was.
  for (const Case& c : cases) {
    const auto parsed = parseSecretsPlist(c.xml);
    ASSERT_FALSE(parsed.has_value()) << c.name;
    EXPECT_THAT(parsed.error(), HasSubstr(c.reason)) << c.name;
  }
}

// The password sits in the same <string> as the stray element that causes the "inside <string>"
// refusal, so the error is right next to the secret and must still not echo it.
TEST(SecretsPlist, ErrorTextsNeverQuoteTheDocument) {
  const auto parsed = parseSecretsPlist(plist("<dict><key>MQTT_PASSWORD</key><string>s3cret<b/></string></dict>"));
  ASSERT_FALSE(parsed.has_value());
  EXPECT_THAT(parsed.error(), Not(HasSubstr("s3cret")));
}

// readSecretsFile turns each failure into exactly one problem and no log line, and each problem
// begins with "the secrets file <path> ". Every case gets its own TempDir, so a directory made by
// one case cannot leak into the next.
TEST(SecretsFile, MissingAndBadFilesAreProblemsNamingTheFile) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> make;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"missing", [](const auto&) {}, "does not exist"},
      {"malformed", [](const auto& p) { test::writeFile(p, "<plist><dict>"); }, "is not a property list of strings: line"},
      {"array at top", [](const auto& p) { test::writeFile(p, plist("<array/>")); }, "not a dict"},
      {"directory", [](const auto& p) { std::filesystem::create_directories(p); }, "cannot be read: not a regular file"},
      {"oversized",
       [](const auto& p) { test::writeFile(p, std::string(kMaxSecretsFileBytes + 1, ' ')); },
       "cannot be read: larger than the limit"},
  };
  for (const Case& c : cases) {
    test::TempDir caseDir;
    const auto path = caseDir.path() / "Secrets.plist";
    // `make` builds whatever sits at the path; the missing case does nothing, so the path never
    // exists.
    c.make(path);
    test::LogLines log;
    const SecretsFile file = readSecretsFile(path, log.sink());
    EXPECT_THAT(file.entries, IsEmpty()) << c.name;
    ASSERT_EQ(file.problems.size(), 1u) << c.name;
    EXPECT_THAT(file.problems[0], HasSubstr("the secrets file " + path.string() + " ")) << c.name;
    EXPECT_THAT(file.problems[0], HasSubstr(c.problem)) << c.name;
    EXPECT_THAT(log.lines, IsEmpty()) << c.name;
  }
}

// 0600 and 0400 keep the file private, while 0640 and 0604 let group or others read it. A value
// that is not a string becomes a problem, yet the string entry beside it is still returned.
TEST(SecretsFile, WarnsAboutAFileOthersCanReadAndRefusesValuesThatAreNotStrings) {
  const std::string xml = plist(
      "<dict><key>MQTT_PASSWORD</key><string>s3cret</string>"
      "<key>MQTT_PORT</key><integer>1</integer></dict>");
  for (const mode_t mode : {0600, 0640, 0604, 0400}) {
    test::TempDir dir;
    const auto path = dir.path() / "Secrets.plist";
    test::writeFile(path, xml, mode);
    test::LogLines log;
    const SecretsFile file = readSecretsFile(path, log.sink());
    EXPECT_THAT(file.entries, ElementsAre(Pair("MQTT_PASSWORD", "s3cret"))) << std::oct << mode;
    EXPECT_EQ(file.problems, std::vector<std::string>{"MQTT_PORT in " + path.string() + " is not a <string>"});
    // The mask 044 holds the group and other read bits: 0640 & 044 = 040, so a warning is
    // expected; 0600 & 044 = 0, so none is.
    const bool exposed = (mode & 044) != 0;
    EXPECT_EQ(log.joined().find("readable by group or others") != std::string::npos, exposed) << std::oct << mode;
    // The log and the problem text are checked together, so the secret may appear in neither of
    // them.
    EXPECT_THAT(log.joined() + file.problems[0], Not(HasSubstr("s3cret")));
  }
}

// The example is a template: every key in it is known and every value
// converts, and the only mistakes are the placeholder addresses to replace.
TEST(SecretsFile, ShippedExampleNeedsOnlyItsAddressesReplaced) {
  // The path is built from PYX_TEST_DATA, and every key in the example must be taken as a string
  // entry.
  const auto parsed = parseSecretsPlist(test::readFile(PYX_TEST_DATA "/../../contrib/Secrets.plist.example"));
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_THAT(parsed->skippedKeys, IsEmpty());
  test::LogLines log;
  // With no overrides (the empty first argument), resolution is expected to fail with exactly
  // these two placeholder problems, in this order.
  const auto config = resolveBridgeConfig({}, parsed->entries, log.sink());
  ASSERT_FALSE(config.has_value());
  EXPECT_THAT(config.error().problems,
              ElementsAre(HasSubstr("FTP_LAN_HOST\" is the placeholder address 192.0.2.10"),
                          HasSubstr("KAFKA_HOST\" is the placeholder address 192.0.2.10")));
  // Replacing only the two hosts makes resolution succeed, which shows that no other value in the
  // example needs editing. The feed mode and the MQTT host come from the example as shipped.
  SettingsMap replaced = parsed->entries;
  replaced["FTP_LAN_HOST"] = "10.0.0.2";
  replaced["KAFKA_HOST"] = "10.0.0.3";
  const auto edited = resolveBridgeConfig({}, replaced, log.sink());
  ASSERT_TRUE(edited.has_value()) << edited.error().joined();
  EXPECT_EQ(edited->feedMode, FeedMode::plainFtpLan);
  EXPECT_EQ(edited->mqtt.host, "127.0.0.1");
  EXPECT_THAT(log.lines, IsEmpty());
}

}  // namespace
}  // namespace pyx
