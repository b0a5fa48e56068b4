// Settings resolution: the table of settings, their conversions and the
// start log line.
#include "app/config/bridge_config.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <set>

#include "app/config/nearest_key.h"
#include "core/base/log_priority.h"
#include "app/config/override_store.h"
#include "app/config/secrets_plist.h"
#include "kafka/kafka_options.h"
#include "core/base/parse_integer.h"
#include "core/publish/topic_mapper.h"

namespace pyx {
namespace {

// Built-in defaults. The addresses are documentation placeholders: every
// site replaces them in its secrets file.
constexpr std::string_view kDefaultLanHost = "192.0.2.10";
constexpr std::string_view kDefaultSftpHost = "198.51.100.10";
constexpr std::string_view kDefaultChangesPath = "PYX/Event/Series/Session/Changes";
constexpr std::string_view kDefaultSession = "Prologue Session 1";
constexpr std::string_view kDefaultClientId = "pyx-iphone-bridge";
constexpr std::string_view kDefaultStatusListen = "127.0.0.1:8080";
constexpr std::uint16_t kDefaultFtpPort = 21;
constexpr std::uint16_t kDefaultSftpPort = 22;
constexpr std::uint16_t kDefaultMqttPort = 8883;
constexpr std::uint16_t kDefaultKafkaPort = 9093;
constexpr int kDefaultInflight = 64;
// MQTT packet identifiers are 16 bits, so no more can be in flight.
constexpr int kMaxInflight = 65535;
// The outbox holds what the broker has not confirmed yet: a minute of a
// busy feed is a few MiB. Below 64 KiB a single large message would not fit;
// above 1 GiB a small device would run out of memory first.
constexpr std::int64_t kDefaultOutboxBytes = 64 << 20;
constexpr std::int64_t kMinOutboxBytes = 64 << 10;
constexpr std::int64_t kMaxOutboxBytes = std::int64_t{1} << 30;
// One poll step of the backup feed holds its archives and their documents
// together. An update is a few hundred kilobytes: below 1 MiB a busy
// session's larger updates would be refused; above 1 GiB a small device
// would run out of memory first.
constexpr std::int64_t kDefaultPollMemoryBytes = 64 << 20;
constexpr std::int64_t kMinPollMemoryBytes = 1 << 20;
constexpr std::int64_t kMaxPollMemoryBytes = std::int64_t{1} << 30;
constexpr double kDefaultFeedTimeout = 10;
constexpr double kMaxFeedTimeout = 86400;

// Where one setting is looked up: the override key, then up to two secrets
// keys in order.
struct Keys {
  std::string_view overrideKey;
  std::string_view secretsKey;
  std::string_view secondSecretsKey = {};
};

// A setting's text and where it came from.
struct Found {
  std::string text;
  std::string where;  // "MQTT_PORT in /etc/pyx-bridge/Secrets.plist", or "override \"mqtt_port\""
  std::string_view overrideKey;  // the setting's
};

// Every key the settings table looks up: the keys the two files may hold.
struct KnownKeys {
  std::set<std::string, std::less<>> overrideKeys;
  std::set<std::string, std::less<>> secretsKeys;
  std::map<std::string, std::string, std::less<>> secretsKeyOf;  // by override key
};

// One mistake: the sentence, and what the default would have been (told at
// startup, not in a command's refusal).
struct Problem {
  std::string overrideKey;
  std::string text;
  std::string fallback;
};

class Resolver {
 public:
  // `consulted`, when given, collects every key looked up: the keys the
  // two files may name.
  Resolver(const SettingsMap& overrides, const SettingsMap& secrets, const ResolveContext& context,
           KnownKeys* consulted = nullptr)
      : overrides_(overrides), secrets_(secrets), context_(context), consulted_(consulted) {}

  std::optional<Found> find(const Keys& keys) const {
    if (consulted_) {
      if (!keys.overrideKey.empty()) {
        consulted_->overrideKeys.emplace(keys.overrideKey);
        consulted_->secretsKeyOf.emplace(keys.overrideKey, keys.secretsKey);
      }
      for (const std::string_view key : {keys.secretsKey, keys.secondSecretsKey}) {
        if (!key.empty()) consulted_->secretsKeys.emplace(key);
      }
    }
    if (const auto it = overrides_.find(keys.overrideKey);
        !keys.overrideKey.empty() && it != overrides_.end() && !it->second.empty()) {
      return Found{it->second, overrideName(keys.overrideKey), keys.overrideKey};
    }
    for (const std::string_view key : {keys.secretsKey, keys.secondSecretsKey}) {
      if (key.empty()) continue;
      if (const auto it = secrets_.find(key); it != secrets_.end()) {
        return Found{it->second, secretsName(key), keys.overrideKey};
      }
    }
    return std::nullopt;
  }

