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

// Enough for a start when nothing else is set: a local folder of archives,
// printed to the console.
const SettingsMap kLocal = {{"FEED_MODE", "local_directory"}, {"LOCAL_CHANGES_PATH", "/srv/feed"}};

// `secrets` over `base`: the keys of `secrets` win.
SettingsMap over(SettingsMap secrets, const SettingsMap& base) {
  // emplace never replaces a key that is already present. So every entry of `secrets` stays, and
  // `base` only fills in keys that `secrets` lacks. Example: over({{"MQTT_HOST","h"}}, kLocal)
  // gives three entries, with FEED_MODE and LOCAL_CHANGES_PATH taken from kLocal.
  for (const auto& [key, value] : base) secrets.emplace(key, value);
  return secrets;
}

// The empty sink drops every log line. Console publishing is the default here, so no MQTT broker
// address is required; the "no broker" refusal needs Publishing::broker.
std::expected<BridgeConfig, ConfigError> attempt(const SettingsMap& overrides, const SettingsMap& secrets,
                                                 Publishing publishing = Publishing::console) {
  return resolveBridgeConfig(overrides, secrets, [](std::string_view) {}, {.publishing = publishing});
}

// A configuration that must resolve: `secrets` over `base`, for the console.
BridgeConfig resolve(const SettingsMap& overrides, const SettingsMap& secrets = {}, const SettingsMap& base = kLocal) {
  // Overrides pass through unchanged; only the secrets side is merged over `base`.
  auto config = attempt(overrides, over(secrets, base));
  // The streamed message of a gtest EXPECT is only evaluated on failure, so error() is read only
  // when there is no value. value_or then returns a default-built BridgeConfig so the calling test
  // can go on and report its own mismatches.
  EXPECT_TRUE(config.has_value()) << config.error().joined();
  return config.value_or(BridgeConfig{});
}

// The first problem of a configuration that must be refused.
std::string refusal(const SettingsMap& overrides, const SettingsMap& secrets = {}, const SettingsMap& base = kLocal) {
  const auto config = attempt(overrides, over(secrets, base));
  // A sentinel text instead of error(), so that a configuration that unexpectedly resolves fails
  // the string matchers with a readable value.
  if (config) return "(resolved)";
  return config.error().problems.front();
}

// resolve({}) uses only kLocal, so every field except feedMode and localPath must come from the
// defaults. The comparison is of the whole struct. Fields left out of the designated initialiser
// take their in-class defaults, so they must also equal what resolution gives.
TEST(BridgeConfig, DefaultsOfEverythingAStartDoesNotNeed) {
  const BridgeConfig c = resolve({});
  const BridgeConfig expected{
      .mqtt = {.host = "", .port = 8883, .username = "", .password = "",
               .clientID = "pyx-iphone-bridge"},
      .feedMode = FeedMode::localDirectory,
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
      .feedHost = "",
      .feedPort = 0,
      .autoStart = true,
      .mqttTls = {},
      .mqttInflight = 64,
      .kafkaGroup = "pyx-iphone-bridge",
      .kafkaOptions = {},
      .feedTimeoutSeconds = 10,
      .statusListen = ListenAddress{"127.0.0.1", 8080},
      .localPath = "/srv/feed",
  };
  EXPECT_EQ(c, expected);
}

// Every text setting: its keys, where the test reads it, and its default.
struct TextSetting {
  // Lower-case key as stored in the preferences file.
  std::string overrideKey;
  // Upper-case key as written in Secrets.plist.
  std::string secretsKey;
  // Reads the field as an optional text, so plain strings and optional ones such as hostKey
  // compare the same way.
  std::function<std::optional<std::string>(const BridgeConfig&)> read;
  // std::nullopt marks an optional text, whose empty value means none rather than "".
  std::optional<std::string> fallback;
};

// `C` keeps the lambdas short. The host rows read the first connection candidate, because a
// configured host becomes that candidate.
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

// Each row is checked four ways in precedence order: override, then secrets, then default.
TEST(BridgeConfig, TextSettingsTakeOverrideThenSecretsThenDefault) {
  // The local folder is what the local mode needs: its own row runs on a
  // LAN server without Kafka instead.
  const SettingsMap lan = {{"FEED_MODE", "plain_ftp_lan"}, {"FTP_LAN_HOST", "127.0.0.2"}, {"PREFER_SOURCE", "ftp"}};
  // SCOPED_TRACE names the row in every failure inside the iteration.
  for (const TextSetting& s : textSettings()) {
    // Settings without a fallback are the optional ones.
    const bool optional = !s.fallback.has_value();
    // kLocal already sets LOCAL_CHANGES_PATH, and local mode refuses a start without it, so that
    // row uses a LAN base. PREFER_SOURCE ftp in that base means no Kafka host is needed.
    const SettingsMap& base = s.overrideKey == "local_path" ? lan : kLocal;
    SCOPED_TRACE(s.overrideKey);
    // Both sources set: the override wins.
    EXPECT_EQ(s.read(resolve({{s.overrideKey, "from-override"}}, {{s.secretsKey, "from-secrets"}}, base)),
              "from-override");
    // An empty override counts as absent.
    EXPECT_EQ(s.read(resolve({{s.overrideKey, ""}}, {{s.secretsKey, "from-secrets"}}, base)), "from-secrets");
    // An empty secrets entry is used as it is (for optional texts: none).
    EXPECT_EQ(s.read(resolve({}, {{s.secretsKey, ""}}, base)), optional ? std::nullopt : std::optional<std::string>(""));
    // An empty override and no secrets entry leave the built-in fallback, or none for optional
    // texts.
    EXPECT_EQ(s.read(resolve({{s.overrideKey, ""}}, {}, base)), s.fallback);
  }
}

