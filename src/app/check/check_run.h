// The pre-race check's frame: named checks of the outside systems, each
// tried once, all at the same time, and one line per check in the order
// given. `pyx-bridge check` runs the broker, Kafka and feed checks through
// it; tests run it over scripted checks. Coroutines on the loop thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace pyx {

namespace asio = boost::asio;

// What one check found: "ok" and what was seen, or what went wrong and the
// settings to look at.
struct CheckResult {
  bool ok = false;
  std::string text;                  // "TLS certificate verify failed: ...", or what an ok saw
  std::vector<std::string> settings;  // on failure: the keys to check, e.g. MQTT_CA_FILE

  static CheckResult passed(std::string seen) { return CheckResult{true, std::move(seen), {}}; }
  static CheckResult failed(std::string text, std::vector<std::string> settings) {
    return CheckResult{false, std::move(text), std::move(settings)};
  }

  friend bool operator==(const CheckResult&, const CheckResult&) = default;
};

struct NamedCheck {
  std::string name;  // "broker", "kafka", "feed"
  // Tries once and answers within its own time limit. An exception counts
  // as a failure with its text.
  std::function<asio::awaitable<CheckResult>()> run;
};

// "broker: ok (SEEN)", or "broker: TEXT — check KEY, KEY" (just "broker:
// TEXT" when no setting is to blame).
std::string checkLine(std::string_view name, const CheckResult& result);

// Runs every check at once and returns their results in the order given.
asio::awaitable<std::vector<CheckResult>> runChecks(std::vector<NamedCheck> checks);

}  // namespace pyx
