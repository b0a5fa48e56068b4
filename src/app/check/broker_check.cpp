// Broker check: each failure mapped to the settings that decide it.
#include "app/check/broker_check.h"

#include <chrono>
#include <exception>
#include <string_view>

#include <boost/asio/this_coro.hpp>

#include "mqtt/broker_tls_probe.h"
#include "mqtt/mqtt_client_publisher.h"

namespace pyx {
namespace {

using Step = BrokerTlsFailure::Step;

// The TLS step gets this long; the login then has the client library's own
// connect time-out (10 s), which keeps the whole check near 15 s.
constexpr auto kTlsLimit = std::chrono::seconds(5);

std::vector<std::string> settingsFor(Step step) {
  switch (step) {
    case Step::lookup:
      return {"MQTT_HOST"};
    case Step::connect:
      return {"MQTT_HOST", "MQTT_PORT"};
    case Step::caFile:
    case Step::verify:
      return {"MQTT_CA_FILE"};
    case Step::hostName:
      return {"MQTT_HOST", "MQTT_CA_FILE"};
    case Step::clientCertificate:
      return {"MQTT_CERT_FILE", "MQTT_KEY_FILE"};
    case Step::handshake:
      return {"MQTT_PORT", "MQTT_CERT_FILE", "MQTT_KEY_FILE"};
  }
  return {};
}

// The broker's CONNACK refusals, as the client library words them.
std::vector<std::string> loginSettingsFor(std::string_view error) {
  if (error.find("bad user name or password") != std::string_view::npos ||
      error.find("not authorized") != std::string_view::npos) {
    return {"MQTT_USERNAME", "MQTT_PASSWORD"};
  }
  if (error.find("identifier rejected") != std::string_view::npos) return {"MQTT_CLIENT_ID"};
  return {};
}

}  // namespace

asio::awaitable<CheckResult> checkBroker(BridgeConfig config) {
  const std::string target = config.mqtt.host + ":" + std::to_string(config.mqtt.port);
  std::string host = config.mqtt.host;
  MqttTlsOptions files = config.mqttTls;
  const std::optional<BrokerTlsFailure> tls =
      co_await probeBrokerTls(std::move(host), config.mqtt.port, std::move(files), kTlsLimit);
  if (tls) co_return CheckResult::failed(tls->text, settingsFor(tls->step));

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  MqttClientOptions options;
  options.log = [](std::string_view) {};
  // The bridge may be running on this device: under its own identifier the
  // check's login would make the broker drop the bridge's session.
  MqttConfig mqtt = config.mqtt;
  mqtt.clientID += "-check";
  MqttClientPublisher client(executor, mqtt, config.mqttTls, options);
  std::optional<std::string> loginError;
  try {
    co_await client.connect();
  } catch (const MqttConnectError& error) {
    loginError = error.what();
  }
  co_await client.disconnect();
  if (loginError) co_return CheckResult::failed("login to " + target + " failed: " + *loginError, loginSettingsFor(*loginError));
  const std::string user = config.mqtt.username.value_or("");
  co_return CheckResult::passed(target + ", TLS verified, logged in" + (user.empty() ? "" : " as " + user));
}

}  // namespace pyx
