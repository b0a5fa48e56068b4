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
#include <memory>
#include <set>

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

// A setting's text and the key it came from (empty for the default).
struct Found {
  std::string text;
  std::string where;
};

class Resolver {
 public:
  // `consulted`, when given, collects every override key looked up: the
  // settings a runtime override may name.
  Resolver(const SettingsMap& overrides, const SettingsMap& secrets, const LogSink& log,
           std::set<std::string>* consulted = nullptr)
      : overrides_(overrides), secrets_(secrets), log_(log), consulted_(consulted) {}

  std::optional<Found> find(const Keys& keys) const {
    if (consulted_) consulted_->emplace(keys.overrideKey);
    if (const auto it = overrides_.find(keys.overrideKey); it != overrides_.end() && !it->second.empty()) {
      return Found{it->second, "override \"" + std::string(keys.overrideKey) + "\""};
    }
    for (const std::string_view key : {keys.secretsKey, keys.secondSecretsKey}) {
      if (key.empty()) continue;
      if (const auto it = secrets_.find(key); it != secrets_.end()) {
        return Found{it->second, "secrets entry \"" + std::string(key) + "\""};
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

  // Converts the found text; an empty text or a failed conversion gives the
  // default, and only the latter is worth a log line.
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
    log_("PYXAPP config: " + found.where + " " + std::string(why) + "; using " + std::string(fallbackText));
  }

 private:
  const SettingsMap& overrides_;
  const SettingsMap& secrets_;
  const LogSink& log_;
  std::set<std::string>* consulted_;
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

namespace {

BridgeConfig resolveWith(const Resolver& r);

}  // namespace

BridgeConfig resolveBridgeConfig(const SettingsMap& overrides, const SettingsMap& secrets, const LogSink& log) {
  return resolveWith(Resolver(overrides, secrets, log));
}

std::optional<std::string> overrideRefusal(std::string_view key, std::string_view value) {
  static const std::set<std::string> known = [] {
    std::set<std::string> keys;
    const SettingsMap none;
    const LogSink quiet = [](std::string_view) {};
    resolveWith(Resolver(none, none, quiet, &keys));
    keys.emplace("log_level");  // stored for the log, not a setting of a start
    return keys;
  }();
  const std::string name(key);
  if (!known.contains(name)) return "unknown setting \"" + name + "\"";
  // An empty value removes the override; the rest must read as the startup
  // configuration reads it, or it would be stored only to be ignored.
  if (value.empty() || name == "log_level") return std::nullopt;
  std::optional<std::string> refusal;
  const LogSink capture = [&](std::string_view line) {
    if (!refusal) refusal = std::string(line.starts_with("PYXAPP config: ") ? line.substr(15) : line);
  };
  const SettingsMap overrides{{name, std::string(value)}};
  resolveWith(Resolver(overrides, SettingsMap{}, capture));
  if (refusal) {
    // The log line ends with the default used at startup; a command is
    // refused instead.
    if (const std::size_t using_ = refusal->rfind("; using "); using_ != std::string::npos) refusal->resize(using_);
  }
  return refusal;
}

namespace {

BridgeConfig resolveWith(const Resolver& r) {
  BridgeConfig c;

  c.session = r.text({"session", "SESSION"}, kDefaultSession);
  if (const std::optional<std::string> problem = TopicMapper::sessionProblem(c.session)) {
    r.invalid(*r.find({"session", "SESSION"}), "is refused: " + *problem, kDefaultSession);
    c.session = kDefaultSession;
  }
  c.feedMode = r.convert({"feed_mode", "FEED_MODE"}, FeedMode::sftpInternet, "sftp_internet", "a feed mode",
                         feedModeFromRaw);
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
  const bool ftpEthOnly = r.text({"ftp_eth_only", "FTP_LAN_ETHERNET_ONLY"}, "0") == "1";
  c.kafkaHost = r.text({"kafka_host", "KAFKA_HOST"}, kDefaultLanHost);
  c.kafkaPort = r.convert({"kafka_port", "KAFKA_PORT"}, kDefaultKafkaPort, "9093", "a port", unsignedPort);
  c.kafkaTopic = r.text({"kafka_topic", "KAFKA_TOPIC"}, "pyx.timing");
  c.autoStart = r.text({"auto_start", "AUTO_START"}, "1") != "0";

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
  return c;
}

}  // namespace

BridgeConfig BridgeConfig::load(const std::filesystem::path& configDir, const std::filesystem::path& stateDir,
                                const LogSink& log) {
  const SettingsMap secrets = readSecretsFile(configDir / kSecretsFileName, log);
  const SettingsMap overrides = OverrideStore::inStateDir(stateDir, log).all();
  BridgeConfig config = resolveBridgeConfig(overrides, secrets, log);
  // A configuration folder that ships with its sample archives names them
  // relative to itself, wherever the program is started from.
  if (!config.localPath.empty() && std::filesystem::path(config.localPath).is_relative()) {
    config.localPath = (configDir / config.localPath).lexically_normal().string();
  }
  return config;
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