// The LAN FTP login is looked up in this order: the ftp_user/ftp_pass overrides, then the
// FTP_LAN_* secrets, then the SFTP_* secrets, then the defaults.
TEST(BridgeConfig, LanFtpCredentialsFallBackToTheSftpOnes) {
  struct Case {
    std::string name;
    SettingsMap overrides;
    SettingsMap secrets;
    std::string user;
    std::string pass;
  };
  // In "empty lan key is present", the empty FTP_LAN_USERNAME still blocks the SFTP fallback for
  // the user name. The password has no entry in either file, so it takes its default "".
  const std::vector<Case> cases = {
      {"lan keys win", {}, {{"FTP_LAN_USERNAME", "lan"}, {"FTP_LAN_PASSWORD", "lp"}, {"SFTP_USERNAME", "s"}, {"SFTP_PASSWORD", "sp"}}, "lan", "lp"},
      {"sftp keys second", {}, {{"SFTP_USERNAME", "s"}, {"SFTP_PASSWORD", "sp"}}, "s", "sp"},
      {"empty lan key is present", {}, {{"FTP_LAN_USERNAME", ""}, {"SFTP_USERNAME", "s"}}, "", ""},
      {"override first", {{"ftp_user", "o"}, {"ftp_pass", "op"}}, {{"FTP_LAN_USERNAME", "lan"}, {"SFTP_PASSWORD", "sp"}}, "o", "op"},
      // The SFTP override is not part of the LAN look-up.
      {"sftp override ignored", {{"sftp_user", "o"}, {"sftp_pass", "op"}}, {}, "racing-pyx", ""},
  };
  // Each row is checked separately for user and password, since each can fall back on its own, as
  // in "override first".
  for (const Case& c : cases) {
    const BridgeConfig config = resolve(c.overrides, c.secrets);
    EXPECT_EQ(config.ftpLan.username, c.user) << c.name;
    EXPECT_EQ(config.ftpLan.password, c.pass) << c.name;
  }
}

// One conversion case: a text under an override key and the value it must
// give; none when it is refused.
struct NumberCase {
  // Override key under test; `read` in the test below must have an entry for it.
  std::string key;
  std::string text;
  // std::nullopt means the text must be refused with a message that names the key.
  std::optional<double> expected;
};

// The values are read as double, so integer ports and fractional seconds compare through one map.
TEST(BridgeConfig, NumbersConvertOrAreRefusedByKey) {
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
  // A short name, so the refused rows fit the table layout.
  const std::nullopt_t no = std::nullopt;
  // The ranges the rows pin down are: ports 0 to 65535 (feed server ports never negative),
  // inflight 1 to 65535, outbox bytes 65536 to 1073741824, poll memory 1048576 to 1073741824, and
  // feed timeout finite, above 0 and at most 86400. A leading '+' is accepted, but "-0", spaces,
  // hex, units and overflow are not.
  const std::vector<NumberCase> cases = {
      {"mqtt_port", "1883", 1883},  {"mqtt_port", "+1883", 1883},  {"mqtt_port", "65535", 65535},
      {"mqtt_port", "0", 0},        {"mqtt_port", "65536", no},    {"mqtt_port", "-1", no},
      {"mqtt_port", "-0", no},      {"mqtt_port", "abc", no},      {"mqtt_port", " 1883", no},
      {"mqtt_port", "1883 ", no},   {"mqtt_port", "0x10", no},     {"mqtt_port", "+", no},
      {"mqtt_port", "++1", no},     {"mqtt_port", "1.5", no},      {"mqtt_port", "99999999999999999999999", no},
      {"kafka_port", "+9092", 9092}, {"kafka_port", "70000", no},  {"kafka_port", "x", no},
      // Feed server ports read as signed numbers; one that no port can hold is refused.
      {"ftp_port", "2121", 2121},   {"ftp_port", "+2121", 2121},   {"ftp_port", "-21", no},
      {"ftp_port", "65536", no},    {"ftp_port", "--1", no},       {"ftp_port", "ftp", no},
      {"sftp_port", "2222", 2222},  {"sftp_port", "-1", no},       {"sftp_port", "9223372036854775808", no},
      {"mqtt_inflight", "1", 1},    {"mqtt_inflight", "65535", 65535}, {"mqtt_inflight", "0", no},
      {"mqtt_inflight", "65536", no}, {"mqtt_inflight", "-5", no}, {"mqtt_inflight", "many", no},
      {"mqtt_outbox_bytes", "65536", 65536}, {"mqtt_outbox_bytes", "1073741824", 1073741824},
      {"mqtt_outbox_bytes", "65535", no}, {"mqtt_outbox_bytes", "1073741825", no},
      {"mqtt_outbox_bytes", "-1", no}, {"mqtt_outbox_bytes", "64M", no},
      {"poll_memory_bytes", "1048576", 1048576}, {"poll_memory_bytes", "1073741824", 1073741824},
      {"poll_memory_bytes", "1048575", no}, {"poll_memory_bytes", "1073741825", no},
      {"poll_memory_bytes", "0", no}, {"poll_memory_bytes", "64 MiB", no},
      {"feed_timeout", "2.5", 2.5}, {"feed_timeout", "30", 30},    {"feed_timeout", "0", no},
      {"feed_timeout", "-1", no},   {"feed_timeout", "nan", no},   {"feed_timeout", "inf", no},
      {"feed_timeout", "1e9", no},  {"feed_timeout", "86401", no}, {"feed_timeout", "5s", no},
  };
  // The trace shows key and text, so a failing row is easy to find in the table.
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.key + "=\"" + c.text + "\"");
    if (c.expected) {
      EXPECT_EQ(read.at(c.key)(resolve({{c.key, c.text}})), *c.expected);
    } else {
      // The refusal names the override key in quotes and never the text, whatever kind of number
      // was expected.
      EXPECT_THAT(refusal({{c.key, c.text}}), ::testing::StartsWith("override \"" + c.key + "\" is not "));
    }
  }
}

