// Settings resolution: where each setting comes from, how texts convert, the
// feed modes, the start log line and loading from the two files.
#include "app/config/bridge_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "app/config/override_store.h"
#include "config_test_support.h"
#include "core/publish/topic_mapper.h"

namespace pyx {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

BridgeConfig resolve(const SettingsMap& overrides, const SettingsMap& secrets = {}, test::LogLines* log = nullptr) {
  test::LogLines unused;
  return resolveBridgeConfig(overrides, secrets, (log ? log : &unused)->sink());
}

TEST(BridgeConfig, DefaultsWithNothingConfigured) {
  test::LogLines log;
  const BridgeConfig c = resolve({}, {}, &log);
  const BridgeConfig expected{
      .mqtt = {.host = "", .port = 8883, .username = "", .password = "",
               .clientID = "pyx-iphone-bridge"},
      .feedMode = FeedMode::sftpInternet,
      .sftp = {.candidates = {{"198.51.100.10", 22}}, .username = "", .password = "",
               .changesPath = "PYX/Event/Series/Session/Changes", .hostKey = std::nullopt,
               .attemptTimeoutSeconds = 5, .staggerMs = 250},
      .ftpLan = {.candidates = {{"192.0.2.10", 21}}, .username = "racing-pyx", .password = "",
                 .changesPath = "PYX/Event/Series/Session/Changes", .useEthernetOnly = false,
                 .attemptTimeoutSeconds = 4, .staggerMs = 250},
      .session = "Prologue Session 1",
      .kafkaHost = "192.0.2.10",
      .kafkaPort = 9093,
      .kafkaTopic = "pyx.timing",
      .preferSource = std::nullopt,
      .feedHost = "198.51.100.10",
      .feedPort = 22,
      .autoStart = true,
      .mqttTls = {},
      .mqttInflight = 64,
      .kafkaGroup = "pyx-iphone-bridge",
      .kafkaOptions = {},
      .feedTimeoutSeconds = 10,
      .statusListen = ListenAddress{"127.0.0.1", 8080},
      .localPath = "",
  };
  EXPECT_EQ(c, expected);
  EXPECT_THAT(log.lines, IsEmpty());
}

// Every text setting: its keys, where the test reads it, and its default.
struct TextSetting {
  std::string overrideKey;
  std::string secretsKey;
  std::function<std::optional<std::string>(const BridgeConfig&)> read;
  std::optional<std::string> fallback;
};

std::vector<TextSetting> textSettings() {
  using C = const BridgeConfig&;
  return {
      {"session", "SESSION", [](C c) { return c.session; }, "Prologue Session 1"},
      {"sftp_path", "SFTP_SESSION_PATH", [](C c) { return c.sftp.changesPath; }, "PYX/Event/Series/Session/Changes"},
      {"ftp_host", "FTP_LAN_HOST", [](C c) { return c.ftpLan.candidates.at(0).host; }, "192.0.2.10"},
      {"ftp_path", "FTP_LAN_CHANGES_PATH", [](C c) { return c.ftpLan.changesPath; },
       "PYX/Event/Series/Session/Changes"},
      {"sftp_host", "SFTP_HOST", [](C c) { return c.sftp.candidates.at(0).host; }, "198.51.100.10"},
      {"mqtt_host", "MQTT_HOST", [](C c) { return c.mqtt.host; }, ""},
      {"mqtt_user", "MQTT_USERNAME", [](C c) { return c.mqtt.username; }, ""},
      {"mqtt_pass", "MQTT_PASSWORD", [](C c) { return c.mqtt.password; }, ""},
      {"sftp_user", "SFTP_USERNAME", [](C c) { return c.sftp.username; }, ""},
      {"sftp_pass", "SFTP_PASSWORD", [](C c) { return c.sftp.password; }, ""},
      {"ftp_user", "FTP_LAN_USERNAME", [](C c) { return c.ftpLan.username; }, "racing-pyx"},
      {"ftp_pass", "FTP_LAN_PASSWORD", [](C c) { return c.ftpLan.password; }, ""},
      {"kafka_host", "KAFKA_HOST", [](C c) { return c.kafkaHost; }, "192.0.2.10"},
      {"kafka_topic", "KAFKA_TOPIC", [](C c) { return c.kafkaTopic; }, "pyx.timing"},
      {"mqtt_client_id", "MQTT_CLIENT_ID", [](C c) { return c.mqtt.clientID; }, "pyx-iphone-bridge"},
      {"kafka_group", "KAFKA_GROUP_ID", [](C c) { return c.kafkaGroup; }, "pyx-iphone-bridge"},
      {"local_path", "LOCAL_CHANGES_PATH", [](C c) { return c.localPath; }, ""},
      // Optional texts: an empty one means none.
      {"mqtt_ca_file", "MQTT_CA_FILE", [](C c) { return c.mqttTls.caFile; }, std::nullopt},
      {"mqtt_cert_file", "MQTT_CERT_FILE", [](C c) { return c.mqttTls.clientCertFile; }, std::nullopt},
      {"mqtt_key_file", "MQTT_KEY_FILE", [](C c) { return c.mqttTls.clientKeyFile; }, std::nullopt},
      {"sftp_host_key", "SFTP_HOST_KEY", [](C c) { return c.sftp.hostKey; }, std::nullopt},
  };
}

TEST(BridgeConfig, TextSettingsTakeOverrideThenSecretsThenDefault) {
  for (const TextSetting& s : textSettings()) {
    const bool optional = !s.fallback.has_value();
    SCOPED_TRACE(s.overrideKey);
    EXPECT_EQ(s.read(resolve({{s.overrideKey, "from-override"}}, {{s.secretsKey, "from-secrets"}})),
              "from-override");
    // An empty override counts as absent.
    EXPECT_EQ(s.read(resolve({{s.overrideKey, ""}}, {{s.secretsKey, "from-secrets"}})), "from-secrets");
    // An empty secrets entry is used as it is (for optional texts: none).
    EXPECT_EQ(s.read(resolve({}, {{s.secretsKey, ""}})), optional ? std::nullopt : std::optional<std::string>(""));
    EXPECT_EQ(s.read(resolve({{s.overrideKey, ""}}, {})), s.fallback);
    // The other spelling of a key is not a key.
    EXPECT_EQ(s.read(resolve({{s.secretsKey, "x"}}, {{s.overrideKey, "y"}})), s.fallback);
  }
}

TEST(BridgeConfig, LanFtpCredentialsFallBackToTheSftpOnes) {
  struct Case {
    std::string name;
    SettingsMap overrides;
    SettingsMap secrets;
    std::string user;
    std::string pass;
  };
  const std::vector<Case> cases = {
      {"lan keys win", {}, {{"FTP_LAN_USERNAME", "lan"}, {"FTP_LAN_PASSWORD", "lp"}, {"SFTP_USERNAME", "s"}, {"SFTP_PASSWORD", "sp"}}, "lan", "lp"},
      {"sftp keys second", {}, {{"SFTP_USERNAME", "s"}, {"SFTP_PASSWORD", "sp"}}, "s", "sp"},
      {"empty lan key is present", {}, {{"FTP_LAN_USERNAME", ""}, {"SFTP_USERNAME", "s"}}, "", ""},
      {"override first", {{"ftp_user", "o"}, {"ftp_pass", "op"}}, {{"FTP_LAN_USERNAME", "lan"}, {"SFTP_PASSWORD", "sp"}}, "o", "op"},
      // The SFTP override is not part of the LAN look-up.
      {"sftp override ignored", {{"sftp_user", "o"}, {"sftp_pass", "op"}}, {}, "racing-pyx", ""},
  };
  for (const Case& c : cases) {
    const BridgeConfig config = resolve(c.overrides, c.secrets);
    EXPECT_EQ(config.ftpLan.username, c.user) << c.name;
    EXPECT_EQ(config.ftpLan.password, c.pass) << c.name;
  }
}

// One conversion case: a text under an override or secrets key and the value
// it must give.
struct NumberCase {
  std::string key;
  std::string text;
  double expected;
};

TEST(BridgeConfig, NumberConversionsFallBackToTheirDefaults) {
  using C = const BridgeConfig&;
  const std::map<std::string, std::function<double(C)>> read = {
      {"mqtt_port", [](C c) { return c.mqtt.port; }},
      {"kafka_port", [](C c) { return c.kafkaPort; }},
      {"ftp_port", [](C c) { return c.ftpLan.candidates.at(0).port; }},
      {"sftp_port", [](C c) { return c.sftp.candidates.at(0).port; }},
      {"mqtt_inflight", [](C c) { return c.mqttInflight; }},
      {"mqtt_outbox_bytes", [](C c) { return c.mqttOutboxBytes; }},
      {"poll_memory_bytes", [](C c) { return c.pollMemoryBytes; }},
      {"feed_timeout", [](C c) { return c.feedTimeoutSeconds; }},
  };
  const std::vector<NumberCase> cases = {
      {"mqtt_port", "1883", 1883},  {"mqtt_port", "+1883", 1883},  {"mqtt_port", "65535", 65535},
      {"mqtt_port", "0", 0},        {"mqtt_port", "65536", 8883},  {"mqtt_port", "-1", 8883},
      {"mqtt_port", "-0", 8883},    {"mqtt_port", "abc", 8883},    {"mqtt_port", " 1883", 8883},
      {"mqtt_port", "1883 ", 8883}, {"mqtt_port", "0x10", 8883},   {"mqtt_port", "+", 8883},
      {"mqtt_port", "++1", 8883},   {"mqtt_port", "1.5", 8883},    {"mqtt_port", "99999999999999999999999", 8883},
      {"kafka_port", "+9092", 9092}, {"kafka_port", "70000", 9093}, {"kafka_port", "x", 9093},
      // Feed server ports read as signed numbers; one that no port can hold is refused.
      {"ftp_port", "2121", 2121},   {"ftp_port", "+2121", 2121},   {"ftp_port", "-21", 21},
      {"ftp_port", "65536", 21},    {"ftp_port", "--1", 21},       {"ftp_port", "ftp", 21},
      {"sftp_port", "2222", 2222},  {"sftp_port", "-1", 22},       {"sftp_port", "9223372036854775808", 22},
      {"mqtt_inflight", "1", 1},    {"mqtt_inflight", "65535", 65535}, {"mqtt_inflight", "0", 64},
      {"mqtt_inflight", "65536", 64}, {"mqtt_inflight", "-5", 64}, {"mqtt_inflight", "many", 64},
      {"mqtt_outbox_bytes", "65536", 65536}, {"mqtt_outbox_bytes", "1073741824", 1073741824},
      {"mqtt_outbox_bytes", "65535", 67108864}, {"mqtt_outbox_bytes", "1073741825", 67108864},
      {"mqtt_outbox_bytes", "-1", 67108864}, {"mqtt_outbox_bytes", "64M", 67108864},
      {"poll_memory_bytes", "1048576", 1048576}, {"poll_memory_bytes", "1073741824", 1073741824},
      {"poll_memory_bytes", "1048575", 67108864}, {"poll_memory_bytes", "1073741825", 67108864},
      {"poll_memory_bytes", "0", 67108864}, {"poll_memory_bytes", "64 MiB", 67108864},
      {"feed_timeout", "2.5", 2.5}, {"feed_timeout", "30", 30},    {"feed_timeout", "0", 10},
      {"feed_timeout", "-1", 10},   {"feed_timeout", "nan", 10},   {"feed_timeout", "inf", 10},
      {"feed_timeout", "1e9", 10},  {"feed_timeout", "86401", 10}, {"feed_timeout", "5s", 10},
  };
  for (const NumberCase& c : cases) {
    EXPECT_EQ(read.at(c.key)(resolve({{c.key, c.text}})), c.expected) << c.key << "=\"" << c.text << "\"";
  }
}

TEST(BridgeConfig, EmptyNumbersInTheSecretsFileGiveTheDefaults) {
  const BridgeConfig c = resolve({}, {{"MQTT_PORT", ""}, {"KAFKA_PORT", ""}, {"FTP_LAN_PORT", ""},
                                      {"SFTP_PORT", ""}, {"MQTT_INFLIGHT", ""}, {"MQTT_OUTBOX_BYTES", ""},
                                      {"POLL_MEMORY_BYTES", ""}, {"FEED_TIMEOUT", ""}});
  EXPECT_EQ(c.mqtt.port, 8883);
  EXPECT_EQ(c.kafkaPort, 9093);
  EXPECT_EQ(c.ftpLan.candidates.at(0).port, 21);
  EXPECT_EQ(c.sftp.candidates.at(0).port, 22);
  EXPECT_EQ(c.mqttInflight, 64);
  EXPECT_EQ(c.mqttOutboxBytes, 64 << 20);
  EXPECT_EQ(c.pollMemoryBytes, 64 << 20);
  EXPECT_EQ(c.feedTimeoutSeconds, 10);
}

TEST(BridgeConfig, APollMemoryBudgetOutOfRangeIsRefusedByKey) {
  EXPECT_EQ(overrideRefusal("poll_memory_bytes", "64M"),
            "override \"poll_memory_bytes\" is not a number of bytes from 1048576 to 1073741824");
  EXPECT_EQ(overrideRefusal("poll_memory_bytes", "16777216"), std::nullopt);
}

TEST(BridgeConfig, InvalidValuesAreLoggedByKeyNeverByValue) {
  test::LogLines log;
  const BridgeConfig c = resolve({{"mqtt_port", "hunter2"}}, {{"FEED_MODE", "ftp-please"}}, &log);
  EXPECT_EQ(c.mqtt.port, 8883);
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[0], "PYXAPP config: secrets entry \"FEED_MODE\" is not a feed mode; using sftp_internet");
  EXPECT_EQ(log.lines[1], "PYXAPP config: override \"mqtt_port\" is not a port; using 8883");
}

