// Display texts and JSON bodies of the status server.
#include "app/status/status_json.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "core/base/json_writer.h"
#include "core/publish/mqtt_message.h"

namespace pyx {
namespace {

// The backup's error stands for the active feed only while it is the one in
// use; the primary's silence shows as a failover instead.
bool activeFeedFails(const AppState& state) {
  // The primary's error does not count while the primary is active. connectionIndicator and
  // healthProblems both ask this, so the page's indicator and /healthz judge a failing feed the
  // same way.
  return state.lastError && state.activeSource == ActiveSource::backup;
}

}  // namespace

// Any source other than primary is shown as backup. For example, backupKind "SFTP" gives "SFTP
// (backup)".
std::string activeFeedText(ActiveSource source, std::string_view backupKind) {
  if (source == ActiveSource::primary) return "Kafka (primary)";
  return std::string(backupKind) + " (backup)";
}

// The first matching case wins, in the same order that healthProblems lists its problems. A
// running bridge that is both disconnected and quiet shows only "Not connected", and "Connected"
// appears exactly when healthProblems returns an empty list.
ConnectionIndicator connectionIndicator(const AppState& state) {
  if (!state.running) return {"Idle", "off"};
  if (!state.connected) return {"Not connected", "warn"};
  if (activeFeedFails(state)) return {"Feed failing", "warn"};
  if (state.feedQuiet) return {"No records", "warn"};
  return {"Connected", "ok"};
}

std::string rateText(double msgPerSec) {
  // snprintf returns a negative count on an encoding error; the result is then an empty string
  // rather than a garbled one. For example, 12.6 gives "12.6" rounded to "13 msg/s".
  char text[400];  // "%.0f" of the largest double has 309 digits
  const int n = std::snprintf(text, sizeof text, "%.0f msg/s", msgPerSec);
  return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
}

std::string statusSnapshotJson(const AppState& state, bool autoStart) {
  const ConnectionIndicator indicator = connectionIndicator(state);
  return writeJsonObject([&](JsonObjectWriter& o) {
    o.add("activeFeed", activeFeedText(state.activeSource, state.backupKind));
    o.add("autoStart", autoStart);
    // Counters go in as decimal text, so the page prints them exactly as the bridge counted them.
    o.add("buffered", std::to_string(state.delivery.outboxMessages));
    o.add("connected", state.connected);
    o.add("connection", indicator.text);
    o.add("connectionLevel", indicator.level);
    o.add("handedToClient", std::to_string(state.totalPublished));
    if (state.latestError) {
      o.add("lastError", toValidUtf8(*state.latestError));
      // The page counts on from here between snapshots.
      o.add("lastErrorAge", std::max<std::int64_t>(0, state.uptimeSeconds - state.latestErrorUptime));
      o.add("lastErrorFeed", rawValue(state.latestErrorFeed));
    }
    o.add("lastRecord", toValidUtf8(state.lastRecord));
    o.add("published", std::to_string(state.delivery.handedOver));
    o.add("rate", rateText(state.deliveredPerSec));
    o.add("running", state.running);
    o.add("statusLine", toValidUtf8(state.statusLine));
  });
}

// A stopped bridge yields that one problem alone. Otherwise the problems accumulate, so a
// disconnected and quiet bridge gets two entries, in this order.
std::vector<std::string> healthProblems(const AppState& state) {
  std::vector<std::string> problems;
  if (!state.running) {
    problems.emplace_back("the bridge is stopped");
    return problems;
  }
  if (!state.connected) problems.emplace_back("the broker is not connected: messages are only buffered");
  if (activeFeedFails(state)) {
    // activeFeedFails has just confirmed that lastError holds a value. This uses lastError, while
    // the snapshot's "lastError" key shows latestError.
    problems.push_back("the active feed fails: " + *state.lastError);
  }
  if (state.feedQuiet) problems.emplace_back("no record has arrived for too long");
  return problems;
}

// Builds the whole list only to test it for emptiness.
bool isHealthy(const AppState& state) { return healthProblems(state).empty(); }

std::string healthJson(const AppState& state) {
  // Computed before writing, so "problems" lists the same texts in the same order as
  // healthProblems.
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