// Unlike text settings, where an empty secrets entry is kept as "", an empty number in the secrets
// file falls back to the default.
TEST(BridgeConfig, EmptyNumbersInTheSecretsFileGiveTheDefaults) {
  const BridgeConfig c = resolve({}, {{"MQTT_PORT", ""}, {"KAFKA_PORT", ""}, {"FTP_LAN_PORT", ""},
                                      {"SFTP_PORT", ""}, {"MQTT_INFLIGHT", ""}, {"MQTT_OUTBOX_BYTES", ""},
                                      {"POLL_MEMORY_BYTES", ""}, {"FEED_TIMEOUT", ""}});
  EXPECT_EQ(c.mqtt.port, 8883);
  EXPECT_EQ(c.kafkaPort, 9093);
  EXPECT_EQ(c.ftpLan.candidates.at(0).port, 21);
  EXPECT_EQ(c.sftp.candidates.at(0).port, 22);
  EXPECT_EQ(c.mqttInflight, 64);
  // 64 << 20 is 67108864 bytes (64 MiB), the same default as the poll memory budget.
  EXPECT_EQ(c.mqttOutboxBytes, 64 << 20);
  EXPECT_EQ(c.pollMemoryBytes, 64 << 20);
  EXPECT_EQ(c.feedTimeoutSeconds, 10);
}

// overrideRefusal judges one key and text alone, without a whole configuration. 16777216 (16 MiB)
// lies inside the range, so it gives no refusal.
TEST(BridgeConfig, APollMemoryBudgetOutOfRangeIsRefusedByKey) {
  EXPECT_EQ(overrideRefusal("poll_memory_bytes", "64M"),
            "override \"poll_memory_bytes\" is not a number of bytes from 1048576 to 1073741824");
  EXPECT_EQ(overrideRefusal("poll_memory_bytes", "16777216"), std::nullopt);
}

// Every kind of mistake an operator makes in the two files, and exactly
// what the bridge says about it: each problem names the file and the key,
// never the value.
TEST(BridgeConfig, MistakesAreRefusedNamingFileAndKey) {
  // Both paths are only labels passed in the options for the messages; no file is read in this
  // test.
  const std::string secrets = "/etc/pyx-bridge/Secrets.plist";
  const std::string prefs = "/var/lib/pyx-bridge/preferences.json";
  // A broker address, because these cases default to broker publishing.
  const SettingsMap local = over({{"MQTT_HOST", "127.0.0.1"}}, kLocal);
  // plain_ftp_lan uses Kafka unless PREFER_SOURCE is ftp, so a good LAN base also needs
  // KAFKA_HOST.
  const SettingsMap lan = {{"MQTT_HOST", "127.0.0.1"}, {"FEED_MODE", "plain_ftp_lan"}, {"FTP_LAN_HOST", "127.0.0.2"},
                           {"KAFKA_HOST", "127.0.0.4"}};
  struct Case {
    std::string name;
    SettingsMap overrides;
    SettingsMap secrets;
    // The whole list is compared in order, so both the wording and the order of the problems are
    // fixed.
    std::vector<std::string> problems;  // empty: it resolves
    // Broker by default, so a missing MQTT_HOST is a problem unless a case picks the console.
    Publishing publishing = Publishing::broker;
  };
  // In "several", the expected order is: unknown secrets keys, then secrets values that do not
  // convert, then stored overrides that do not convert, then what the start still lacks. All four
  // come from one call.
  const std::vector<Case> cases = {
      {"good local", {}, local, {}},
      {"good lan", {}, lan, {}},
      {"console needs no broker", {}, kLocal, {}, Publishing::console},
      {"misspelt key", {}, over({{"MQTT_PASSWROD", "hunter2"}}, local),
       {"unknown key MQTT_PASSWROD in " + secrets + " (did you mean MQTT_PASSWORD?)"}},
      {"override spelling in the secrets file", {}, over({{"mqtt_user", "hunter2"}}, local),
       {"unknown key mqtt_user in " + secrets + " (did you mean MQTT_USERNAME?)"}},
      {"unrelated key", {}, over({{"COLOUR", "hunter2"}}, local), {"unknown key COLOUR in " + secrets}},
      {"unknown feed mode", {}, over({{"FEED_MODE", "ftp"}}, local),
       {"FEED_MODE in " + secrets + " is not a feed mode (sftp_internet, plain_ftp_lan or local_directory)"
        " (leave it out for the default, sftp_internet)"}},
      {"word for a flag", {}, over({{"AUTO_START", "nein"}}, local),
       {"AUTO_START in " + secrets + " is not a yes/no value (1, true, yes, 0, false or no)"
        " (leave it out for the default, 1)"}},
      {"stored override that does not convert", {{"mqtt_port", "hunter2"}}, local,
       {"mqtt_port in " + prefs + " is not a port (leave it out for the default, 8883)"}},
      {"no broker", {}, kLocal,
       {"MQTT_HOST is not set in " + secrets +
        ": the MQTT broker's address is needed (only --console runs without one)"}},
      {"empty broker", {}, over({{"MQTT_HOST", ""}}, kLocal),
       {"MQTT_HOST in " + secrets + " is empty: the MQTT broker's address is needed (only --console runs without one)"}},
      {"no LAN server and no Kafka host", {}, {{"MQTT_HOST", "127.0.0.1"}, {"FEED_MODE", "plain_ftp_lan"}},
       {"FTP_LAN_HOST is not set in " + secrets + ": feed mode plain_ftp_lan needs the LAN FTP server's address",
        "KAFKA_HOST is not set in " + secrets +
            ": feed mode plain_ftp_lan uses Kafka (unless PREFER_SOURCE is ftp), which needs its broker's address"}},
      {"placeholder left in place", {}, over({{"FTP_LAN_HOST", "192.0.2.10"}, {"PREFER_SOURCE", "ftp"}}, lan),
       {"FTP_LAN_HOST in " + secrets +
        " is the placeholder address 192.0.2.10: feed mode plain_ftp_lan needs the LAN FTP server's address"}},
      {"placeholder stored as an override", {{"kafka_host", "192.0.2.10"}}, lan,
       {"kafka_host in " + prefs + " is the placeholder address 192.0.2.10: feed mode plain_ftp_lan uses Kafka "
        "(unless PREFER_SOURCE is ftp), which needs its broker's address"}},
      {"Kafka off needs no Kafka host", {}, over({{"PREFER_SOURCE", "ftp"}}, {{"MQTT_HOST", "127.0.0.1"},
       {"FEED_MODE", "plain_ftp_lan"}, {"FTP_LAN_HOST", "127.0.0.2"}}), {}},
      {"no Kafka topic", {}, over({{"KAFKA_TOPIC", ""}}, lan),
       {"KAFKA_TOPIC in " + secrets + " is empty: Kafka needs the topic of the timing envelopes"}},
      {"SFTP by default", {}, {{"MQTT_HOST", "127.0.0.1"}},
       {"SFTP_HOST is not set in " + secrets + ": feed mode sftp_internet needs the SFTP server's address"}},
      {"local folder missing", {}, {{"MQTT_HOST", "127.0.0.1"}, {"FEED_MODE", "local_directory"}},
       {"LOCAL_CHANGES_PATH is not set in " + secrets +
        ": feed mode local_directory needs the folder of update archives"}},
      {"misspelt remote right", {}, over({{"REMOTE_SETTABLE", "session, mqtt_hots"}}, local),
       {"REMOTE_SETTABLE in " + secrets + " names no setting: mqtt_hots (did you mean mqtt_host?)"}},
      // Every mistake at once, so one edit fixes them all.
      {"several", {{"feed_timeout", "soon"}}, over({{"MQTT_PORT", "x"}, {"WHATEVER", "y"}}, kLocal),
       {"unknown key WHATEVER in " + secrets,
        "MQTT_PORT in " + secrets + " is not a port (leave it out for the default, 8883)",
        "feed_timeout in " + prefs + " is not a number of seconds above 0 and up to 86400 (leave it out for the "
        "default, 10)",
        "MQTT_HOST is not set in " + secrets +
            ": the MQTT broker's address is needed (only --console runs without one)"}},
  };
  // A fresh log per case, so lines from one case never reach another.
  for (const Case& c : cases) {
    test::LogLines log;
    const auto config = resolveBridgeConfig(c.overrides, c.secrets, log.sink(),
                                            {.secretsFile = secrets, .overridesFile = prefs, .publishing = c.publishing});
    // A resolved configuration counts as an empty problem list, which matches the good cases.
    const std::vector<std::string> problems = config ? std::vector<std::string>{} : config.error().problems;
    EXPECT_EQ(problems, c.problems) << c.name;
    // "hunter2" is placed only as a value under wrong keys, so finding it in any message would
    // mean a value was echoed.
    for (const std::string& p : problems) EXPECT_THAT(p, Not(HasSubstr("hunter2"))) << c.name;
  }
}

