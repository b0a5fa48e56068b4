// A real mosquitto on loopback for the MQTT integration tests and benchmarks:
// a throwaway CA with a server certificate (naming localhost and 127.0.0.1)
// and a client certificate, a password file, and four listeners (TLS on
// 127.0.0.1 and on 127.0.0.2, TLS requiring a client certificate, plain).
// Also a subscriber over mosquitto_sub that collects what arrives, so the
// client library under test never vouches for itself.
// Test and benchmark threads only; failures throw std::runtime_error with
// the broker's log.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "peers/process.h"

namespace pyx::test {

class MosquittoBroker {
 public:
  // The one account of the password file.
  static constexpr const char* kUser = "bridge";
  static constexpr const char* kPassword = "pw-7f3a-secret";

  struct Options {
    // Keeps sessions and queued messages across a restart (saved at a
    // clean stop and every second), and queues QoS 0 messages for
    // subscribers with a persistent session while they are away, so such a
    // subscriber misses nothing a restart did not destroy.
    bool persistence = false;
    // QoS 1 messages the broker takes in flight from one client, which it
    // announces to MQTT 5 clients as their limit; 0 keeps mosquitto's 20.
    int maxInflight = 0;
  };

  // Makes the certificates and the configuration, then starts the broker
  // and waits until every listener accepts.
  MosquittoBroker();
  explicit MosquittoBroker(Options options);
  ~MosquittoBroker();
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  // Starts it again after stop() or kill(), on the same ports and files.
  void start();
  void stop();
  // Freezes the broker (SIGSTOP): connections stay open, nothing is answered.
  void pause();
  void resume();
  // Ends it at once, even while paused.
  void kill();

  // TLS on 127.0.0.1 and 127.0.0.2: the certificate names only the first.
  std::uint16_t tlsPort() const { return tlsPort_; }
  // TLS on 127.0.0.1 that requires a client certificate from the CA.
  std::uint16_t certPort() const { return certPort_; }
  // No TLS, 127.0.0.1.
  std::uint16_t plainPort() const { return plainPort_; }
  std::string caFile() const;
  std::string clientCertFile() const;
  std::string clientKeyFile() const;
  // The broker's own certificate and key, for a scripted server that must
  // pass the same checks.
  std::string serverCertFile() const;
  std::string serverKeyFile() const;
  std::string log() const;

 private:
  TempDir dir_;
  std::uint16_t tlsPort_;
  std::uint16_t certPort_;
  std::uint16_t plainPort_;
  std::unique_ptr<PeerProcess> process_;
};

// One message as a subscriber saw it.
struct MqttReceived {
  std::string topic;
  std::string payload;
  int qos = 0;
  bool retained = false;
  // When mosquitto_sub printed it, on the system clock.
  std::chrono::system_clock::time_point arrival;
};

// mosquitto_sub in its own process, logged in on the broker's TLS listener
// and subscribed to one filter at QoS 1: what a dashboard would see. The
// constructor returns once the broker has acknowledged the subscription.
class MqttSubscriber {
 public:
  struct Options {
    // With a client id the session is persistent (no clean session): the
    // broker keeps the subscription and queues for it while the subscriber
    // is away. mosquitto_sub reconnects by itself after a broker restart.
    std::string clientId;
  };

  MqttSubscriber(const MosquittoBroker& broker, const std::string& filter);
  MqttSubscriber(const MosquittoBroker& broker, const std::string& filter, const Options& options);
  ~MqttSubscriber();
  MqttSubscriber(const MqttSubscriber&) = delete;
  MqttSubscriber& operator=(const MqttSubscriber&) = delete;

  // Every message so far, in arrival order; the reference holds until the
  // next call. Each call reads only what was added since the last one, so
  // polling a long run stays cheap.
  const std::vector<MqttReceived>& received() const;
  std::size_t count() const { return received().size(); }

  // Blocks until at least n messages arrived; false at the timeout.
  bool waitFor(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  std::filesystem::path output() const { return dir_.path() / "out.txt"; }

  TempDir dir_;
  std::unique_ptr<PeerProcess> process_;
  mutable std::vector<MqttReceived> received_;
  mutable std::string pending_;  // a line not yet complete
  mutable std::uintmax_t offset_ = 0;
};

}  // namespace pyx::test