  std::string text(const Keys& keys, std::string_view fallback) const {
    std::optional<Found> found = find(keys);
    return found ? std::move(found->text) : std::string(fallback);
  }

  // Absent when unset or empty: an empty path or fingerprint means none.
  std::optional<std::string> optionalText(const Keys& keys) const {
    std::optional<Found> found = find(keys);
    if (!found || found->text.empty()) return std::nullopt;
    return std::move(found->text);
  }

  // Converts the found text; an empty text gives the default, a failed
  // conversion a problem (and the default, so resolving can go on and find
  // every other mistake).
  template <class T, class Convert>
  T convert(const Keys& keys, T fallback, std::string_view fallbackText, std::string_view expected,
            Convert conv) const {
    const std::optional<Found> found = find(keys);
    if (!found || found->text.empty()) return fallback;
    if (std::optional<T> value = conv(found->text)) return *std::move(value);
    invalid(*found, "is not " + std::string(expected), fallbackText);
    return fallback;
  }

  void invalid(const Found& found, std::string_view why, std::string_view fallbackText) const {
    problems_.push_back(Problem{std::string(found.overrideKey), found.where + " " + std::string(why), std::string(fallbackText)});
  }

  // Whether the setting under `overrideKey` did not read.
  bool failed(std::string_view overrideKey) const {
    return std::ranges::any_of(problems_, [&](const Problem& p) { return p.overrideKey == overrideKey; });
  }

  // A problem when `value`, the setting's resolved text, is empty or one of
  // the built-in placeholder addresses while `needed` says what needs it.
  void require(const Keys& keys, std::string_view value, std::string_view needed) const {
    const bool placeholder = value == kDefaultLanHost || value == kDefaultSftpHost;
    if (!value.empty() && !placeholder) return;
    const std::optional<Found> found = find(keys);
    std::string text;
    if (!found) {
      text = std::string(keys.secretsKey) + " is not set in " + secretsFileName();
    } else if (placeholder) {
      text = found->where + " is the placeholder address " + std::string(value);
    } else {
      text = found->where + " is empty";
    }
    gaps_.push_back(text + ": " + std::string(needed));
  }

  Publishing publishing() const { return context_.publishing; }
  const std::vector<Problem>& problems() const { return problems_; }
  const std::vector<std::string>& gaps() const { return gaps_; }

 private:
  std::string overrideName(std::string_view key) const {
    if (context_.overridesFile.empty()) return "override \"" + std::string(key) + "\"";
    return std::string(key) + " in " + context_.overridesFile;
  }
  std::string secretsName(std::string_view key) const {
    if (context_.secretsFile.empty()) return "secrets entry \"" + std::string(key) + "\"";
    return std::string(key) + " in " + context_.secretsFile;
  }
  std::string secretsFileName() const {
    return context_.secretsFile.empty() ? "the secrets file" : context_.secretsFile;
  }