// Unknown keys in the preferences file are only logged, with a suggestion for a near spelling. The
// same mistake in the secrets file refuses the start.
TEST(BridgeConfig, AnUnknownStoredOverrideIsOnlyLogged) {
  test::LogLines log;
  const auto config = resolveBridgeConfig({{"poll_jitter", "3"}, {"sesion", "x"}}, over({{"MQTT_HOST", "h"}}, kLocal),
                                          log.sink(), {.overridesFile = "/s/preferences.json"});
  ASSERT_TRUE(config.has_value()) << config.error().joined();
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "PYXAPP config: unknown override poll_jitter in /s/preferences.json ignored",
                           "PYXAPP config: unknown override sesion in /s/preferences.json ignored (did you mean session?)",
                       }));
}

// A session name too long for a topic level would make every timing publish
// fail; it is refused by key at startup as a command would refuse it.
TEST(BridgeConfig, OverlongSessionIsRefusedByKey) {
  // One byte over the topic level limit.
  const std::string longName(TopicMapper::kMaxSessionLevelBytes + 1, 's');
  const std::string fromOverride = refusal({{"session", longName}});
  const std::string fromSecrets = refusal({}, {{"SESSION", longName}});
  EXPECT_THAT(fromOverride, ::testing::StartsWith("override \"session\" is refused: session name too long"));
  EXPECT_THAT(fromSecrets, ::testing::StartsWith("secrets entry \"SESSION\" is refused"));
  // Neither message may contain the rejected name itself.
  EXPECT_THAT(fromOverride + fromSecrets, Not(HasSubstr(longName)));
}

// Hosts are comma-separated and trimmed, lower-cased, and have empty items dropped, so "" gives an
// empty list. A port, a path, a space, an unclosed bracket or a lone dot refuses the whole text.
TEST(BridgeConfig, StatusHostsAreNamesOrRefused) {
  struct Case {
    std::string text;
    std::optional<std::vector<std::string>> expected;
  };
  const std::vector<Case> cases = {
      {"", std::vector<std::string>{}},
      {"bridge.local", std::vector<std::string>{"bridge.local"}},
      {"Bridge.Local, 10.0.0.5 ,[FE80::1],", std::vector<std::string>{"bridge.local", "10.0.0.5", "[fe80::1]"}},
      {"bridge.local:8080", std::nullopt},
      {"evil.example/path", std::nullopt},
      {"a b", std::nullopt},
      {"[::1", std::nullopt},
      {".", std::nullopt},
  };
  for (const Case& c : cases) {
    if (c.expected) {
      EXPECT_EQ(resolve({{"status_hosts", c.text}}).statusHosts, *c.expected) << c.text;
    } else {
      EXPECT_THAT(refusal({{"status_hosts", c.text}}), HasSubstr("\"status_hosts\" is not")) << c.text;
    }
  }
}