// A session name too long for a topic level would make every timing publish
// fail; it is refused by key at startup as a command would refuse it.
TEST(BridgeConfig, OverlongSessionIsRefusedByKey) {
  test::LogLines log;
  const std::string longName(TopicMapper::kMaxSessionLevelBytes + 1, 's');
  EXPECT_EQ(resolve({{"session", longName}}, {}, &log).session, "Prologue Session 1");
  EXPECT_EQ(resolve({}, {{"SESSION", longName}}, &log).session, "Prologue Session 1");
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_TRUE(log.lines[0].starts_with("PYXAPP config: override \"session\" is refused: session name too long"))
      << log.lines[0];
  EXPECT_TRUE(log.lines[1].starts_with("PYXAPP config: secrets entry \"SESSION\" is refused")) << log.lines[1];
  EXPECT_EQ(log.joined().find(longName), std::string::npos);
}

TEST(BridgeConfig, StatusHostsAreNamesOrTheDefault) {
  struct Case {
    std::string text;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"bridge.local", {"bridge.local"}},
      {"Bridge.Local, 10.0.0.5 ,[FE80::1],", {"bridge.local", "10.0.0.5", "[fe80::1]"}},
      {"bridge.local:8080", {}},
      {"evil.example/path", {}},
      {"a b", {}},
      {"[::1", {}},
      {".", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve({{"status_hosts", c.text}}).statusHosts, c.expected) << c.text;
}

