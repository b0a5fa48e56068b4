// The bridge's configuration for end-to-end tests against the real peers:
// the settings that point it at mosquitto (TLS), vsftpd and the Kafka mock
// cluster, and a secrets file written from settings as an operator writes
// one. Used by the tests that run the real program. Test threads only.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "peers/kafka_mock_peer.h"
#include "peers/mosquitto_peer.h"
#include "peers/vsftpd_peer.h"

namespace pyx::test {

// The LAN feed mode on `ftp` (archives in its folder "changes") with Kafka's
// `topic` on `kafka`, publishing to `broker` with its CA and account.
inline std::map<std::string, std::string> lanPeerSecrets(const MosquittoBroker& broker, const VsftpdPeer& ftp,
                                                         const KafkaMockCluster& kafka, const std::string& topic) {
  return {
      {"FEED_MODE", "plain_ftp_lan"},
      {"FTP_LAN_HOST", "127.0.0.1"},
      {"FTP_LAN_PORT", std::to_string(ftp.port())},
      {"FTP_LAN_USERNAME", VsftpdPeer::kUser},
      {"FTP_LAN_PASSWORD", VsftpdPeer::kPassword},
      {"FTP_LAN_CHANGES_PATH", "changes"},
      {"KAFKA_HOST", "127.0.0.1"},
      {"KAFKA_PORT", kafka.bootstraps().substr(kafka.bootstraps().rfind(':') + 1)},
      {"KAFKA_TOPIC", topic},
      {"MQTT_HOST", "127.0.0.1"},
      {"MQTT_PORT", std::to_string(broker.tlsPort())},
      {"MQTT_USERNAME", MosquittoBroker::kUser},
      {"MQTT_PASSWORD", MosquittoBroker::kPassword},
      {"MQTT_CA_FILE", broker.caFile()},
  };
}

// `entries` as Secrets.plist in `configDir`, private to its owner.
inline void writeSecretsFile(const std::filesystem::path& configDir, const std::map<std::string, std::string>& entries) {
  const std::filesystem::path file = configDir / "Secrets.plist";
  {
    std::ofstream out(file);
    out << "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>\n";
    for (const auto& [key, value] : entries) out << "<key>" << key << "</key><string>" << value << "</string>\n";
    out << "</dict></plist>\n";
  }
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace pyx::test
