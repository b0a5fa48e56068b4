// One broker connection through libmosquitto, driven on the loop.
#include "mqtt/mosquitto_session.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/post.hpp>

#include "mqtt/mosquitto_errors.h"
#include "mqtt/tls_write_batch.h"

namespace pyx {

// Whether the start thread may still hand its outcome to the loop: once
// the session gives the attempt up, the thread only drops what it made.
struct StartTicket {
  std::mutex mutex;
  bool abandoned = false;
};

namespace {

// The threads that make connections. None is waited for while the loop
// runs, so that a slow name lookup never holds it; but one still setting up
// TLS when the process exits would run into OpenSSL's exit-time cleanup, and
// one not yet ended would leave its OpenSSL thread state behind. So the exit
// waits for them, briefly, and joins those that finished: this object is
// made at the first start, after MosquittoClient::make started OpenSSL, so
// it is destroyed before that cleanup runs.
class StartThreads {
 public:
  static StartThreads& instance() {
    static StartThreads threads;
    return threads;
  }

  // Runs `work` on a thread of its own; throws std::system_error when no
  // thread can be made.
  void spawn(std::function<void()> work) {
    const std::lock_guard lock(mutex_);
    reapFinished();
    const auto entry = threads_.emplace(threads_.end());
    try {
      entry->thread = std::thread([this, entry, work = std::move(work)] {
        work();
        const std::lock_guard done(mutex_);
        entry->done = true;
        finished_.notify_all();
      });
    } catch (...) {
      threads_.erase(entry);
      throw;
    }
  }

  ~StartThreads() {
    std::unique_lock lock(mutex_);
    finished_.wait_for(lock, std::chrono::seconds(5), [this] {
      return std::all_of(threads_.begin(), threads_.end(), [](const Entry& e) { return e.done; });
    });
    for (Entry& entry : threads_) {
      if (entry.done) {
        entry.thread.join();
      } else {
        entry.thread.detach();
      }
    }
  }

 private:
  struct Entry {
    std::thread thread;
    bool done = false;
  };

  StartThreads() = default;