// An override replaces the secrets list whole: client.id from the secrets file is missing from
// `parsed`. Entries split on ';' and then on the first '=' only, so "a=b" stays the password's
// value.
TEST(BridgeConfig, KafkaOptionsAreParsedOrRefusedWhole) {
  const BridgeConfig parsed =
      resolve({{"kafka_options", "fetch.wait.max.ms=50; sasl.password=a=b"}}, {{"KAFKA_OPTIONS", "client.id=y"}});
  EXPECT_EQ(parsed.kafkaOptions,
            (std::vector<KafkaOption>{{"fetch.wait.max.ms", "50"}, {"sasl.password", "a=b"}}));
  EXPECT_EQ(resolve({}, {{"KAFKA_OPTIONS", "client.id=y"}}).kafkaOptions, (std::vector<KafkaOption>{{"client.id", "y"}}));

  // An entry without '=' refuses the whole text, and the message leaves that entry out.
  const std::string refused = refusal({{"kafka_options", "client.id=pit; hunter2"}});
  EXPECT_THAT(refused, HasSubstr("override \"kafka_options\" is refused"));
  EXPECT_THAT(refused, Not(HasSubstr("hunter2")));
}

// Remote rights come from the device's own file only: a stored override
// cannot grant them, and a granted key still has to convert.
TEST(BridgeConfig, RemoteSettingsAreGrantedOnlyByTheSecretsFile) {
  // The remote_settable override is ignored, so ftp_host is not granted. The secrets list is
  // trimmed and its trailing empty item dropped.
  const BridgeConfig granted = resolve({{"remote_settable", "ftp_host"}}, {{"REMOTE_SETTABLE", " ftp_port , mqtt_host,"}});
  EXPECT_EQ(granted.remoteSettable, (std::set<std::string>{"ftp_port", "mqtt_host"}));
  struct Case {
    std::string key;
    std::string value;
    std::optional<std::string> refusal;
  };
  // remoteOverrideRefusal first rejects unknown keys and remote_settable itself, then keys not
  // granted, then values that do not convert. Valid values are accepted even where they would
  // leave the feed mode unusable.
  const Case cases[] = {
      {"session", "Race 2", std::nullopt},
      {"ftp_port", "2121", std::nullopt},
      {"ftp_port", "http", R"(override "ftp_port" is not a port)"},
      {"auto_start", "False", std::nullopt},
      {"auto_start", "maybe", R"(override "auto_start" is not a yes/no value (1, true, yes, 0, false or no))"},
      {"feed_mode", "ftp",
       R"(override "feed_mode" is not a feed mode (sftp_internet, plain_ftp_lan or local_directory))"},
      // What the feed mode then needs is the whole configuration's concern.
      {"feed_mode", "plain_ftp_lan", std::nullopt},
      {"ftp_host", "evil.example", R"(setting "ftp_host" may not be changed remotely on this device (REMOTE_SETTABLE in its secrets file can allow it))"},
      {"remote_settable", "ftp_host", R"(unknown setting "remote_settable")"},
      {"nonsense", "", R"(unknown setting "nonsense")"},
  };
  // std::nullopt means the change is accepted.
  for (const Case& c : cases) {
    EXPECT_EQ(remoteOverrideRefusal(c.key, c.value, granted.remoteSettable), c.refusal) << c.key << "=" << c.value;
  }
}