TEST(BridgeConfig, KafkaOptionsAreParsedAndARefusedTextIsDroppedWhole) {
  const BridgeConfig parsed =
      resolve({{"kafka_options", "fetch.wait.max.ms=50; sasl.password=a=b"}}, {{"KAFKA_OPTIONS", "x=y"}});
  EXPECT_EQ(parsed.kafkaOptions,
            (std::vector<KafkaOption>{{"fetch.wait.max.ms", "50"}, {"sasl.password", "a=b"}}));
  EXPECT_EQ(resolve({}, {{"KAFKA_OPTIONS", "x=y"}}).kafkaOptions, (std::vector<KafkaOption>{{"x", "y"}}));

  test::LogLines log;
  const BridgeConfig refused = resolve({{"kafka_options", "client.id=pit; hunter2"}}, {}, &log);
  EXPECT_THAT(refused.kafkaOptions, IsEmpty());
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_THAT(log.lines[0], HasSubstr("override \"kafka_options\" is refused"));
  EXPECT_THAT(log.lines[0], Not(HasSubstr("hunter2")));
}

TEST(BridgeConfig, FlagsAndPreferredSourceAcceptOnlyTheirExactTexts) {
  struct Case {
    std::string key;
    std::string text;
    bool autoStart;
    bool ethernetOnly;
    std::optional<FeedKind> prefer;
  };
  const std::vector<Case> cases = {
      {"auto_start", "0", false, false, std::nullopt},
      {"auto_start", "false", true, false, std::nullopt},
      {"auto_start", "no", true, false, std::nullopt},
      {"AUTO_START", "", true, false, std::nullopt},
      {"AUTO_START", "0", false, false, std::nullopt},
      {"ftp_eth_only", "1", true, true, std::nullopt},
      {"ftp_eth_only", "true", true, false, std::nullopt},
      {"ftp_eth_only", "01", true, false, std::nullopt},
      {"FTP_LAN_ETHERNET_ONLY", "1", true, true, std::nullopt},
      {"prefer_source", "kafka", true, false, FeedKind::kafka},
      {"prefer_source", "ftp", true, false, FeedKind::ftp},
      {"prefer_source", "FTP", true, false, std::nullopt},
      {"prefer_source", "auto", true, false, std::nullopt},
      {"PREFER_SOURCE", "", true, false, std::nullopt},
      {"PREFER_SOURCE", "kafka", true, false, FeedKind::kafka},
  };
  for (const Case& c : cases) {
    const bool isSecret = c.key.front() >= 'A' && c.key.front() <= 'Z';
    const SettingsMap one = {{c.key, c.text}};
    const BridgeConfig config = isSecret ? resolve({}, one) : resolve(one);
    EXPECT_EQ(config.autoStart, c.autoStart) << c.key << "=" << c.text;
    EXPECT_EQ(config.ftpLan.useEthernetOnly, c.ethernetOnly) << c.key << "=" << c.text;
    EXPECT_EQ(config.preferSource, c.prefer) << c.key << "=" << c.text;
  }
}

