// MqttLink over libmosquitto: one MosquittoSession per connection attempt.
#include "mqtt/mosquitto_link.h"

#include <utility>

#include "mqtt/mosquitto_client.h"
#include "mqtt/mosquitto_session.h"

namespace pyx {

MosquittoLink::MosquittoLink(asio::any_io_executor executor, MqttConfig config, MqttTlsOptions tls, int maxInflight,
                             std::optional<MqttMessage> will)
    : executor_(std::move(executor)),
      config_(std::move(config)),
      tls_(std::move(tls)),
      maxInflight_(maxInflight),
      will_(std::move(will)) {}

MosquittoLink::~MosquittoLink() = default;

void MosquittoLink::setIncoming(Incoming incoming) { incoming_ = std::move(incoming); }

bool MosquittoLink::isLive() const { return session_ && session_->live(); }

void MosquittoLink::connect(Done done) {
  // A broker that speaks only MQTT 3.1.1 answers a version 5 CONNECT with
  // a refusal for the version: from then on this link speaks 3.1.1.
  if (session_ && session_->versionRefused()) mqtt5_ = false;
  if (session_) session_->close("connection replaced");
  session_.reset();
  std::expected<std::unique_ptr<MosquittoClient>, std::string> client =
      MosquittoClient::make(config_, tls_, maxInflight_, mqtt5_, will_);
  if (!client) {
    done(std::move(client.error()));
    return;
  }
  session_ = std::make_shared<MosquittoSession>(executor_, std::shared_ptr<MosquittoClient>(std::move(*client)),
                                                incoming_);
  session_->start(std::move(done));
}

std::optional<std::string> MosquittoLink::publish(const MqttMessage& message, int qos, Done done) {
  if (!session_) return std::string("not connected");
  return session_->publish(message, qos, std::move(done));
}

void MosquittoLink::subscribe(const std::string& filter, int qos, Done done) {
  if (!session_) {
    done("not connected");
    return;
  }
  session_->subscribe(filter, qos, std::move(done));
}

void MosquittoLink::disconnect(Done done) {
  if (!session_ || session_->over()) {
    done("not connected");
    return;
  }
  if (session_->live() || session_->leaving()) {
    session_->disconnect(std::move(done));
    return;
  }
  // A connection not up yet is simply given up.
  session_->close("disconnected");
  done(std::nullopt);
}

}  // namespace pyx
