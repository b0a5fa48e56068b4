// The status message the bridge publishes once a second on the status topic,
// and the step that builds it from the running engine. Used by the
// application's status loop (loop thread).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/feed/feed_kind.h"
#include "core/publish/mqtt_message.h"

namespace pyx {

class BridgeEngine;

struct BridgeStatus {
  ActiveSource activeSource = ActiveSource::primary;
  bool primaryHealthy = true;      // activeSource is primary
  double messagesPerSec = 0;       // published since the previous status
  std::int64_t totalMessages = 0;  // published by the current engine
  std::int64_t uptimeSeconds = 0;  // whole seconds since the status loop began
  std::string session;             // the session setting, not its slug
  std::optional<std::string> lastRecordRawDate;
  std::optional<std::string> lastError;

  // Compact JSON, keys sorted; "msgPerSec" with two decimals at most.
  std::string payload() const;
  // On the status topic, retained, QoS 1.
  MqttMessage message() const;

  friend bool operator==(const BridgeStatus&, const BridgeStatus&) = default;
};

// Builds one status per call from the engine's counters; keeps the previous
// total so each status carries the messages of its own period.
class StatusProducer {
 public:
  explicit StatusProducer(std::string session) : session_(std::move(session)) {}

  // The status `uptimeSeconds` after the loop began; none when no engine
  // runs (then the previous total is kept as it was).
  std::optional<BridgeStatus> produce(const BridgeEngine* engine, double uptimeSeconds);

 private:
  std::string session_;
  std::int64_t previousTotal_ = 0;
};

}  // namespace pyx