TEST(BridgeConfig, FeedModeChoosesTheFeedServerAndWhetherKafkaRuns) {
  struct Case {
    std::string mode;
    std::string prefer;
    FeedMode expected;
    std::string feedHost;
    std::uint16_t feedPort;
    bool kafka;
  };
  const std::vector<Case> cases = {
      {"plain_ftp_lan", "", FeedMode::plainFtpLan, "127.0.0.2", 2121, true},
      {"plain_ftp_lan", "kafka", FeedMode::plainFtpLan, "127.0.0.2", 2121, true},
      {"plain_ftp_lan", "ftp", FeedMode::plainFtpLan, "127.0.0.2", 2121, false},
      {"sftp_internet", "", FeedMode::sftpInternet, "127.0.0.3", 2222, false},
      {"sftp_internet", "kafka", FeedMode::sftpInternet, "127.0.0.3", 2222, false},
      {"local_directory", "kafka", FeedMode::localDirectory, "", 0, false},
      {"PLAIN_FTP_LAN", "", FeedMode::sftpInternet, "127.0.0.3", 2222, false},
      {"plain_ftp_lan ", "", FeedMode::sftpInternet, "127.0.0.3", 2222, false},
  };
  const SettingsMap secrets = {{"FTP_LAN_HOST", "127.0.0.2"}, {"FTP_LAN_PORT", "2121"},
                               {"SFTP_HOST", "127.0.0.3"},    {"SFTP_PORT", "2222"}};
  for (const Case& c : cases) {
    const BridgeConfig config = resolve({{"feed_mode", c.mode}, {"prefer_source", c.prefer}}, secrets);
    EXPECT_EQ(config.feedMode, c.expected) << c.mode;
    EXPECT_EQ(config.feedHost, c.feedHost) << c.mode;
    EXPECT_EQ(config.feedPort, c.feedPort) << c.mode;
    EXPECT_EQ(config.kafkaUsed(), c.kafka) << c.mode << " prefer=" << c.prefer;
    // Both transports are configured whichever one runs.
    EXPECT_EQ(config.ftpLan.candidates, (std::vector<ConnectionCandidate>{{"127.0.0.2", 2121}})) << c.mode;
    EXPECT_EQ(config.sftp.candidates, (std::vector<ConnectionCandidate>{{"127.0.0.3", 2222}})) << c.mode;
  }
  for (const FeedMode mode : {FeedMode::sftpInternet, FeedMode::plainFtpLan, FeedMode::localDirectory}) {
    EXPECT_EQ(feedModeFromRaw(rawValue(mode)), mode);
  }
}