// Each row sets one key and checks all three results, so a text for one setting must leave the
// other two at their defaults.
TEST(BridgeConfig, FlagsAndPreferredSourceAcceptTheirFormsAndRefuseTheRest) {
  struct Case {
    std::string key;
    std::string text;
    bool autoStart;
    bool ethernetOnly;
    std::optional<FeedKind> prefer;
    // Only the rows that must be refused set this; the flag columns are then unused.
    bool refused = false;
  };
  const std::vector<Case> cases = {
      {"auto_start", "0", false, false, std::nullopt},
      {"auto_start", "false", false, false, std::nullopt},
      {"auto_start", "No", false, false, std::nullopt},
      {"auto_start", "YES", true, false, std::nullopt},
      {"AUTO_START", "", true, false, std::nullopt},
      {"AUTO_START", "0", false, false, std::nullopt},
      {"AUTO_START", "off", true, false, std::nullopt, true},
      {"ftp_eth_only", "1", true, true, std::nullopt},
      {"ftp_eth_only", "True", true, true, std::nullopt},
      {"ftp_eth_only", "yes", true, true, std::nullopt},
      {"ftp_eth_only", "01", true, false, std::nullopt, true},
      {"ftp_eth_only", "y", true, false, std::nullopt, true},
      {"FTP_LAN_ETHERNET_ONLY", "true", true, true, std::nullopt},
      {"FTP_LAN_ETHERNET_ONLY", "no", true, false, std::nullopt},
      {"prefer_source", "kafka", true, false, FeedKind::kafka},
      {"prefer_source", "ftp", true, false, FeedKind::ftp},
      {"prefer_source", "FTP", true, false, std::nullopt, true},
      {"prefer_source", "auto", true, false, std::nullopt, true},
      {"PREFER_SOURCE", "", true, false, std::nullopt},
      {"PREFER_SOURCE", "kafka", true, false, FeedKind::kafka},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.text);
    // An upper-case first letter marks a secrets key; otherwise the text goes in as an override.
    const bool isSecret = c.key.front() >= 'A' && c.key.front() <= 'Z';
    const SettingsMap one = {{c.key, c.text}};
    const SettingsMap overrides = isSecret ? SettingsMap{} : one;
    const SettingsMap secrets = isSecret ? one : SettingsMap{};
    if (c.refused) {
      // Only the shared " is not " part is checked, since the wording differs between the two
      // files.
      EXPECT_THAT(refusal(overrides, secrets), HasSubstr(" is not "));
      continue;
    }
    // The table shows that yes/no values accept 0/1/true/false/yes/no in any letter case but not
    // "01", "y" or "off". prefer_source is lower-case only, and an empty secrets entry keeps the
    // default.
    const BridgeConfig config = resolve(overrides, secrets);
    EXPECT_EQ(config.autoStart, c.autoStart);
    EXPECT_EQ(config.ftpLan.useEthernetOnly, c.ethernetOnly);
    EXPECT_EQ(config.preferSource, c.prefer);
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
  };
  const SettingsMap secrets = {{"FTP_LAN_HOST", "127.0.0.2"}, {"FTP_LAN_PORT", "2121"},
                               {"SFTP_HOST", "127.0.0.3"},    {"SFTP_PORT", "2222"}, {"KAFKA_HOST", "127.0.0.4"}};
  // Modes must match exactly: no upper case, no trailing space, no short names.
  for (const std::string mode : {"PLAIN_FTP_LAN", "plain_ftp_lan ", "ftp", "sftp"}) {
    EXPECT_THAT(refusal({{"feed_mode", mode}}, secrets), HasSubstr("\"feed_mode\" is not a feed mode")) << mode;
  }
  for (const Case& c : cases) {
    // The empty prefer_source override counts as absent, so those rows see the automatic choice.
    const BridgeConfig config = resolve({{"feed_mode", c.mode}, {"prefer_source", c.prefer}}, secrets);
    EXPECT_EQ(config.feedMode, c.expected) << c.mode;
    EXPECT_EQ(config.feedHost, c.feedHost) << c.mode;
    EXPECT_EQ(config.feedPort, c.feedPort) << c.mode;
    // Kafka runs only in plain_ftp_lan, and not when PREFER_SOURCE is ftp. local_directory has no
    // feed server, so its host is "" and its port 0.
    EXPECT_EQ(config.kafkaUsed(), c.kafka) << c.mode << " prefer=" << c.prefer;
    // Both transports are configured whichever one runs.
    EXPECT_EQ(config.ftpLan.candidates, (std::vector<ConnectionCandidate>{{"127.0.0.2", 2121}})) << c.mode;
    EXPECT_EQ(config.sftp.candidates, (std::vector<ConnectionCandidate>{{"127.0.0.3", 2222}})) << c.mode;
  }
  // Each mode's raw text must read back as the same mode.
  for (const FeedMode mode : {FeedMode::sftpInternet, FeedMode::plainFtpLan, FeedMode::localDirectory}) {
    EXPECT_EQ(feedModeFromRaw(rawValue(mode)), mode);
  }
}

TEST(BridgeConfig, StatusListenAddress) {
  struct Case {
    std::string text;
    // The outer optional marks refusal. The inner one is empty for "off", which turns the status
    // listener off.
    std::optional<std::optional<ListenAddress>> expected;  // none: refused
  };
  const std::nullopt_t refused = std::nullopt;
  // The host is needed, the port is needed and must be a port number, and a leading '+' is
  // accepted. IPv6 needs brackets, which are removed from the stored host; "OFF" is refused
  // because only lower case means off.
  const std::vector<Case> cases = {
      {"off", std::optional<ListenAddress>{}},
      {"0.0.0.0:9000", ListenAddress{"0.0.0.0", 9000}},
      {"localhost:+80", ListenAddress{"localhost", 80}},
      {"[::1]:8081", ListenAddress{"::1", 8081}},
      {"OFF", refused},
      {"::1:8081", refused},
      {"127.0.0.1", refused},
      {":8080", refused},
      {"[]:8080", refused},
      {"127.0.0.1:http", refused},
      {"127.0.0.1:65536", refused},
  };
  for (const Case& c : cases) {
    if (c.expected) {
      EXPECT_EQ(resolve({{"status_listen", c.text}}).statusListen, *c.expected) << c.text;
    } else {
      EXPECT_THAT(refusal({{"status_listen", c.text}}), HasSubstr("\"status_listen\" is not")) << c.text;
    }
  }
}

// The line shows the password only as its length. The topic appears only when Kafka is used, and
// local mode shows feedPath instead of feedHost.
TEST(BridgeConfig, StartLogLine) {
  struct Case {
    std::string name;
    SettingsMap overrides;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"sftp by default", {},
       "PYXAPP start: feed=sftp_internet feedHost=127.0.0.3:22 kafkaPrimary=off prefer=auto "
       "session=Prologue Session 1 mqtt=:8883 user= pwLen=0"},
      {"lan with kafka",
       {{"feed_mode", "plain_ftp_lan"}, {"ftp_host", "127.0.0.2"}, {"kafka_host", "127.0.0.4"},
        {"kafka_port", "19093"}, {"kafka_topic", "t.x"}, {"session", "Race 1"}, {"mqtt_host", "127.0.0.5"},
        {"mqtt_port", "1883"}, {"mqtt_user", "bridge"}, {"mqtt_pass", "s3cret"}},
       "PYXAPP start: feed=plain_ftp_lan feedHost=127.0.0.2:21 kafkaPrimary=127.0.0.4:19093 topic=t.x "
       "prefer=auto session=Race 1 mqtt=127.0.0.5:1883 user=bridge pwLen=6"},
      {"lan preferring ftp", {{"feed_mode", "plain_ftp_lan"}, {"ftp_host", "127.0.0.2"}, {"prefer_source", "ftp"}},
       "PYXAPP start: feed=plain_ftp_lan feedHost=127.0.0.2:21 kafkaPrimary=off prefer=ftp "
       "session=Prologue Session 1 mqtt=:8883 user= pwLen=0"},
      {"sftp preferring kafka", {{"prefer_source", "kafka"}},
       "PYXAPP start: feed=sftp_internet feedHost=127.0.0.3:22 kafkaPrimary=off prefer=kafka "
       "session=Prologue Session 1 mqtt=:8883 user= pwLen=0"},
      {"local folder", {{"feed_mode", "local_directory"}, {"local_path", "/srv/feed"}},
       "PYXAPP start: feed=local_directory feedPath=/srv/feed kafkaPrimary=off prefer=auto "
       "session=Prologue Session 1 mqtt=:8883 user= pwLen=0"},
      // Characters as a person counts them: "ä" in two bytes, "é" as e plus a combining accent.
      {"multibyte password", {{"mqtt_pass", "p\xc3\xa4ss e\xcc\x81"}},
       "PYXAPP start: feed=sftp_internet feedHost=127.0.0.3:22 kafkaPrimary=off prefer=auto "
       "session=Prologue Session 1 mqtt=:8883 user= pwLen=6"},
  };
  const SettingsMap sftp = {{"SFTP_HOST", "127.0.0.3"}};
  for (const Case& c : cases) {
    // An empty base leaves FEED_MODE unset, so the feed mode defaults to sftp_internet, with its
    // host taken from `sftp`.
    const BridgeConfig config = resolve(c.overrides, sftp, {});
    EXPECT_EQ(config.startLogLine(), c.line) << c.name;
    // The test password must not appear in the line in any case.
    EXPECT_THAT(config.startLogLine(), Not(HasSubstr("s3cret"))) << c.name;
  }
  // A username reset to none logs "nil", while an empty one logs nothing after "user=".
  BridgeConfig absent = resolve({});
  absent.mqtt.username.reset();
  absent.mqtt.password.reset();
  EXPECT_THAT(absent.startLogLine(), ::testing::EndsWith(" user=nil pwLen=0"));
}

