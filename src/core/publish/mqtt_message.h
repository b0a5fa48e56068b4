// One outgoing MQTT message: what the topic mapper, the control answers and
// the device report build, and what every publisher takes. A plain value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pyx {

struct MqttMessage {
  std::string topic;
  std::string payload;  // bytes; the bridge's own payloads are UTF-8 JSON
  bool retained = false;
  int qos = 0;

  // The payload as text: UTF-8 with every invalid sequence replaced by U+FFFD.
  std::string json() const;

  friend bool operator==(const MqttMessage&, const MqttMessage&) = default;
};

// The bytes as valid UTF-8: each maximal invalid subsequence becomes U+FFFD,
// the replacement the Unicode standard recommends.
std::string toValidUtf8(std::string_view bytes);

}  // namespace pyx
