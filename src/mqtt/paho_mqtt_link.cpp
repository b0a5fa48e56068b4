// MqttLink over Paho C++: settings, token bookkeeping and error texts.
#include "mqtt/paho_mqtt_link.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include <MQTTAsync.h>
#include <mqtt/async_client.h>

namespace pyx {

namespace {

constexpr int kKeepAliveSeconds = 90;
constexpr int kConnectTimeoutSeconds = 10;
// Messages still in flight get this long to be acknowledged before the
// MQTT disconnect goes out.
constexpr int kDisconnectDrainMillis = 2000;

std::string serverUri(const std::string& host, std::uint16_t port) {
  const bool bareIpv6 = host.find(':') != std::string::npos && !host.starts_with('[');
  return "ssl://" + (bareIpv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// The broker's refusal in the CONNACK of MQTT 3.1.1; Paho passes the code on
// with nothing but "CONNACK return code".
std::optional<std::string> connackText(int rc) {
  switch (rc) {
    case 1: return "connection refused: unacceptable protocol version";
    case 2: return "connection refused: identifier rejected";
    case 3: return "connection refused: server unavailable";
    case 4: return "connection refused: bad user name or password";
    case 5: return "connection refused: not authorized";
    default: return std::nullopt;
  }
}

std::string describe(int rc, const std::string& message) {
  if (auto refused = connackText(rc)) return *refused;
  if (!message.empty()) return message;
  const char* text = MQTTAsync_strerror(rc);
  if (text != nullptr && *text != '\0' && std::string_view(text).find("Unknown") == std::string_view::npos) return text;
  return "MQTT error " + std::to_string(rc);
}

std::string exceptionText(const std::exception& error) {
  if (const auto* paho = dynamic_cast<const mqtt::exception*>(&error)) {
    return describe(paho->get_return_code(), paho->get_message());
  }
  return error.what();
}

}  // namespace

class PahoMqttLink::Listener final : public mqtt::iaction_listener {
 public:
  explicit Listener(PahoMqttLink& link) : link_(link) {}
  void on_success(const mqtt::token& token) override { link_.finish(token.get_user_context(), std::nullopt); }
  void on_failure(const mqtt::token& token) override {
    link_.finish(token.get_user_context(), link_.failureText(token));
  }

 private:
  PahoMqttLink& link_;
};

PahoMqttLink::PahoMqttLink(const MqttConfig& config, const MqttTlsOptions& tls, int maxInflight)
    : listener_(std::make_unique<Listener>(*this)), options_(std::make_unique<mqtt::connect_options>()) {
  // The library formats a trace entry for every packet into a memory ring
  // nobody reads, at the protocol level by default: half its sending
  // thread's time in a burst. Errors are all the bridge would look at.
  static std::once_flag traceLevel;
  std::call_once(traceLevel, [] { MQTTAsync_setTraceLevel(MQTTASYNC_TRACE_ERROR); });
  mqtt::ssl_options ssl;
  // Without these two Paho checks neither the chain nor the host name.
  ssl.set_verify(true);
  ssl.set_enable_server_cert_auth(true);
  if (tls.caFile) ssl.set_trust_store(*tls.caFile);
  if (tls.clientCertFile) ssl.set_key_store(*tls.clientCertFile);
  if (tls.clientKeyFile) ssl.set_private_key(*tls.clientKeyFile);
  // No TLS error handler: in this client library version its callback
  // context points into a copy of the connect options that is gone by the
  // time a handshake fails, and the call crashes the process. The failure
  // still shows as "TCP/TLS connect failure".

  options_->set_mqtt_version(MQTTVERSION_3_1_1);
  options_->set_clean_session(true);
  options_->set_keep_alive_interval(kKeepAliveSeconds);
  options_->set_connect_timeout(kConnectTimeoutSeconds);
  options_->set_automatic_reconnect(false);
  options_->set_max_inflight(std::clamp(maxInflight, 1, 65535));
  if (config.username) options_->set_user_name(*config.username);
  if (config.password) options_->set_password(*config.password);
  options_->set_ssl(std::move(ssl));

  // No persistence and no offline buffer: a message is either accepted on a
  // live connection or refused at once. The library's buffer bound (100 by
  // default) also counts messages queued while connected: it must hold a
  // whole window, or a wide one loses messages.
  client_ = std::make_unique<mqtt::async_client>(
      serverUri(config.host, config.port), config.clientID,
      mqtt::create_options_builder()
          .mqtt_version(MQTTVERSION_3_1_1)
          .max_buffered_messages(std::clamp(maxInflight, 1, 65535))
          .finalize(),
      nullptr);
  client_->set_message_callback([this](mqtt::const_message_ptr message) {
    Incoming incoming;
    {
      const std::lock_guard lock(mutex_);
      incoming = incoming_;
    }
    if (!incoming || !message) return;
    // The library has already read the whole packet into its own buffer and
    // message object, whatever its size: MQTT 3.1.1 has no way to announce a
    // maximum, and this client offers no hook before the copy. Every copy of
    // ours is avoided for a message too large to be a command.
    const std::size_t size = message->get_payload().size();
    const bool tooLarge = size > kMaxIncomingBytes;
    IncomingMessage delivered{
        .topic = message->get_topic(),
        .payload = tooLarge ? std::string() : message->get_payload(),
        .payloadBytes = size,
        .retained = message->is_retained(),
        .tooLarge = tooLarge,
    };
    incoming(std::move(delivered));
  });
}

PahoMqttLink::~PahoMqttLink() {
  {
    const std::lock_guard lock(mutex_);
    pending_.clear();
    incoming_ = nullptr;
  }
  client_.reset();
}

void PahoMqttLink::setIncoming(Incoming incoming) {
  const std::lock_guard lock(mutex_);
  incoming_ = std::move(incoming);
}

bool PahoMqttLink::isLive() const { return client_->is_connected(); }

void* PahoMqttLink::track(Done done) {
  const std::lock_guard lock(mutex_);
  const std::uintptr_t id = nextId_++;
  pending_.emplace(id, std::move(done));
  return reinterpret_cast<void*>(id);
}

MqttLink::Done PahoMqttLink::untrack(void* context) {
  const std::lock_guard lock(mutex_);
  const auto found = pending_.find(reinterpret_cast<std::uintptr_t>(context));
  if (found == pending_.end()) return nullptr;
  Done done = std::move(found->second);
  pending_.erase(found);
  return done;
}

void PahoMqttLink::finish(void* context, std::optional<std::string> error) {
  if (Done done = untrack(context)) done(std::move(error));
}

std::string PahoMqttLink::failureText(const mqtt::token& token) {
  int rc = token.get_return_code();
  std::string message;
  // The library's own text for the failure is only reachable through the
  // token's throwing check; the token is complete, so this never waits.
  try {
    const_cast<mqtt::token&>(token).try_wait();
  } catch (const mqtt::exception& error) {
    rc = error.get_return_code();
    message = error.get_message();
  } catch (...) {
  }
  std::string text = describe(rc, message);
  if (token.get_type() == mqtt::token::CONNECT) {
    const std::lock_guard lock(mutex_);
    if (!tlsError_.empty()) text += " (" + tlsError_ + ")";
  }
  return text;
}

void PahoMqttLink::connect(Done done) {
  {
    const std::lock_guard lock(mutex_);
    tlsError_.clear();
  }
  void* context = track(std::move(done));
  try {
    client_->connect(*options_, context, *listener_);
  } catch (const std::exception& error) {
    if (Done refused = untrack(context)) refused(exceptionText(error));
  }
}

std::optional<std::string> PahoMqttLink::publish(const MqttMessage& message, int qos, Done done) {
  void* context = track(std::move(done));
  try {
    client_->publish(message.topic, message.payload.data(), message.payload.size(), qos, message.retained, context,
                     *listener_);
    return std::nullopt;
  } catch (const std::exception& error) {
    untrack(context);
    return exceptionText(error);
  }
}

void PahoMqttLink::subscribe(const std::string& filter, int qos, Done done) {
  void* context = track(std::move(done));
  try {
    client_->subscribe(filter, qos, context, *listener_);
  } catch (const std::exception& error) {
    if (Done refused = untrack(context)) refused(exceptionText(error));
  }
}

void PahoMqttLink::disconnect(Done done) {
  void* context = track(std::move(done));
  try {
    client_->disconnect(kDisconnectDrainMillis, context, *listener_);
  } catch (const std::exception& error) {
    if (Done refused = untrack(context)) refused(exceptionText(error));
  }
}

}  // namespace pyx
