// Display texts and JSON bodies of the status server.
#include "app/status/status_json.h"

#include <vector>

#include <cstdio>

#include "core/base/json_writer.h"
#include "core/publish/mqtt_message.h"

namespace pyx {

std::string activeFeedText(ActiveSource source) {
  return source == ActiveSource::primary ? "Kafka (primary)" : "FTP (backup)";
}

std::string rateText(double msgPerSec) {
  char text[400];  // "%.0f" of the largest double has 309 digits
  const int n = std::snprintf(text, sizeof text, "%.0f msg/s", msgPerSec);
  return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
}

std::string statusSnapshotJson(const AppState& state, bool autoStart) {
  return writeJsonObject([&](JsonObjectWriter& o) {
    o.add("activeFeed", activeFeedText(state.activeSource));
    o.add("autoStart", autoStart);
    o.add("connected", state.connected);
    o.add("lastRecord", toValidUtf8(state.lastRecord));
    o.add("published", std::to_string(state.totalPublished));
    o.add("rate", rateText(state.msgPerSec));
    o.add("running", state.running);
    o.add("statusLine", toValidUtf8(state.statusLine));
  });
}

std::vector<std::string> healthProblems(const AppState& state) {
  std::vector<std::string> problems;
  if (!state.running) {
    problems.emplace_back("the bridge is stopped");
    return problems;
  }
  if (!state.connected) problems.emplace_back("the broker is not connected: messages are only buffered");
  // The backup's error stands for the active feed only while it is the one
  // in use; the primary's silence shows as a failover instead.
  if (state.lastError && state.activeSource == ActiveSource::backup) {
    problems.push_back("the active feed fails: " + *state.lastError);
  }
  if (state.feedQuiet) problems.emplace_back("no record has arrived for too long");
  return problems;
}

bool isHealthy(const AppState& state) { return healthProblems(state).empty(); }

std::string healthJson(const AppState& state) {
  const std::vector<std::string> problems = healthProblems(state);
  return writeJsonObject([&](JsonObjectWriter& o) {
    o.add("activeSource", rawValue(state.activeSource));
    o.add("connected", state.connected);
    o.addArray("problems", [&](JsonArrayWriter& a) {
      for (const std::string& problem : problems) a.push(problem);
    });
    o.add("running", state.running);
  });
}

}  // namespace pyx