  // With the lock held. A finished thread only has its own ending left.
  void reapFinished() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->done) {
        it->thread.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable finished_;
  std::list<Entry> threads_;
};

// The library's keep-alive ping is sent, and its answer checked, from here.
constexpr std::chrono::seconds kHousekeepingPeriod{5};

// An idle connection whose path died is found within about a minute by TCP
// keep-alive, before the MQTT keep-alive (90 s and a grace) would; data left
// unacknowledged as long ends it too.
void tuneSocket(int fd) {
  const int on = 1;
  const int idleSeconds = 30;
  const int probeSeconds = 10;
  const int probes = 3;
  const unsigned unacknowledgedMillis = 60'000;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &probeSeconds, sizeof probeSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacknowledgedMillis, sizeof unacknowledgedMillis);
}

SSL* sslOf(const std::shared_ptr<MosquittoClient>& client) {
  return client ? static_cast<SSL*>(mosquitto_ssl_get(client->handle())) : nullptr;
}

// Refusals that concern one message or request; anything else means the
// connection can no longer be trusted.
bool concernsTheRequest(int rc) {
  switch (rc) {
    case MOSQ_ERR_INVAL:
    case MOSQ_ERR_PAYLOAD_SIZE:
    case MOSQ_ERR_MALFORMED_UTF8:
    case MOSQ_ERR_OVERSIZE_PACKET:
    case MOSQ_ERR_QOS_NOT_SUPPORTED:
    case MOSQ_ERR_RETAIN_NOT_SUPPORTED:
    case MOSQ_ERR_NOT_SUPPORTED:
    case MOSQ_ERR_DUPLICATE_PROPERTY:
      return true;
    default:
      return false;
  }
}

}  // namespace

MosquittoSession::MosquittoSession(asio::any_io_executor executor, std::shared_ptr<MosquittoClient> client,
                                   MqttLink::Incoming incoming)
    : executor_(executor),
      client_(std::move(client)),
      incoming_(std::move(incoming)),
      deadline_(executor),
      housekeeping_(executor) {
  mosquitto* mosq = client_->handle();
  client_->setOwner(this);
  mosquitto_connect_v5_callback_set(mosq, &MosquittoSession::onConnect);
  mosquitto_disconnect_v5_callback_set(mosq, &MosquittoSession::onDisconnect);
  mosquitto_publish_v5_callback_set(mosq, &MosquittoSession::onPublish);
  mosquitto_subscribe_v5_callback_set(mosq, &MosquittoSession::onSubscribe);
  mosquitto_message_v5_callback_set(mosq, &MosquittoSession::onMessage);
}

MosquittoSession::~MosquittoSession() {
  Done connected;
  std::vector<Done> disconnected;
  release(&connected, &disconnected);  // dropped uncalled
}

MosquittoSession* MosquittoSession::of(void* client) {
  return static_cast<MosquittoSession*>(static_cast<MosquittoClient*>(client)->owner());
}

void MosquittoSession::start(Done connected) {
  connected_ = std::move(connected);
  deadline_.expires_after(kConnectLimit);
  deadline_.async_wait([weak = weak_from_this()](boost::system::error_code error) {
    const auto self = weak.lock();
    if (error || !self) return;
    if (self->phase_ == Phase::starting || self->phase_ == Phase::handshaking) {
      self->close("not accepted by the broker within " + std::to_string(kConnectLimit.count()) + " s");
    }
  });
  ticket_ = std::make_shared<StartTicket>();
  try {
    StartThreads::instance().spawn([client = client_, ticket = ticket_, executor = executor_,
                                    weak = weak_from_this()]() mutable {
      const int rc = client->start();
      const int systemError = errno;
      // The client may be the last holder of the library's TLS context.
      client.reset();
      const std::lock_guard lock(ticket->mutex);
      if (ticket->abandoned) return;
      asio::post(executor, [weak, rc, systemError] {
        if (const auto self = weak.lock()) self->started(rc, systemError);
      });
    });
  } catch (const std::system_error& error) {
    close(std::string("connect not started: ") + error.what());
  }
}

void MosquittoSession::started(int rc, int systemError) {
  ticket_.reset();
  if (phase_ != Phase::starting) return;
  if (rc != MOSQ_ERR_SUCCESS) {
    close(endText(rc, systemError));
    return;
  }
  // A descriptor of our own for the library's socket: the library closes
  // its descriptor whenever the connection ends, and the loop's watch must
  // never be left on a number the system may hand out again.
  const int librarySocket = mosquitto_socket(client_->handle());
  const int own = librarySocket < 0 ? -1 : ::fcntl(librarySocket, F_DUPFD_CLOEXEC, 0);
  if (own < 0) {
    close("no socket: " + libraryError(MOSQ_ERR_ERRNO, errno));
    return;
  }
  tuneSocket(own);
  boost::system::error_code failed;
  socket_.emplace(executor_);
  socket_->assign(own, failed);
  if (failed) {
    ::close(own);
    socket_.reset();
    close("socket not watched: " + failed.message());
    return;
  }
  phase_ = Phase::handshaking;
  watch();
}

void MosquittoSession::watch() {
  if (!socket_ || phase_ == Phase::over) return;
  if (!reading_) awaitReady(false);
  if (!writing_ && (flushBlocked_ || mosquitto_want_write(client_->handle()))) awaitReady(true);
}

void MosquittoSession::awaitReady(bool writable) {
  (writable ? writing_ : reading_) = true;
  const auto what = writable ? asio::posix::descriptor_base::wait_write : asio::posix::descriptor_base::wait_read;
  socket_->async_wait(what, [weak = weak_from_this(), writable](boost::system::error_code error) {
    const auto self = weak.lock();
    if (!self) return;
    (writable ? self->writing_ : self->reading_) = false;
    if (!error) self->ready(writable);
  });
}

void MosquittoSession::ready(bool writable) {
  if (phase_ == Phase::over) return;
  mosquitto* mosq = client_->handle();
  errno = 0;
  int rc = MOSQ_ERR_SUCCESS;
  if (phase_ == Phase::handshaking) {
    if (std::optional<std::string> problem = handshakeProblem()) {
      close(*problem);
      return;
    }
    // The library takes its TLS handshake steps in its read call, however
    // the socket became ready; its write call then sends the CONNECT.
    rc = mosquitto_loop_read(mosq, 1);
    if (writable && rc == MOSQ_ERR_SUCCESS && !ended_) rc = mosquitto_loop_write(mosq, 1);
  } else if (writable) {
    if (flushBlocked_ && !flushNow()) return;
    rc = mosquitto_loop_write(mosq, 1);
  } else {
    rc = mosquitto_loop_read(mosq, 1);
  }
  settle(rc, errno);
}

void MosquittoSession::scheduleHousekeeping() {
  housekeeping_.expires_after(kHousekeepingPeriod);
  housekeeping_.async_wait([weak = weak_from_this()](boost::system::error_code error) {
    const auto self = weak.lock();
    if (error || !self || self->phase_ == Phase::over) return;
    errno = 0;
    const int rc = mosquitto_loop_misc(self->client_->handle());
    self->settle(rc, errno);
    if (!self->over()) self->scheduleHousekeeping();
  });
}

void MosquittoSession::settle(int rc, int systemError) {
  if (phase_ == Phase::over) return;
  if (ended_) {
    const int code = *ended_;
    finish(endText(code, systemError), code == MOSQ_ERR_SUCCESS && phase_ == Phase::leaving);
    return;
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    close(endText(rc, systemError));
    return;
  }
  progress();
}

void MosquittoSession::progress() {
  if (phase_ == Phase::live && !batching_) batching_ = startWriteBatching(sslOf(client_), kWriteBatchBytes);
  if (phase_ == Phase::leaving && !goodbyeSent_ && (publishes_.empty() || drained_)) {
    // What was gathered goes before the DISCONNECT, which the library
    // writes past the buffer and follows by closing its socket.
    if (!flushNow()) return;
    batching_ = !stopWriteBatching(sslOf(client_));
    if (!batching_) {
      sendDisconnect();
      return;
    }
  }
  if (phase_ == Phase::leaving && goodbyeSent_ && !mosquitto_want_write(client_->handle())) {
    finish("disconnected", true);
    return;
  }
  if (batching_ && !flushPosted_ && writesWaiting(sslOf(client_))) {
    // Everything handed over in this turn of the loop, in one write.
    flushPosted_ = true;
    asio::post(executor_, [weak = weak_from_this()] {
      if (const auto self = weak.lock()) self->flush();
    });
  }
  watch();
}

void MosquittoSession::flush() {
  flushPosted_ = false;
  if (phase_ == Phase::over || !flushNow()) return;
  watch();
}

bool MosquittoSession::flushNow() {
  flushBlocked_ = false;
  switch (flushWrites(sslOf(client_))) {
    case FlushOutcome::flushed:
      return true;
    case FlushOutcome::blocked:
      flushBlocked_ = true;
      watch();
      return false;
    case FlushOutcome::failed:
      close("write failed: " + libraryError(MOSQ_ERR_ERRNO, errno));
      return false;
  }
  return false;
}

std::optional<std::string> MosquittoSession::handshakeProblem() {
  const int fd = socket_->native_handle();
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error != 0) {
    return libraryError(MOSQ_ERR_ERRNO, error);
  }
  // The library keeps retrying a handshake on a closed connection; a peek
  // tells the end of the stream apart from data still to read (an alert).
  char byte = 0;
  if (::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) != 0) return std::nullopt;
  // The library's first write has already taken the socket's error; a
  // connection that never had a peer, or lost it to a reset, has none now.
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 && errno == ENOTCONN) {
    return "connection refused or reset";
  }
  return "the broker closed the connection before accepting it";
}