  const SettingsMap& overrides_;
  const SettingsMap& secrets_;
  const ResolveContext& context_;
  KnownKeys* consulted_;
  mutable std::vector<Problem> problems_;
  mutable std::vector<std::string> gaps_;
};

// Ports of the unsigned settings: digits with an optional "+", up to 65535.
std::optional<std::uint16_t> unsignedPort(std::string_view text) { return parseInteger<std::uint16_t>(text, false); }

// Ports of the feed servers are read as signed integers; one outside the
// range of a port cannot be carried and counts as invalid.
std::optional<std::uint16_t> signedPort(std::string_view text) {
  const std::optional<std::int64_t> value = parseInteger<std::int64_t>(text, true);
  if (!value || *value < 0 || *value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

std::optional<int> inflight(std::string_view text) {
  const std::optional<std::int64_t> value = parseInteger<std::int64_t>(text, false);
  if (!value || *value < 1 || *value > kMaxInflight) return std::nullopt;
  return static_cast<int>(*value);
}

// A number of bytes, digits only, from `min` to `max`.
auto bytesBetween(std::int64_t min, std::int64_t max) {
  return [min, max](std::string_view text) -> std::optional<std::int64_t> {
    const std::optional<std::int64_t> value = parseInteger<std::int64_t>(text, false);
    if (!value || *value < min || *value > max) return std::nullopt;
    return value;
  };
}

// Yes/no settings: what people write in a file, in any letter case.
std::optional<bool> flag(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "1" || lower == "true" || lower == "yes") return true;
  if (lower == "0" || lower == "false" || lower == "no") return false;
  return std::nullopt;
}

constexpr std::string_view kFlagForms = "a yes/no value (1, true, yes, 0, false or no)";

std::optional<double> seconds(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  if (!(value > 0) || value > kMaxFeedTimeout) return std::nullopt;
  return value;
}


// User-perceived characters (grapheme clusters), which is what an operator
// counts when checking the length of a password.
std::size_t characterCount(std::string_view text) {
  if (text.empty()) return 0;
  UErrorCode status = U_ZERO_ERROR;
  const std::unique_ptr<UText, decltype(&utext_close)> utext(
      utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status), &utext_close);
  const std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> breaks(
      ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status), &ubrk_close);
  if (U_FAILURE(status) || !utext || !breaks) return text.size();
  ubrk_setUText(breaks.get(), utext.get(), &status);
  if (U_FAILURE(status)) return text.size();
  std::size_t count = 0;
  while (ubrk_next(breaks.get()) != UBRK_DONE) ++count;
  return count;
}

}  // namespace

std::string_view rawValue(FeedMode mode) {
  switch (mode) {
    case FeedMode::sftpInternet:
      return "sftp_internet";
    case FeedMode::plainFtpLan:
      return "plain_ftp_lan";
    case FeedMode::localDirectory:
      return "local_directory";
  }
  return "sftp_internet";
}

std::optional<FeedMode> feedModeFromRaw(std::string_view raw) {
  for (const FeedMode mode : {FeedMode::sftpInternet, FeedMode::plainFtpLan, FeedMode::localDirectory}) {
    if (raw == rawValue(mode)) return mode;
  }
  return std::nullopt;
}

std::string ConfigError::joined() const {
  std::string text;
  for (const std::string& problem : problems) text += (text.empty() ? "" : "; ") + problem;
  return text;
}

namespace {

BridgeConfig resolveWith(const Resolver& r);

// The keys of the two files, from the settings table itself.
const KnownKeys& knownKeys() {
  static const KnownKeys keys = [] {
    KnownKeys known;
    const SettingsMap none;
    const ResolveContext context;
    resolveWith(Resolver(none, none, context, &known));
    known.overrideKeys.emplace("log_level");  // stored for the log, not a setting of a start
    return known;
  }();
  return keys;
}

std::string didYouMean(std::string_view key, const std::set<std::string, std::less<>>& known) {
  const std::optional<std::string> nearest = nearestKey(key, known);
  return nearest ? " (did you mean " + *nearest + "?)" : "";
}

}  // namespace

std::expected<BridgeConfig, ConfigError> resolveBridgeConfig(const SettingsMap& overrides, const SettingsMap& secrets,
                                                             const LogSink& log, const ResolveContext& context) {
  const KnownKeys& known = knownKeys();
  ConfigError error;
  const std::string secretsFile = context.secretsFile.empty() ? "the secrets file" : context.secretsFile;
  for (const auto& [key, value] : secrets) {
    if (known.secretsKeys.contains(key)) continue;
    // An override's spelling, which people copy from a command: its own
    // entry, whatever the edit distance.
    const auto spelling = known.secretsKeyOf.find(key);
    error.problems.push_back("unknown key " + key + " in " + secretsFile +
                             (spelling != known.secretsKeyOf.end() ? " (did you mean " + spelling->second + "?)"
                                                                   : didYouMean(key, known.secretsKeys)));
  }
  // Setting commands store only known keys: an unknown one was stored by
  // another version of the program, and must not keep this one from
  // starting.
  for (const auto& [key, value] : overrides) {
    if (!known.overrideKeys.contains(key)) {
      log(logWarning("PYXAPP config: unknown override " + key +
          (context.overridesFile.empty() ? "" : " in " + context.overridesFile) + " ignored" +
          didYouMean(key, known.overrideKeys)));
    }
  }
  const Resolver r(overrides, secrets, context);
  BridgeConfig config = resolveWith(r);
  for (const Problem& problem : r.problems()) {
    error.problems.push_back(problem.text + " (leave it out for the default, " + problem.fallback + ")");
  }
  for (const std::string& name : config.remoteSettable) {
    if (!known.overrideKeys.contains(name)) {
      error.problems.push_back("REMOTE_SETTABLE in " + secretsFile + " names no setting: " + name +
                               didYouMean(name, known.overrideKeys));
    }
  }
  error.problems.insert(error.problems.end(), r.gaps().begin(), r.gaps().end());
  if (!error.problems.empty()) return std::unexpected(std::move(error));
  return config;
}

