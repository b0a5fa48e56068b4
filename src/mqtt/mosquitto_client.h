// One libmosquitto client object, set up for the broker connection: MQTT 5
// (or 3.1.1 for a broker that refuses 5), clean start, TLS with the
// server's certificate and host name verified, Nagle's algorithm off, the
// bridge's credentials and in-flight bound, and, over MQTT 5, a maximum
// packet size asked of the broker. MosquittoLink makes a fresh one
// for every connection attempt, so nothing the library kept from an earlier
// connection (the unacknowledged messages it would send again) outlives it:
// resending is the publisher's outbox's business.
//
// Thread rule: one thread at a time. start() runs on a thread of its own,
// everything else on the loop.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/publish/mqtt_message.h"
#include "mqtt/mqtt_link.h"
#include "mqtt/mqtt_tls_options.h"
#include "core/publish/mqtt_config.h"

struct mosquitto;

namespace pyx {

class MosquittoClient {
 public:
  static constexpr int kKeepAliveSeconds = 90;
  // The largest packet the broker may send us: a command of the largest
  // size the bridge reads, with room for its topic and properties. A broker
  // drops a larger message for this client instead of sending it.
  static constexpr std::uint32_t kMaxIncomingPacket = kMaxIncomingBytes + 1024;

  // A client for `config` speaking MQTT 5, or 3.1.1 when `mqtt5` is false,
  // leaving `will` with the broker for a connection that dies without a
  // disconnect; the reason when a setting is refused (an unreadable CA
  // file, say). No network activity.
  static std::expected<std::unique_ptr<MosquittoClient>, std::string> make(
      const MqttConfig& config, const MqttTlsOptions& tls, int maxInflight, bool mqtt5 = true,
      const std::optional<MqttMessage>& will = std::nullopt);
  ~MosquittoClient();
  MosquittoClient(const MosquittoClient&) = delete;
  MosquittoClient& operator=(const MosquittoClient&) = delete;

  mosquitto* handle() const { return mosq_; }
  // Every library callback gets the client itself; the owner is how the
  // callback finds its way back to whoever drives it. Set before start().
  void setOwner(void* owner) { owner_ = owner; }
  void* owner() const { return owner_; }

  // Starts connecting: resolves the host name (a blocking lookup), begins a
  // non-blocking TCP connect and the TLS handshake, and queues the CONNECT.
  // The library's return code, errno telling MOSQ_ERR_ERRNO; the rest of
  // the handshake is driven by the library's read and write calls once the
  // socket is ready (on loopback it may already be over, or have failed).
  int start();

  // The first error line the library logged for this client (why a TLS
  // handshake failed, say); empty when none.
  const std::string& loggedError() const { return loggedError_; }
  // Once connected: the library formats every line it logs, one for each
  // packet, before handing it over; nothing past the handshake needs them.
  void stopLogging();

 private:
  MosquittoClient(std::string host, std::uint16_t port, bool mqtt5)
      : host_(std::move(host)), port_(port), mqtt5_(mqtt5) {}
  static void onLog(mosquitto*, void* self, int level, const char* text);

  mosquitto* mosq_ = nullptr;
  std::string host_;
  std::uint16_t port_;
  bool mqtt5_;
  void* owner_ = nullptr;
  std::string loggedError_;
};

}  // namespace pyx
