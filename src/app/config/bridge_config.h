// The bridge's settings, gathered once into one immutable value when the
// program starts: each from a runtime override, else the secrets file, else
// a built-in default. Built by load() on the main thread before anything
// else runs; a plain value afterwards, safe to read from any thread. A
// configuration with any mistake in it is refused as a whole, with every
// mistake named, rather than run on defaults nobody chose.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mqtt/mqtt_tls_options.h"
#include "app/log_sink.h"
#include "app/config/settings_map.h"
#include "kafka/kafka_options.h"
#include "core/feed/feed_kind.h"
#include "core/base/happy_eyeballs_connector.h"
#include "core/publish/mqtt_config.h"

namespace pyx {

// Which backup transport feeds the bridge.
enum class FeedMode { sftpInternet, plainFtpLan, localDirectory };

// "sftp_internet", "plain_ftp_lan", "local_directory".
std::string_view rawValue(FeedMode mode);
// The mode whose text is exactly `raw`, else nothing.
std::optional<FeedMode> feedModeFromRaw(std::string_view raw);

struct SftpSettings {
  std::vector<ConnectionCandidate> candidates;  // the configured host and port
  std::string username;
  std::string password;
  std::string changesPath;
  std::optional<std::string> hostKey;  // pinned host-key fingerprint
  double attemptTimeoutSeconds = 5;
  std::int64_t staggerMs = 250;

  friend bool operator==(const SftpSettings&, const SftpSettings&) = default;
};

struct FtpLanSettings {
  std::vector<ConnectionCandidate> candidates;  // the configured host and port
  std::string username;
  std::string password;
  std::string changesPath;
  bool useEthernetOnly = false;
  double attemptTimeoutSeconds = 4;
  std::int64_t staggerMs = 250;

  friend bool operator==(const FtpLanSettings&, const FtpLanSettings&) = default;
};

struct ListenAddress {
  std::string host;  // without the brackets of an IPv6 literal
  std::uint16_t port = 0;

  friend bool operator==(const ListenAddress&, const ListenAddress&) = default;
};

// Whether the program publishes to a broker or prints every message
// (--console): only the former needs the broker's address.
enum class Publishing { broker, console };

// Why a configuration cannot start the bridge: one sentence per mistake,
// each naming the file and the key (never a value).
struct ConfigError {
  std::vector<std::string> problems;

  // The problems joined by "; ", for a command's acknowledgement.
  std::string joined() const;

  friend bool operator==(const ConfigError&, const ConfigError&) = default;
};

// What a resolution is for: the files the two maps came from, named in the
// problems (empty names give "override \"key\"" and "secrets entry \"KEY\""),
// and how the program publishes.
struct ResolveContext {
  std::string secretsFile;
  std::string overridesFile;
  Publishing publishing = Publishing::broker;
};

struct BridgeConfig {
  static constexpr std::string_view kSecretsFileName = "Secrets.plist";

  MqttConfig mqtt;
  FeedMode feedMode = FeedMode::sftpInternet;
  SftpSettings sftp;
  FtpLanSettings ftpLan;
  std::string session;
  std::string kafkaHost;
  std::uint16_t kafkaPort = 0;
  std::string kafkaTopic;
  std::optional<FeedKind> preferSource;  // absent: automatic
  std::string feedHost;                  // of the backup feed in use; empty for a local folder
  std::uint16_t feedPort = 0;
  bool autoStart = true;

  MqttTlsOptions mqttTls;  // absent files: the system trust store, no client certificate
  int mqttInflight = 64;   // QoS 1/2 messages awaiting the broker's answer
  std::int64_t mqttOutboxBytes = 64 << 20;  // messages waiting for the broker, at most
  std::int64_t pollMemoryBytes = 64 << 20;  // archives and documents of one backup poll step, at most
  std::string kafkaGroup;
  std::vector<KafkaOption> kafkaOptions;  // extra consumer settings; values may be secrets
  double feedTimeoutSeconds = 10;
  // Running with no record taken for this long makes /healthz answer 503.
  double healthQuietSeconds = 120;
  std::optional<ListenAddress> statusListen;  // absent: no status server
  // Further names the status page is reached by (lower case, IPv6 in
  // brackets); the listening address and loopback names need no entry.
  std::vector<std::string> statusHosts;
  std::string localPath;                      // the folder of update archives in local mode
  // Settings a remote command may change beyond the built-in ones. Only the
  // secrets file names them (REMOTE_SETTABLE): a command cannot widen its
  // own rights.
  std::set<std::string> remoteSettable;