TEST(BridgeConfig, StatusListenAddress) {
  struct Case {
    std::string text;
    std::optional<ListenAddress> expected;
  };
  const std::optional<ListenAddress> fallback = ListenAddress{"127.0.0.1", 8080};
  const std::vector<Case> cases = {
      {"off", std::nullopt},
      {"0.0.0.0:9000", ListenAddress{"0.0.0.0", 9000}},
      {"localhost:+80", ListenAddress{"localhost", 80}},
      {"[::1]:8081", ListenAddress{"::1", 8081}},
      {"OFF", fallback},
      {"::1:8081", fallback},
      {"127.0.0.1", fallback},
      {":8080", fallback},
      {"[]:8080", fallback},
      {"127.0.0.1:http", fallback},
      {"127.0.0.1:65536", fallback},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve({{"status_listen", c.text}}).statusListen, c.expected) << c.text;
  }
}

TEST(BridgeConfig, StartLogLine) {
  struct Case {
    std::string name;
    SettingsMap overrides;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"defaults", {},
       "PYXAPP start: feed=sftp_internet feedHost=198.51.100.10:22 kafkaPrimary=off prefer=auto "
       "session=Prologue Session 1 mqtt=:8883 user= pwLen=0"},
      {"lan with kafka",
       {{"feed_mode", "plain_ftp_lan"}, {"ftp_host", "127.0.0.2"}, {"kafka_host", "127.0.0.4"},
        {"kafka_port", "19093"}, {"kafka_topic", "t.x"}, {"session", "Race 1"}, {"mqtt_host", "127.0.0.5"},
        {"mqtt_port", "1883"}, {"mqtt_user", "bridge"}, {"mqtt_pass", "s3cret"}},
       "PYXAPP start: feed=plain_ftp_lan feedHost=127.0.0.2:21 kafkaPrimary=127.0.0.4:19093 topic=t.x "
       "prefer=auto session=Race 1 mqtt=127.0.0.5:1883 user=bridge pwLen=6"},
      {"lan preferring ftp", {{"feed_mode", "plain_ftp_lan"}, {"prefer_source", "ftp"}},
       "PYXAPP start: feed=plain_ftp_lan feedHost=192.0.2.10:21 kafkaPrimary=off prefer=ftp "
       "session=Prologue Session 1 mqtt=:8883 user= pwLen=0"},
      {"sftp preferring kafka", {{"prefer_source", "kafka"}},
       "PYXAPP start: feed=sftp_internet feedHost=198.51.100.10:22 kafkaPrimary=off prefer=kafka "
       "session=Prologue Session 1 mqtt=:8883 user= pwLen=0"},
      {"local folder", {{"feed_mode", "local_directory"}, {"local_path", "/srv/feed"}},
       "PYXAPP start: feed=local_directory feedPath=/srv/feed kafkaPrimary=off prefer=auto "
       "session=Prologue Session 1 mqtt=:8883 user= pwLen=0"},
      // Characters as a person counts them: "ä" in two bytes, "é" as e plus a combining accent.
      {"multibyte password", {{"mqtt_pass", "p\xc3\xa4ss e\xcc\x81"}},
       "PYXAPP start: feed=sftp_internet feedHost=198.51.100.10:22 kafkaPrimary=off prefer=auto "
       "session=Prologue Session 1 mqtt=:8883 user= pwLen=6"},
  };
  for (const Case& c : cases) {
    const BridgeConfig config = resolve(c.overrides);
    EXPECT_EQ(config.startLogLine(), c.line) << c.name;
    EXPECT_THAT(config.startLogLine(), Not(HasSubstr("s3cret"))) << c.name;
  }
  BridgeConfig absent = resolve({});
  absent.mqtt.username.reset();
  absent.mqtt.password.reset();
  EXPECT_THAT(absent.startLogLine(), ::testing::EndsWith(" user=nil pwLen=0"));
}