std::optional<std::string> overrideRefusal(std::string_view key, std::string_view value) {
  const std::string name(key);
  if (!knownKeys().overrideKeys.contains(name)) return "unknown setting \"" + name + "\"";
  // An empty value removes the override; the rest must read as the startup
  // configuration reads it, or it would be stored only to be refused there.
  if (value.empty()) return std::nullopt;
  if (name == "log_level") {
    if (logPriorityNamed(value)) return std::nullopt;
    return "unknown log level \"" + std::string(value) + "\" (" + logPriorityNames() + ")";
  }
  const SettingsMap overrides{{name, std::string(value)}};
  const SettingsMap none;
  const ResolveContext context;
  const Resolver r(overrides, none, context);
  resolveWith(r);
  // What the feed mode needs is the whole configuration's concern, not this
  // one setting's.
  if (r.problems().empty()) return std::nullopt;
  return r.problems().front().text;
}

std::optional<std::string> remoteOverrideRefusal(std::string_view key, std::string_view value,
                                                 const std::set<std::string>& alsoSettable) {
  // What an operator changes from a console during a meeting. Everything
  // else stays with whoever may edit the device's own files.
  static const std::set<std::string, std::less<>> kRemotelySettable = {
      "auto_start",   "feed_mode",   "feed_timeout",        "ftp_eth_only", "ftp_path",  "health_quiet",
      "kafka_group",  "kafka_topic", "log_level",           "mqtt_inflight", "mqtt_outbox_bytes",
      "prefer_source", "session",    "sftp_path",
  };
  if (!kRemotelySettable.contains(key) && !alsoSettable.contains(std::string(key))) {
    std::optional<std::string> unknown = overrideRefusal(key, "");
    if (unknown) return unknown;
    return "setting \"" + std::string(key) +
           "\" may not be changed remotely on this device (REMOTE_SETTABLE in its secrets file can allow it)";
  }
  return overrideRefusal(key, value);
}