std::string MosquittoSession::endText(int rc, int systemError) const {
  if (rc == MOSQ_ERR_TLS || rc == MOSQ_ERR_TLS_HANDSHAKE) {
    const std::optional<std::string> reason = client_ ? loggedReason(client_->loggedError()) : std::nullopt;
    const char* what = phase_ == Phase::live || phase_ == Phase::leaving ? "TLS error" : "TLS handshake failed";
    return reason ? std::string(what) + ": " + *reason : std::string(what);
  }
  if (rc == MOSQ_ERR_KEEPALIVE) return "no answer to the keep-alive ping";
  // A DISCONNECT from the broker carries its reason.
  if (rc >= 0x80) return "disconnected by the broker: " + reasonText(rc);
  if (rc == MOSQ_ERR_SUCCESS) return "disconnected";
  return libraryError(rc, systemError);
}

void MosquittoSession::finishConnect(std::optional<std::string> error) {
  if (Done done = std::exchange(connected_, nullptr)) done(std::move(error));
}

std::optional<std::string> MosquittoSession::publish(const MqttMessage& message, int qos, Done done) {
  if (phase_ != Phase::live) return std::string("not connected");
  if (message.payload.size() > static_cast<std::size_t>(INT_MAX)) return std::string("payload too large");
  inCall_ = InCall{.active = true};
  int mid = 0;
  errno = 0;
  const int rc = mosquitto_publish_v5(client_->handle(), &mid, message.topic.c_str(),
                                      static_cast<int>(message.payload.size()), message.payload.data(), qos,
                                      message.retained, nullptr);
  const int systemError = errno;
  const InCall call = std::exchange(inCall_, InCall{});
  if (rc != MOSQ_ERR_SUCCESS) {
    std::string text = libraryError(rc, systemError);
    if (!concernsTheRequest(rc)) close(text);
    return text;
  }
  if (call.done) {
    done(call.error);
  } else {
    publishes_.emplace(mid, std::move(done));
  }
  settle(MOSQ_ERR_SUCCESS, 0);
  return std::nullopt;
}

