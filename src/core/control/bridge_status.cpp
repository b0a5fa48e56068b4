// Status payload and production.
#include "core/control/bridge_status.h"

#include <cmath>

#include "core/bridge/bridge_engine.h"
#include "core/publish/topic_tree.h"
#include "core/base/json_writer.h"

namespace pyx {

std::string BridgeStatus::payload() const {
  return writeJsonObject([this](JsonObjectWriter& o) {
    o.add("activeSource", rawValue(activeSource));
    o.add("lastError", lastError);
    o.add("lastRecord", lastRecordRawDate);
    o.add("msgPerSec", JsonNumber::fixed2(messagesPerSec));
    o.add("primaryHealthy", primaryHealthy);
    o.add("session", session);
    o.add("totalMessages", totalMessages);
    o.add("uptimeSeconds", uptimeSeconds);
  });
}

MqttMessage BridgeStatus::message() const {
  // Retained, so a client that subscribes later receives the latest status at once instead of
  // waiting for the next one.
  return MqttMessage{std::string(ControlTopics::status), payload(), true, 1};
}

std::optional<BridgeStatus> StatusProducer::produce(const BridgeEngine* engine, double uptimeSeconds) {
  if (engine == nullptr) return std::nullopt;
  const std::int64_t total = engine->totalPublished();
  BridgeStatus status;
  status.activeSource = engine->activeSource();
  // Derived from the active source alone; no separate health check feeds it.
  status.primaryHealthy = status.activeSource == ActiveSource::primary;
  // The difference of totals since the previous call. It is a rate per second only because the
  // status loop calls this once a second. Example: a previous total of 1200 and a total now of
  // 1450 give 250.
  status.messagesPerSec = static_cast<double>(total - previousTotal_);
  previousTotal_ = total;
  status.totalMessages = total;
  // Truncated to whole seconds, so 12.9 gives 12. NaN, infinities, zero and negative values give
  // 0.
  status.uptimeSeconds = std::isfinite(uptimeSeconds) && uptimeSeconds > 0
                             ? static_cast<std::int64_t>(uptimeSeconds)
                             : 0;
  status.session = session_;
  status.lastRecordRawDate = engine->lastRecordRawDate();
  return status;
}

}  // namespace pyx