namespace {

// "key,key,..." as setting names; blanks around names are dropped.
std::set<std::string> settingNames(std::string_view text) {
  std::set<std::string> names;
  while (!text.empty()) {
    const std::size_t comma = std::min(text.find(','), text.size());
    std::string_view name = text.substr(0, comma);
    text.remove_prefix(std::min(comma + 1, text.size()));
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (!name.empty()) names.emplace(name);
  }
  return names;
}

BridgeConfig resolveWith(const Resolver& r) {
  BridgeConfig c;

  c.session = r.text({"session", "SESSION"}, kDefaultSession);
  if (const std::optional<std::string> problem = TopicMapper::sessionProblem(c.session)) {
    r.invalid(*r.find({"session", "SESSION"}), "is refused: " + *problem, kDefaultSession);
    c.session = kDefaultSession;
  }
  c.feedMode = r.convert({"feed_mode", "FEED_MODE"}, FeedMode::sftpInternet, "sftp_internet",
                         "a feed mode (sftp_internet, plain_ftp_lan or local_directory)", feedModeFromRaw);
  const std::string sftpPath = r.text({"sftp_path", "SFTP_SESSION_PATH"}, kDefaultChangesPath);
  const std::string ftpHost = r.text({"ftp_host", "FTP_LAN_HOST"}, kDefaultLanHost);
  const std::uint16_t ftpPort = r.convert({"ftp_port", "FTP_LAN_PORT"}, kDefaultFtpPort, "21", "a port", signedPort);
  const std::string ftpPath = r.text({"ftp_path", "FTP_LAN_CHANGES_PATH"}, kDefaultChangesPath);
  const std::string sftpHost = r.text({"sftp_host", "SFTP_HOST"}, kDefaultSftpHost);
  const std::uint16_t sftpPort =
      r.convert({"sftp_port", "SFTP_PORT"}, kDefaultSftpPort, "22", "a port", signedPort);
  // Empty means automatic; any other unknown text is a mistake worth a line.
  c.preferSource = r.convert<std::optional<FeedKind>>(
      {"prefer_source", "PREFER_SOURCE"}, std::nullopt, "automatic", "\"kafka\" or \"ftp\"",
      [](std::string_view t) -> std::optional<std::optional<FeedKind>> {
        if (auto kind = feedKindFromRaw(t)) return kind;
        return std::nullopt;
      });
  const std::string mqttHost = r.text({"mqtt_host", "MQTT_HOST"}, "");
  const std::uint16_t mqttPort =
      r.convert({"mqtt_port", "MQTT_PORT"}, kDefaultMqttPort, "8883", "a port", unsignedPort);
  std::string mqttUser = r.text({"mqtt_user", "MQTT_USERNAME"}, "");
  std::string mqttPass = r.text({"mqtt_pass", "MQTT_PASSWORD"}, "");
  std::string sftpUser = r.text({"sftp_user", "SFTP_USERNAME"}, "");
  std::string sftpPass = r.text({"sftp_pass", "SFTP_PASSWORD"}, "");
  std::string ftpUser = r.text({"ftp_user", "FTP_LAN_USERNAME", "SFTP_USERNAME"}, "racing-pyx");
  std::string ftpPass = r.text({"ftp_pass", "FTP_LAN_PASSWORD", "SFTP_PASSWORD"}, "");
  const bool ftpEthOnly = r.convert({"ftp_eth_only", "FTP_LAN_ETHERNET_ONLY"}, false, "0", kFlagForms, flag);
  c.kafkaHost = r.text({"kafka_host", "KAFKA_HOST"}, kDefaultLanHost);
  c.kafkaPort = r.convert({"kafka_port", "KAFKA_PORT"}, kDefaultKafkaPort, "9093", "a port", unsignedPort);
  c.kafkaTopic = r.text({"kafka_topic", "KAFKA_TOPIC"}, "pyx.timing");
  c.autoStart = r.convert({"auto_start", "AUTO_START"}, true, "1", kFlagForms, flag);

  const std::string clientId = r.text({"mqtt_client_id", "MQTT_CLIENT_ID"}, kDefaultClientId);
  c.kafkaGroup = r.text({"kafka_group", "KAFKA_GROUP_ID"}, kDefaultClientId);
  c.mqttTls = MqttTlsOptions{
      .caFile = r.optionalText({"mqtt_ca_file", "MQTT_CA_FILE"}),
      .clientCertFile = r.optionalText({"mqtt_cert_file", "MQTT_CERT_FILE"}),
      .clientKeyFile = r.optionalText({"mqtt_key_file", "MQTT_KEY_FILE"}),
  };
  c.mqttInflight = r.convert({"mqtt_inflight", "MQTT_INFLIGHT"}, kDefaultInflight, "64",
                             "a number from 1 to 65535", inflight);
  c.mqttOutboxBytes =
      r.convert({"mqtt_outbox_bytes", "MQTT_OUTBOX_BYTES"}, kDefaultOutboxBytes, "67108864",
                "a number of bytes from 65536 to 1073741824", bytesBetween(kMinOutboxBytes, kMaxOutboxBytes));
  c.pollMemoryBytes = r.convert({"poll_memory_bytes", "POLL_MEMORY_BYTES"}, kDefaultPollMemoryBytes,
                                "67108864", "a number of bytes from 1048576 to 1073741824",
                                bytesBetween(kMinPollMemoryBytes, kMaxPollMemoryBytes));
  const std::optional<std::string> hostKey = r.optionalText({"sftp_host_key", "SFTP_HOST_KEY"});
  c.feedTimeoutSeconds = r.convert({"feed_timeout", "FEED_TIMEOUT"}, kDefaultFeedTimeout, "10",
                                   "a number of seconds above 0 and up to 86400", seconds);
  // Two minutes: a red flag stops the cars, but the timing system still
  // sends flags, messages and classification rows meanwhile.
  c.healthQuietSeconds = r.convert({"health_quiet", "HEALTH_QUIET"}, 120.0, "120",
                                   "a number of seconds above 0 and up to 86400", seconds);
  c.statusListen = r.convert({"status_listen", "STATUS_LISTEN"}, *parseStatusListen(kDefaultStatusListen),
                             kDefaultStatusListen, "\"off\" or HOST:PORT", parseStatusListen);
  c.statusHosts = r.convert<std::vector<std::string>>({"status_hosts", "STATUS_HOSTS"}, {}, "none",
                                                      "a comma-separated list of host names", parseStatusHosts);
  if (const std::optional<Found> found = r.find({"kafka_options", "KAFKA_OPTIONS"})) {
    auto options = parseKafkaOptions(found->text);
    if (options) {
      c.kafkaOptions = *std::move(options);
    } else {
      r.invalid(*found, "is refused: " + options.error().description(), "no extra Kafka settings");
    }
  }
  c.localPath = r.text({"local_path", "LOCAL_CHANGES_PATH"}, "");
  // No override key: only the device's own file grants remote rights.
  c.remoteSettable = settingNames(r.text({"", "REMOTE_SETTABLE"}, ""));

  c.mqtt = MqttConfig{
      .host = mqttHost,
      .port = mqttPort,
      .username = std::move(mqttUser),
      .password = std::move(mqttPass),
      .clientID = clientId,
  };
  c.sftp = SftpSettings{
      .candidates = {ConnectionCandidate{sftpHost, sftpPort}},
      .username = std::move(sftpUser),
      .password = std::move(sftpPass),
      .changesPath = sftpPath,
      .hostKey = hostKey,
  };
  c.ftpLan = FtpLanSettings{
      .candidates = {ConnectionCandidate{ftpHost, ftpPort}},
      .username = std::move(ftpUser),
      .password = std::move(ftpPass),
      .changesPath = ftpPath,
      .useEthernetOnly = ftpEthOnly,
  };
  switch (c.feedMode) {
    case FeedMode::plainFtpLan:
      c.feedHost = ftpHost;
      c.feedPort = ftpPort;
      break;
    case FeedMode::sftpInternet:
      c.feedHost = sftpHost;
      c.feedPort = sftpPort;
      break;
    case FeedMode::localDirectory:
      break;  // no server: nothing to reach
  }

  // What this start cannot run without.
  if (r.publishing() == Publishing::broker) {
    r.require({"mqtt_host", "MQTT_HOST"}, c.mqtt.host, "the MQTT broker's address is needed (only --console runs without one)");
  }
  // A feed mode that did not read leaves nothing to say about its needs.
  if (r.failed("feed_mode") || r.failed("prefer_source")) return c;
  switch (c.feedMode) {
    case FeedMode::plainFtpLan:
      r.require({"ftp_host", "FTP_LAN_HOST"}, ftpHost, "feed mode plain_ftp_lan needs the LAN FTP server's address");
      break;
    case FeedMode::sftpInternet:
      r.require({"sftp_host", "SFTP_HOST"}, sftpHost, "feed mode sftp_internet needs the SFTP server's address");
      break;
    case FeedMode::localDirectory:
      r.require({"local_path", "LOCAL_CHANGES_PATH"}, c.localPath,
                "feed mode local_directory needs the folder of update archives");
      break;
  }
  if (c.kafkaUsed()) {
    r.require({"kafka_host", "KAFKA_HOST"}, c.kafkaHost,
              "feed mode plain_ftp_lan uses Kafka (unless PREFER_SOURCE is ftp), which needs its broker's address");
    r.require({"kafka_topic", "KAFKA_TOPIC"}, c.kafkaTopic, "Kafka needs the topic of the timing envelopes");
  }
  return c;
}

}  // namespace

