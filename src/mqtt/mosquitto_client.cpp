// A libmosquitto client set up for the broker: options, credentials, TLS.
#include "mqtt/mosquitto_client.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "mqtt/mosquitto_errors.h"

namespace pyx {

namespace {

// The library checks that each TLS file opens but not which one did not.
std::optional<std::string> unreadable(const char* what, const std::optional<std::string>& path) {
  if (!path || ::access(path->c_str(), R_OK) == 0) return std::nullopt;
  return std::string("cannot read the ") + what + " " + *path + ": " + std::strerror(errno);
}

std::optional<std::string> setUpTls(mosquitto* mosq, const MqttTlsOptions& tls) {
  for (const auto& [what, path] : {std::pair{"CA file", &tls.caFile}, std::pair{"client certificate", &tls.clientCertFile},
                                   std::pair{"client key", &tls.clientKeyFile}}) {
    if (auto problem = unreadable(what, *path)) return problem;
  }
  if (tls.clientKeyFile && !tls.clientCertFile) return "a client key was given without its certificate";
  const char* cert = tls.clientCertFile ? tls.clientCertFile->c_str() : nullptr;
  // A certificate file may hold its key too; the library wants both named.
  const char* key = tls.clientKeyFile ? tls.clientKeyFile->c_str() : cert;
  int rc = MOSQ_ERR_SUCCESS;
  if (tls.caFile) {
    rc = mosquitto_tls_set(mosq, tls.caFile->c_str(), nullptr, cert, key, nullptr);
  } else {
    // The system's trust store: OpenSSL's default file and folder.
    rc = mosquitto_int_option(mosq, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_set(mosq, nullptr, X509_get_default_cert_dir(), cert, key, nullptr);
  }
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(mosq, 1 /* verify the server */, nullptr, nullptr);
  // Host-name checking is the library's default; said here so it stays so.
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(mosq, false);
  if (rc != MOSQ_ERR_SUCCESS) return "TLS settings refused: " + libraryError(rc, errno);
  return std::nullopt;
}

}  // namespace

std::expected<std::unique_ptr<MosquittoClient>, std::string> MosquittoClient::make(const MqttConfig& config,
                                                                                  const MqttTlsOptions& tls,
                                                                                  int maxInflight, bool mqtt5,
                                                                                  const std::optional<MqttMessage>& will) {
  static std::once_flag initialised;
  std::call_once(initialised, [] {
    // The library starts OpenSSL only at its first TLS connection, on a
    // start thread; started here, OpenSSL's exit-time cleanup is set up
    // before the start threads' wait (mosquitto_session.cpp), and so runs
    // after it.
    OPENSSL_init_ssl(0, nullptr);
    mosquitto_lib_init();
  });

  std::unique_ptr<MosquittoClient> client(new MosquittoClient(config.host, config.port, mqtt5));
  client->mosq_ = mosquitto_new(config.clientID.c_str(), true, client.get());
  if (client->mosq_ == nullptr) return std::unexpected("client not created: " + libraryError(MOSQ_ERR_ERRNO, errno));
  mosquitto* mosq = client->mosq_;
  mosquitto_log_callback_set(mosq, &MosquittoClient::onLog);
  // Reads and writes come from the caller's loop, never from a thread of
  // the library's: a publish is written at once.
  mosquitto_threaded_set(mosq, false);
  int rc = mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, mqtt5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
  // With Nagle's algorithm on, the small messages that follow a QoS 1
  // message (the status, a result) wait for the broker's delayed ACK of the
  // one before: 40 ms late, every second. Writes are gathered per turn of
  // the loop anyway.
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
  const int inflight = std::clamp(maxInflight, 1, 65535);
  if (rc == MOSQ_ERR_SUCCESS) {
    rc = mqtt5 ? mosquitto_int_option(mosq, MOSQ_OPT_SEND_MAXIMUM, inflight)
               : mosquitto_max_inflight_messages_set(mosq, static_cast<unsigned>(inflight));
  }
  if (rc == MOSQ_ERR_SUCCESS && config.username) {
    rc = mosquitto_username_pw_set(mosq, config.username->c_str(), config.password ? config.password->c_str() : nullptr);
  }
  if (rc == MOSQ_ERR_SUCCESS && will) {
    rc = mosquitto_will_set(mosq, will->topic.c_str(), static_cast<int>(will->payload.size()), will->payload.data(),
                            will->qos, will->retained);
  }
  if (rc != MOSQ_ERR_SUCCESS) return std::unexpected("client settings refused: " + libraryError(rc, errno));
  if (auto problem = setUpTls(mosq, tls)) return std::unexpected(std::move(*problem));
  return client;
}

MosquittoClient::~MosquittoClient() {
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);
}

int MosquittoClient::start() {
  // The library sends CONNECT properties only from its blocking connect
  // call, which also stores them for later connects of the same client.
  // Given a keep-alive it refuses, that call stores them and returns at
  // once, before any network activity; the non-blocking connect then sends
  // them. Should it ever stop storing them, a command above the limit is
  // still refused on arrival, only after the library has read it.
  if (mqtt5_) {
    mosquitto_property* properties = nullptr;
    mosquitto_property_add_int32(&properties, MQTT_PROP_MAXIMUM_PACKET_SIZE, kMaxIncomingPacket);
    mosquitto_connect_bind_v5(mosq_, host_.c_str(), port_, 1, nullptr, properties);
    mosquitto_property_free_all(&properties);
  }

  errno = 0;
  return mosquitto_connect_bind_async(mosq_, host_.c_str(), port_, kKeepAliveSeconds, nullptr);
}

void MosquittoClient::stopLogging() { mosquitto_log_callback_set(mosq_, nullptr); }

void MosquittoClient::onLog(mosquitto*, void* self, int level, const char* text) {
  auto* client = static_cast<MosquittoClient*>(self);
  if (level == MOSQ_LOG_ERR && client->loggedError_.empty() && text != nullptr) client->loggedError_ = text;
}

}  // namespace pyx