TEST(BridgeConfig, LoadReadsBothFilesInOrder) {
  test::TempDir dir;
  const auto configDir = dir.path() / "config";
  const auto stateDir = dir.path() / "state";
  test::writeFile(configDir / "Secrets.plist",
                  "<?xml version=\"1.0\"?><plist><dict>"
                  "<key>SESSION</key><string>From Secrets</string>"
                  "<key>MQTT_HOST</key><string>127.0.0.1</string>"
                  "<key>MQTT_PASSWORD</key><string>s3cret</string>"
                  "<key>MQTT_PORT</key><integer>1883</integer>"
                  "</dict></plist>",
                  0644);
  test::writeFile(stateDir / "preferences.json",
                  R"({"pyx.runtimeOverrides":{"session":"From Override","mqtt_host":"","auto_start":0}})");
  test::LogLines log;
  const BridgeConfig c = BridgeConfig::load(configDir, stateDir, log.sink());
  EXPECT_EQ(c.session, "From Override");
  EXPECT_EQ(c.mqtt.host, "127.0.0.1");
  EXPECT_EQ(c.mqtt.password, "s3cret");
  EXPECT_EQ(c.mqtt.port, 8883);    // the integer entry is skipped
  EXPECT_TRUE(c.autoStart);        // the non-string override is skipped
  const std::string logged = log.joined();
  EXPECT_THAT(logged, HasSubstr("readable by group or others"));
  EXPECT_THAT(logged, HasSubstr("\"MQTT_PORT\" ignored"));
  EXPECT_THAT(logged, HasSubstr("\"auto_start\" ignored"));
  EXPECT_THAT(logged, Not(HasSubstr("s3cret")));
}