// A secrets file holding `entries`, written as an operator would.
std::string plist(const SettingsMap& entries) {
  // Keys and values are not escaped, so entries must be plain text; the ampersand case writes its
  // own XML for that reason.
  std::string xml = "<?xml version=\"1.0\"?><plist><dict>";
  for (const auto& [key, value] : entries) xml += "<key>" + key + "</key><string>" + value + "</string>";
  return xml + "</dict></plist>";
}

// kLocal plus a broker address, for loads that publish to a broker.
const SettingsMap kLocalBroker = over({{"MQTT_HOST", "127.0.0.1"}}, kLocal);

TEST(BridgeConfig, LoadReadsBothFilesInOrder) {
  test::TempDir dir;
  const auto configDir = dir.path() / "config";
  const auto stateDir = dir.path() / "state";
  // Mode 0644 makes the secrets file readable by others, which must give a warning but not a
  // refusal.
  test::writeFile(configDir / "Secrets.plist",
                  plist(over({{"SESSION", "From Secrets"}, {"MQTT_PASSWORD", "s3cret"}}, kLocalBroker)), 0644);
  test::writeFile(stateDir / "preferences.json",
                  R"({"pyx.runtimeOverrides":{"session":"From Override","mqtt_host":""}})");
  test::LogLines log;
  const auto c = BridgeConfig::load(configDir, stateDir, Publishing::broker, log.sink());
  ASSERT_TRUE(c.has_value()) << c.error().joined();
  EXPECT_EQ(c->session, "From Override");
  EXPECT_EQ(c->mqtt.host, "127.0.0.1");
  EXPECT_EQ(c->mqtt.password, "s3cret");
  EXPECT_THAT(log.joined(), HasSubstr("readable by group or others"));
  // The warning must not quote the password.
  EXPECT_THAT(log.joined(), Not(HasSubstr("s3cret")));
}

// What stops a start in the files themselves, each named with its path.
TEST(BridgeConfig, LoadRefusesFilesItCannotUse) {
  struct Case {
    std::string name;
    std::optional<std::string> secrets;  // none: no file
    std::string preferences;             // empty: no file
    // Each placeholder is replaced below by the test's real folder before comparing.
    std::string problem;                 // CONFIG and STATE stand for the folders
  };
  const std::vector<Case> cases = {
      {"no secrets file", std::nullopt, "",
       "the secrets file CONFIG/Secrets.plist does not exist (start from contrib/Secrets.plist.example, or name "
       "its folder with --config-dir)"},
      {"unescaped ampersand",
       "<plist><dict><key>MQTT_HOST</key><string>127.0.0.1</string>\n<key>MQTT_PASSWORD</key><string>a&b</string>"
       "</dict></plist>",
       "", "the secrets file CONFIG/Secrets.plist is not a property list of strings: line 2: not well-formed "
       "(invalid token)"},
      {"array at top", "<plist><array><string>SESSION</string></array></plist>", "",
       "the secrets file CONFIG/Secrets.plist is not a property list of strings: line 1: top level is not a dict"},
      {"integer entry", "<plist><dict><key>MQTT_PORT</key><integer>1883</integer></dict></plist>", "",
       "MQTT_PORT in CONFIG/Secrets.plist is not a <string>"},
      {"number stored as an override", plist(kLocalBroker), R"({"pyx.runtimeOverrides":{"auto_start":0}})",
       "auto_start in STATE/preferences.json is not a string"},
      {"stored override that does not convert", plist(kLocalBroker),
       R"({"pyx.runtimeOverrides":{"mqtt_inflight":"lots"}})",
       "mqtt_inflight in STATE/preferences.json is not a number from 1 to 65535 (leave it out for the default, 64)"},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    const auto configDir = dir.path() / "config";
    const auto stateDir = dir.path() / "state";
    if (c.secrets) test::writeFile(configDir / "Secrets.plist", *c.secrets);
    if (!c.preferences.empty()) test::writeFile(stateDir / "preferences.json", c.preferences);
    test::LogLines log;
    const auto config = BridgeConfig::load(configDir, stateDir, Publishing::broker, log.sink());
    ASSERT_FALSE(config.has_value()) << c.name;
    std::string expected = c.problem;
    // Only the first occurrence of each token is replaced, and each expected message has at most
    // one of each.
    for (const auto& [token, folder] : {std::pair{"CONFIG", configDir}, std::pair{"STATE", stateDir}}) {
      if (const std::size_t at = expected.find(token); at != std::string::npos) {
        // Replacing with folder.string() gives the same text as the paths the loader builds from
        // those folders.
        expected.replace(at, std::string_view(token).size(), folder.string());
      }
    }
    // Each case expects exactly one problem: a broken file stops any further checks.
    EXPECT_EQ(config.error().problems, std::vector<std::string>{expected}) << c.name;
  }
}

