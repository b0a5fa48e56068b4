// The status screen's values as the page shows them, and the JSON bodies of
// the status server: the page's live snapshot and the health answer. Used by
// the status server; pure functions of an AppState, any thread.
#pragma once

#include <string>
#include <vector>

#include "app/app_view.h"

namespace pyx {

// "Kafka (primary)" or "FTP (backup)".
std::string activeFeedText(ActiveSource source);

// The rate through "%.0f msg/s": no decimals, rounded.
std::string rateText(double msgPerSec);

// What the page renders, as one compact JSON object: the display texts
// ("activeFeed", "lastRecord", "published", "rate", "statusLine") and the
// flags that drive it ("autoStart", "connected", "running"). Text that is not
// valid UTF-8 is shown with U+FFFD in place of the bad bytes, so one bad
// record cannot blank the whole page.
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
