// The status screen's values as the page shows them, and the JSON bodies of
// the status server: the page's live snapshot and the health answer. Used by
// the status server; pure functions of an AppState, any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/app_view.h"

namespace pyx {

// "Kafka (primary)", or the backup's kind with "(backup)": "FTP (backup)",
// "SFTP (backup)", "local folder (backup)".
std::string activeFeedText(ActiveSource source, std::string_view backupKind = "FTP");

// The page's connection indicator: "Idle" (level "off") while stopped;
// "Connected" (level "ok") only while nothing keeps the bridge from its job
// (healthProblems() finds none); otherwise what is wrong first, at level
// "warn": "Not connected" while the broker is away, "Feed failing" while the
// active feed fails, "No records" when none arrived for too long. A green
// "Connected" over a dead broker or a failing feed would mislead whoever
// watches the race.
struct ConnectionIndicator {
  std::string text;
  std::string level;
};
ConnectionIndicator connectionIndicator(const AppState& state);

// The rate through "%.0f msg/s": no decimals, rounded.
std::string rateText(double msgPerSec);

// What the page renders, as one compact JSON object: the display texts
// ("activeFeed", "buffered", "connection", "handedToClient", "lastRecord",
// "published", "rate", "statusLine"), the latest feed error ("lastError",
// "lastErrorFeed" and "lastErrorAge" in seconds, absent when there was none)
// and the values that drive it ("autoStart", "connected",
// "connectionLevel", "running"). "published" and "rate" count what reached
// the broker (written at QoS 0, acknowledged at QoS 1), so they stand still
// while the broker is away; "handedToClient" counts what the bridge gave the
// broker client, "buffered" what its outbox holds now. Text that is not valid
// UTF-8 is shown with U+FFFD in place of the bad bytes, so one bad record
// cannot blank the whole page.
std::string statusSnapshotJson(const AppState& state, bool autoStart);

// What keeps the bridge from doing its job, in words for an operator: it is
// stopped, the broker is not connected (messages are only buffered), the
// active feed fails, or no record arrived for too long. None: healthy.
std::vector<std::string> healthProblems(const AppState& state);
bool isHealthy(const AppState& state);

// {"activeSource":"primary","connected":true,"problems":[],"running":true},
// one line.
std::string healthJson(const AppState& state);

}  // namespace pyx