// The preferences file is the bridge's own: one it cannot read is set aside
// by the next setting command, so a start goes on without it.
TEST(BridgeConfig, LoadGoesOnWithoutAnUnreadablePreferencesFile) {
  test::TempDir dir;
  test::writeFile(dir.path() / "Secrets.plist", plist(kLocalBroker));
  // Truncated JSON, so the file cannot be parsed.
  test::writeFile(dir.path() / "preferences.json", "{\"pyx.runtimeOverrides\":");
  test::LogLines log;
  const auto config = BridgeConfig::load(dir.path(), dir.path(), Publishing::broker, log.sink());
  ASSERT_TRUE(config.has_value()) << config.error().joined();
  EXPECT_EQ(config->session, "Prologue Session 1");
  // Exactly one warning line, and the default session shows that no overrides were applied.
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_THAT(log.lines[0], HasSubstr("preferences file"));
}

TEST(BridgeConfig, MergedOverridesApplyAtTheNextLoad) {
  test::TempDir dir;
  test::LogLines log;
  test::writeFile(dir.path() / "Secrets.plist",
                  plist(over({{"SESSION", "S"}, {"FTP_LAN_HOST", "127.0.0.2"}, {"KAFKA_HOST", "127.0.0.3"}},
                             kLocalBroker)));
  const auto load = [&] { return BridgeConfig::load(dir.path(), dir.path(), Publishing::broker, log.sink()).value(); };
  OverrideStore store = OverrideStore::inStateDir(dir.path(), log.sink());
  // merge returns true on success; these overrides take effect only at the next load.
  ASSERT_TRUE(store.merge({{"session", "Race 2"}, {"feed_mode", "plain_ftp_lan"}}));
  const BridgeConfig c = load();
  EXPECT_EQ(c.session, "Race 2");
  EXPECT_EQ(c.feedMode, FeedMode::plainFtpLan);
  // An empty value removes the override, so the session goes back to "S" from the secrets file.
  ASSERT_TRUE(store.merge({{"session", ""}}));
  EXPECT_EQ(load().session, "S");
  // No log lines: neither the merges nor the loads produced a warning.
  EXPECT_THAT(log.lines, IsEmpty());
}

// A setting command may name only valid values and still leave the feed
// mode without what it needs: the next start would refuse it, so the
// command is refused first.
TEST(BridgeConfig, ChangesAreRefusedWhenTheNextStartWouldBe) {
  test::TempDir dir;
  test::LogLines log;
  test::writeFile(dir.path() / "Secrets.plist", plist(over({{"FTP_LAN_HOST", "127.0.0.2"}}, kLocalBroker)));
  OverrideStore store = OverrideStore::inStateDir(dir.path(), log.sink());
  // With ftp preferred, plain_ftp_lan needs no Kafka host, so the second check below passes.
  ASSERT_TRUE(store.merge({{"prefer_source", "ftp"}}));
  const auto refusalAfter = [&](const SettingsMap& changes) {
    return BridgeConfig::refusalAfter(dir.path(), dir.path(), changes, Publishing::broker, log.sink());
  };
  const std::string secrets = (dir.path() / "Secrets.plist").string();
  // std::nullopt means the stored overrides plus the proposed changes would still start.
  EXPECT_EQ(refusalAfter({{"session", "Race 2"}}), std::nullopt);
  EXPECT_EQ(refusalAfter({{"feed_mode", "plain_ftp_lan"}}), std::nullopt);
  // Clearing prefer_source in the same change makes Kafka required again, and the secrets file has
  // no KAFKA_HOST.
  EXPECT_EQ(refusalAfter({{"feed_mode", "plain_ftp_lan"}, {"prefer_source", ""}}),
            "the configuration would not start: KAFKA_HOST is not set in " + secrets +
                ": feed mode plain_ftp_lan uses Kafka (unless PREFER_SOURCE is ftp), which needs its broker's address");
  // The refusal carries the start problem behind a fixed prefix.
  EXPECT_EQ(refusalAfter({{"feed_mode", "sftp_internet"}}),
            "the configuration would not start: SFTP_HOST is not set in " + secrets +
                ": feed mode sftp_internet needs the SFTP server's address");
}

TEST(BridgeConfig, ARelativeLocalFolderIsTakenFromTheConfigurationFolder) {
  test::TempDir dir;
  test::LogLines log;
  test::writeFile(dir.path() / "Secrets.plist", plist(kLocalBroker));
  // The same folder serves as both config and state directory, so the override store and the
  // loader see the same files.
  const auto load = [&] { return BridgeConfig::load(dir.path(), dir.path(), Publishing::broker, log.sink()).value(); };
  OverrideStore store = OverrideStore::inStateDir(dir.path(), log.sink());
  ASSERT_TRUE(store.merge({{"local_path", "archives/../updates"}}));
  // The relative path is joined to the configuration folder and normalised: "archives/../updates"
  // becomes <dir>/updates.
  EXPECT_EQ(load().localPath, (dir.path() / "updates").string());
  ASSERT_TRUE(store.merge({{"local_path", "/srv/feed"}}));
  // An absolute path is kept as it is.
  EXPECT_EQ(load().localPath, "/srv/feed");
}

}  // namespace
}  // namespace pyx
