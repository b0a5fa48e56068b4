// One connection to the broker through libmosquitto, driven on the loop: the
// start on a thread of its own (the library's name lookup blocks), then the
// library's socket watched for readiness and its read, write and
// housekeeping calls made when it is ready; the requests in flight and their
// completions. MosquittoLink makes one per connection attempt; once over, a
// session stays over.
//
// Thread rule: the loop thread of the executor given at construction, the
// destructor included. Completions run on it, inside the call that caused
// them or from the loop; none runs once the session is destroyed.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "mqtt/mosquitto_client.h"
#include "mqtt/mqtt_link.h"
#include "core/base/boot_clock.h"

struct mosquitto;
struct mosquitto_message;
typedef struct mqtt5__property mosquitto_property;

namespace pyx {

class MosquittoSession : public std::enable_shared_from_this<MosquittoSession> {
 public:
  using Done = MqttLink::Done;

  // The time an attempt has from its start to the broker's acceptance.
  static constexpr std::chrono::seconds kConnectLimit{10};
  // How long a disconnect waits for the acknowledgements still due, and
  // then for its DISCONNECT to be written.
  static constexpr std::chrono::seconds kDrainLimit{2};
  static constexpr std::chrono::seconds kGoodbyeLimit{2};
  // The buffer that gathers a turn's writes; a full one is written at once.
  static constexpr int kWriteBatchBytes = 32 * 1024;

  MosquittoSession(asio::any_io_executor executor, std::shared_ptr<MosquittoClient> client,
                   MqttLink::Incoming incoming);
  // Closes the connection without calling any completion.
  ~MosquittoSession();
  MosquittoSession(const MosquittoSession&) = delete;
  MosquittoSession& operator=(const MosquittoSession&) = delete;

  // Starts the attempt; `connected` reports its outcome.
  void start(Done connected);

  // Accepted by the broker and not ending.
  bool live() const { return phase_ == Phase::live; }
  bool leaving() const { return phase_ == Phase::leaving; }
  // The broker refused the connection for its MQTT version.
  bool versionRefused() const { return versionRefused_; }
  bool over() const { return phase_ == Phase::over; }

  // As MqttLink::publish and subscribe, on a live session.
  std::optional<std::string> publish(const MqttMessage& message, int qos, Done done);
  void subscribe(const std::string& filter, int qos, Done done);

  // Lets the acknowledgements still due arrive (kDrainLimit), sends the
  // MQTT disconnect and closes; `done` reports whether it was written.
  void disconnect(Done done);

  // Ends the session at once; every request still waiting fails with `why`.
  void close(const std::string& why);

 private:
  enum class Phase { starting, handshaking, live, leaving, over };

  // The outcome of the publish being handed to the library right now: a
  // QoS 0 message may be written, and reported, before the library has
  // told its message id.
  struct InCall {
    bool active = false;
    bool done = false;
    std::optional<std::string> error;
  };

  static MosquittoSession* of(void* client);
  static void onConnect(mosquitto*, void* client, int reason, int flags, const mosquitto_property*);
  static void onDisconnect(mosquitto*, void* client, int rc, const mosquitto_property*);
  static void onPublish(mosquitto*, void* client, int mid, int reason, const mosquitto_property*);
  static void onSubscribe(mosquitto*, void* client, int mid, int count, const int* granted,
                          const mosquitto_property*);
  static void onMessage(mosquitto*, void* client, const mosquitto_message* message, const mosquitto_property*);

  void started(int rc, int systemError);
  void watch();
  void awaitReady(bool writable);
  void ready(bool writable);
  void housekeeping();
  // After a call into the library: ends the session if the library ended
  // the connection in it, else goes on (progress).
  void settle(int rc, int systemError);
  // Sends the DISCONNECT once a leaving session is ready for it, has the
  // gathered writes flushed, and watches the socket for what comes next.
  void progress();
  void flush();
  // Flushes now; false when the session cannot go on writing yet (the
  // socket is full, or the session ended).
  bool flushNow();
  void scheduleHousekeeping();
  void sendDisconnect();
  // Bounds the rest of a leaving session by kGoodbyeLimit, once.
  void limitGoodbye();
  void finishConnect(std::optional<std::string> error);
  std::optional<std::string> handshakeProblem();
  std::string endText(int rc, int systemError) const;
  // Ends the session: every waiting request fails with `why`, a disconnect
  // in progress succeeds when `clean`.
  void finish(const std::string& why, bool clean);
  // Stops the timers and the start thread, releases the socket and the
  // client, and hands back every completion still waiting.
  std::vector<Done> release(Done* connected, std::vector<Done>* disconnected);

  asio::any_io_executor executor_;
  std::shared_ptr<MosquittoClient> client_;
  MqttLink::Incoming incoming_;
  Phase phase_ = Phase::starting;
  std::shared_ptr<struct StartTicket> ticket_;
  std::optional<asio::posix::stream_descriptor> socket_;  // our own descriptor of the library's socket
  bool reading_ = false;
  bool writing_ = false;
  BootTimer deadline_;
  BootTimer housekeeping_;
  std::optional<int> ended_;  // the library ended the connection, with this code
  InCall inCall_;
  bool batching_ = false;      // writes gathered and flushed once per turn of the loop
  bool flushPosted_ = false;
  bool flushBlocked_ = false;  // the socket took only part of a flush
  bool drained_ = false;       // a leaving session waited long enough for acknowledgements
  bool versionRefused_ = false;
  bool goodbyeLimited_ = false;
  bool goodbyeSent_ = false;
  Done connected_;
  std::vector<Done> disconnected_;
  std::unordered_map<int, Done> publishes_;   // by message id
  std::unordered_map<int, Done> subscribes_;  // by message id
};

}  // namespace pyx