namespace {

std::expected<BridgeConfig, ConfigError> loadWith(const std::filesystem::path& configDir,
                                                  const std::filesystem::path& stateDir, const SettingsMap& changes,
                                                  Publishing publishing, const LogSink& log) {
  const std::filesystem::path secretsFile = configDir / BridgeConfig::kSecretsFileName;
  SecretsFile secrets = readSecretsFile(secretsFile, log);
  // What a file that could not be read would have said is unknown: naming
  // every setting it may have held would only bury the one real mistake.
  if (!secrets.problems.empty()) return std::unexpected(ConfigError{std::move(secrets.problems)});
  const OverrideStore store = OverrideStore::inStateDir(stateDir, log);
  OverrideStore::Stored stored = store.stored();
  for (const auto& [key, value] : changes) {
    if (value.empty()) {
      stored.overrides.erase(key);
    } else {
      stored.overrides.insert_or_assign(key, value);
    }
  }
  const ResolveContext context{
      .secretsFile = secretsFile.string(), .overridesFile = store.file().string(), .publishing = publishing};
  auto config = resolveBridgeConfig(stored.overrides, secrets.entries, log, context);
  if (!stored.notStrings.empty()) {
    ConfigError error;
    for (const std::string& key : stored.notStrings) {
      error.problems.push_back(key + " in " + context.overridesFile + " is not a string");
    }
    if (!config) error.problems.insert(error.problems.end(), config.error().problems.begin(), config.error().problems.end());
    return std::unexpected(std::move(error));
  }
  // A configuration folder that ships with its sample archives names them
  // relative to itself, wherever the program is started from.
  if (config && !config->localPath.empty() && std::filesystem::path(config->localPath).is_relative()) {
    config->localPath = (configDir / config->localPath).lexically_normal().string();
  }
  return config;
}

}  // namespace