  friend bool operator==(const BridgeConfig&, const BridgeConfig&) = default;

  // Reads the secrets file in `configDir` and the runtime overrides in
  // `stateDir` and resolves every setting. Fails when the secrets file is
  // missing, unreadable or malformed, or holds a key no setting has or a
  // value that is not a string, when a stored override is not a string, or
  // for any problem resolveBridgeConfig finds. A preferences file that
  // cannot be read as a whole only counts as empty, with a log line: it is
  // the bridge's own, and a setting command sets it aside. A relative local
  // folder is taken relative to `configDir`.
  static std::expected<BridgeConfig, ConfigError> load(const std::filesystem::path& configDir,
                                                       const std::filesystem::path& stateDir,
                                                       Publishing publishing, const LogSink& log);

  // Why the next start would refuse the configuration once `changes` are
  // stored over the overrides (an empty value removing its key); none when
  // it would start. For setting commands: a setting valid on its own may
  // still leave the chosen feed mode without what it needs.
  static std::optional<std::string> refusalAfter(const std::filesystem::path& configDir,
                                                 const std::filesystem::path& stateDir, const SettingsMap& changes,
                                                 Publishing publishing, const LogSink& log);

  // Whether the Kafka feed runs: only beside the LAN FTP feed, and not when
  // the operator prefers FTP.
  bool kafkaUsed() const;

  // The line logged when the bridge starts: where it reads from and writes
  // to. The MQTT password shows only as its length in characters.
  std::string startLogLine() const;
};

// Resolves every setting from the two maps: a non-empty override under the
// setting's lower-case key, else the secrets entry under its upper-case key
// (an empty entry counts; numbers then fall back to their defaults), else
// the default. Fails, naming each key, on a secrets key no setting has (with
// the nearest known key as a hint), a value that does not convert, and a
// setting the chosen feed mode or the broker needs and lacks: the broker's
// address unless publishing to the console, the feed server's address in
// the FTP and SFTP modes, the local folder in the local mode, Kafka's
// address and topic while Kafka is used. The built-in addresses are
// documentation placeholders and count as lacking. An unknown override key
// (stored by another version of the program) is only logged.
std::expected<BridgeConfig, ConfigError> resolveBridgeConfig(const SettingsMap& overrides, const SettingsMap& secrets,
                                                             const LogSink& log, const ResolveContext& context = {});

// Why `value` cannot be stored as the runtime override `key`: an unknown
// key, or a value that resolveBridgeConfig refuses (the text names the key,
// never the value). None when it can; an empty value, which removes the
// override, always can.
std::optional<std::string> overrideRefusal(std::string_view key, std::string_view value);

// Why a remote command may not store `value` as `key`. Settings that decide
// where credentials go, which files are read or what gets loaded (hosts,
// ports, users, passwords, certificate and key files, Kafka properties, the
// status server's address and names, the local folder) are refused unless
// `alsoSettable` (the device's REMOTE_SETTABLE) names them; then every
// overrideRefusal applies.
std::optional<std::string> remoteOverrideRefusal(std::string_view key, std::string_view value,
                                                 const std::set<std::string>& alsoSettable);

// "HOST:PORT" or "[IPV6]:PORT" as an address, "off" as none; nothing when
// the text is neither.
std::optional<std::optional<ListenAddress>> parseStatusListen(std::string_view text);

// "name,name,..." as host names the status page answers to: DNS names,
// IPv4 literals or bracketed IPv6 literals, without ports, spaces around
// commas allowed; nothing when an entry is none of these.
std::optional<std::vector<std::string>> parseStatusHosts(std::string_view text);

}  // namespace pyx