void MosquittoSession::subscribe(const std::string& filter, int qos, Done done) {
  if (phase_ != Phase::live) {
    done("not connected");
    return;
  }
  int mid = 0;
  errno = 0;
  const int rc = mosquitto_subscribe_v5(client_->handle(), &mid, filter.c_str(), qos, 0, nullptr);
  const int systemError = errno;
  if (rc != MOSQ_ERR_SUCCESS) {
    const std::string text = libraryError(rc, systemError);
    if (!concernsTheRequest(rc)) close(text);
    done(text);
    return;
  }
  subscribes_.emplace(mid, std::move(done));
  settle(MOSQ_ERR_SUCCESS, 0);
}

void MosquittoSession::disconnect(Done done) {
  disconnected_.push_back(std::move(done));
  if (phase_ == Phase::leaving) return;  // already on its way out
  phase_ = Phase::leaving;
  deadline_.expires_after(kDrainLimit);
  deadline_.async_wait([weak = weak_from_this()](boost::system::error_code error) {
    const auto self = weak.lock();
    if (error || !self || self->phase_ != Phase::leaving) return;
    self->drained_ = true;
    self->limitGoodbye();
    self->progress();
  });
  progress();
}

void MosquittoSession::limitGoodbye() {
  if (goodbyeLimited_) return;
  goodbyeLimited_ = true;
  // Written at once unless the socket is full; then as it drains, or never.
  deadline_.expires_after(kGoodbyeLimit);
  deadline_.async_wait([weak = weak_from_this()](boost::system::error_code error) {
    const auto self = weak.lock();
    if (!error && self && self->phase_ == Phase::leaving) {
      self->close("disconnect not written within " + std::to_string(kGoodbyeLimit.count()) + " s");
    }
  });
}

void MosquittoSession::sendDisconnect() {
  goodbyeSent_ = true;
  limitGoodbye();
  errno = 0;
  const int rc = mosquitto_disconnect_v5(client_->handle(), 0, nullptr);
  const int systemError = errno;
  settle(rc == MOSQ_ERR_NO_CONN ? MOSQ_ERR_SUCCESS : rc, systemError);
}

void MosquittoSession::close(const std::string& why) { finish(why, false); }