std::expected<BridgeConfig, ConfigError> BridgeConfig::load(const std::filesystem::path& configDir,
                                                            const std::filesystem::path& stateDir,
                                                            Publishing publishing, const LogSink& log) {
  return loadWith(configDir, stateDir, {}, publishing, log);
}

std::optional<std::string> BridgeConfig::refusalAfter(const std::filesystem::path& configDir,
                                                      const std::filesystem::path& stateDir,
                                                      const SettingsMap& changes, Publishing publishing,
                                                      const LogSink& log) {
  const auto config = loadWith(configDir, stateDir, changes, publishing, log);
  if (config) return std::nullopt;
  return "the configuration would not start: " + config.error().joined();
}

bool BridgeConfig::kafkaUsed() const {
  return feedMode == FeedMode::plainFtpLan && preferSource != FeedKind::ftp;
}

std::optional<std::optional<ListenAddress>> parseStatusListen(std::string_view text) {
  if (text == "off") return std::optional<ListenAddress>{};
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::optional<std::uint16_t> port = unsignedPort(text.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of("[]:") != std::string_view::npos) {
    return std::nullopt;
  }
  if (host.empty() || !port) return std::nullopt;
  return std::optional<ListenAddress>(ListenAddress{std::string(host), *port});
}

std::optional<std::vector<std::string>> parseStatusHosts(std::string_view text) {
  const auto isNameChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  };
  const auto isV6Char = [](char c) { return (c >= 'a' && c <= 'f') || (c >= '0' && c <= '9') || c == ':' || c == '.'; };
  std::vector<std::string> names;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    std::string_view entry = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    if (entry.empty()) continue;
    std::string name(entry);
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    const bool v6 = name.size() > 2 && name.front() == '[' && name.back() == ']' &&
                    std::all_of(name.begin() + 1, name.end() - 1, isV6Char);
    // A name longer than DNS allows cannot be what a browser sends.
    const bool dns = name.size() <= 253 && std::all_of(name.begin(), name.end(), isNameChar) &&
                     name.front() != '.' && name.front() != '-' && name.find("..") == std::string::npos;
    if (!v6 && !dns) return std::nullopt;
    names.push_back(std::move(name));
  }
  return names;
}

std::string BridgeConfig::startLogLine() const {
  std::string line = "PYXAPP start: feed=";
  line += rawValue(feedMode);
  if (feedMode == FeedMode::localDirectory) {
    line += " feedPath=" + localPath;
  } else {
    line += " feedHost=" + feedHost + ":" + std::to_string(feedPort);
  }
  line += " kafkaPrimary=";
  line += kafkaUsed() ? kafkaHost + ":" + std::to_string(kafkaPort) + " topic=" + kafkaTopic : "off";
  line += " prefer=";
  line += preferSource ? rawValue(*preferSource) : "auto";
  line += " session=" + session;
  line += " mqtt=" + mqtt.host + ":" + std::to_string(mqtt.port);
  line += " user=" + mqtt.username.value_or("nil");
  line += " pwLen=" + std::to_string(mqtt.password ? characterCount(*mqtt.password) : 0);
  return line;
}

}  // namespace pyx