TEST(BridgeConfig, LoadWithUnusableFilesGivesTheDefaults) {
  struct Case {
    std::string name;
    std::string secrets;
    std::string preferences;
  };
  const std::vector<Case> cases = {
      {"malformed plist", "<plist><dict><key>SESSION</key>", ""},
      {"plist array at top", "<plist><array><string>SESSION</string></array></plist>", ""},
      {"malformed preferences", "", "{\"pyx.runtimeOverrides\":"},
      {"no files", "", ""},
  };
  const BridgeConfig defaults = resolve({});
  for (const Case& c : cases) {
    test::TempDir dir;
    if (!c.secrets.empty()) test::writeFile(dir.path() / "Secrets.plist", c.secrets);
    if (!c.preferences.empty()) test::writeFile(dir.path() / "preferences.json", c.preferences);
    test::LogLines log;
    EXPECT_EQ(BridgeConfig::load(dir.path(), dir.path(), log.sink()), defaults) << c.name;
    EXPECT_EQ(log.lines.size(), c.secrets.empty() && c.preferences.empty() ? 0u : 1u) << c.name;
  }
}

TEST(BridgeConfig, MergedOverridesApplyAtTheNextLoad) {
  test::TempDir dir;
  test::LogLines log;
  test::writeFile(dir.path() / "Secrets.plist", "<plist><dict><key>SESSION</key><string>S</string></dict></plist>");
  OverrideStore store = OverrideStore::inStateDir(dir.path(), log.sink());
  ASSERT_TRUE(store.merge({{"session", "Race 2"}, {"feed_mode", "plain_ftp_lan"}}));
  BridgeConfig c = BridgeConfig::load(dir.path(), dir.path(), log.sink());
  EXPECT_EQ(c.session, "Race 2");
  EXPECT_EQ(c.feedMode, FeedMode::plainFtpLan);
  ASSERT_TRUE(store.merge({{"session", ""}}));
  EXPECT_EQ(BridgeConfig::load(dir.path(), dir.path(), log.sink()).session, "S");
  EXPECT_THAT(log.lines, IsEmpty());
}

TEST(BridgeConfig, ARelativeLocalFolderIsTakenFromTheConfigurationFolder) {
  test::TempDir dir;
  test::LogLines log;
  OverrideStore store = OverrideStore::inStateDir(dir.path(), log.sink());
  ASSERT_TRUE(store.merge({{"local_path", "archives/../updates"}}));
  EXPECT_EQ(BridgeConfig::load(dir.path(), dir.path(), log.sink()).localPath, (dir.path() / "updates").string());
  ASSERT_TRUE(store.merge({{"local_path", "/srv/feed"}}));
  EXPECT_EQ(BridgeConfig::load(dir.path(), dir.path(), log.sink()).localPath, "/srv/feed");
}

}  // namespace
}  // namespace pyx