void MosquittoSession::finish(const std::string& why, bool clean) {
  if (phase_ == Phase::over) return;
  Done connected;
  std::vector<Done> disconnected;
  std::vector<Done> requests = release(&connected, &disconnected);
  if (connected) connected(why);
  for (Done& done : disconnected) done(clean ? std::nullopt : std::optional<std::string>(why));
  for (Done& done : requests) done(why);
}

std::vector<MosquittoSession::Done> MosquittoSession::release(Done* connected, std::vector<Done>* disconnected) {
  phase_ = Phase::over;
  deadline_.cancel();
  housekeeping_.cancel();
  if (ticket_) {
    const std::lock_guard lock(ticket_->mutex);
    ticket_->abandoned = true;
  }
  ticket_.reset();
  if (socket_) {
    boost::system::error_code ignored;
    socket_->close(ignored);
    socket_.reset();
  }
  client_.reset();
  *connected = std::exchange(connected_, nullptr);
  *disconnected = std::exchange(disconnected_, {});
  std::vector<Done> requests;
  for (auto* waiting : {&publishes_, &subscribes_}) {
    for (auto& entry : *waiting) requests.push_back(std::move(entry.second));
    waiting->clear();
  }
  return requests;
}

void MosquittoSession::onConnect(mosquitto*, void* client, int reason, int, const mosquitto_property*) {
  MosquittoSession* self = of(client);
  if (reason != 0) {
    self->versionRefused_ = reason == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION;
    // The library ends the connection once this returns.
    self->finishConnect(connackRefusal(reason));
    return;
  }
  self->phase_ = Phase::live;
  self->client_->stopLogging();
  self->deadline_.cancel();
  self->scheduleHousekeeping();
  self->finishConnect(std::nullopt);
}

void MosquittoSession::onDisconnect(mosquitto*, void* client, int rc, const mosquitto_property*) {
  MosquittoSession* self = of(client);
  // The library is still inside its call: the session ends once it returns.
  if (!self->ended_) self->ended_ = rc;
}

void MosquittoSession::onPublish(mosquitto*, void* client, int mid, int reason, const mosquitto_property*) {
  MosquittoSession* self = of(client);
  std::optional<std::string> error;
  if (reason >= 0x80) error = "refused by the broker: " + reasonText(reason);
  if (const auto found = self->publishes_.find(mid); found != self->publishes_.end()) {
    Done done = std::move(found->second);
    self->publishes_.erase(found);
    done(std::move(error));
  } else if (self->inCall_.active) {
    self->inCall_.done = true;
    self->inCall_.error = std::move(error);
  }
}

void MosquittoSession::onSubscribe(mosquitto*, void* client, int mid, int count, const int* granted,
                                   const mosquitto_property*) {
  MosquittoSession* self = of(client);
  const auto found = self->subscribes_.find(mid);
  if (found == self->subscribes_.end()) return;
  Done done = std::move(found->second);
  self->subscribes_.erase(found);
  if (count < 1 || granted == nullptr || granted[0] >= 0x80) {
    done("subscription refused: " + reasonText(count < 1 || granted == nullptr ? 0x80 : granted[0]));
    return;
  }
  done(std::nullopt);
}

void MosquittoSession::onMessage(mosquitto*, void* client, const mosquitto_message* message,
                                 const mosquitto_property*) {
  MosquittoSession* self = of(client);
  if (!self->incoming_ || message == nullptr) return;
  IncomingMessage incoming;
  incoming.topic = message->topic != nullptr ? message->topic : "";
  incoming.payloadBytes = message->payloadlen > 0 ? static_cast<std::size_t>(message->payloadlen) : 0;
  incoming.retained = message->retain;
  // Too large to be a command: left uncopied.
  incoming.tooLarge = incoming.payloadBytes > kMaxIncomingBytes;
  if (!incoming.tooLarge && incoming.payloadBytes > 0) {
    incoming.payload.assign(static_cast<const char*>(message->payload), incoming.payloadBytes);
  }
  self->incoming_(std::move(incoming));
}

}  // namespace pyx
