// What keeps a feed switch from losing records. Both feeds carry the same
// records, each with its own delay: when the primary falls silent, the
// backup's records of the seconds before the failover were dropped at the
// gate while the primary was still the active feed; when the primary
// returns, the backup lags behind it, and the records the primary delivered
// while it was still inactive would be dropped too. So the engine holds the
// inactive feed's recent records and, at a switch, publishes those of the
// newly active feed that the other feed never delivered. "Already
// delivered" is a message identical to one published within the window.
//
// Pure logic on the engine's time scale (seconds), no clock of its own;
// owned by one engine and touched only inside its operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/feed/feed_kind.h"
#include "core/feed/records.h"
#include "core/publish/mqtt_message.h"

namespace pyx {

class SwitchCatchUp {
 public:
  // Most records held per feed and messages remembered as published: far
  // above what a window of a race carries (a few hundred a second at most),
  // so only a runaway feed meets the bound, and then the oldest go first.
  static constexpr std::size_t kMaxHeldRecords = 20'000;
  static constexpr std::size_t kMaxRemembered = 50'000;

  // `window`: how far back, in seconds, records are held and publications
  // remembered. It must cover a failover (the primary's staleness limit plus
  // a tick) and a return (the backup's dwell plus the primary's recovery).
  explicit SwitchCatchUp(double window);

  double window() const { return window_; }

  // A record of the feed that is not active, kept for a switch to it.
  void hold(FeedKind kind, const TimingRecord& record, double now);

  // At a switch that made `kind` the active feed: its held records of the
  // window, oldest first. Both feeds' holds are cleared: the other feed's
  // records are of no use once it is the inactive one again.
  std::vector<TimingRecord> switchedTo(FeedKind kind, double now);

  // As switchedTo, but only the records held at `since` or later: what the
  // engine sends out of the inactive feed when it stops without a switch.
  std::vector<TimingRecord> releaseHeld(FeedKind kind, double since, double now);

  // Remembers a published message for the window.
  void published(const MqttMessage& message, double now);

  // Whether a message identical to this one (topic, payload, retained flag
  // and QoS) was published within the window.
  bool publishedRecently(const MqttMessage& message, double now);

  // Whether a message identical to this one was published at `since` or
  // later. Walks back through what was published since then: for the rare
  // copy met while a lagging feed catches up, not for every message.
  bool publishedSince(const MqttMessage& message, double since) const;

  // While a lagging feed catches up: publications are remembered from
  // `since` on (at most kMaxRemembered), not only for the window, so that
  // it is known when that feed has reached what was published. None: the
  // window alone again.
  void rememberFrom(std::optional<double> since) { rememberFrom_ = since; }

  // Whether `now` is within the window after the last switch: the newly
  // active feed then still repeats what the other feed delivered.
  bool catchingUp(double now) const { return switchedAt_ && now - *switchedAt_ <= window_; }

 private:
  struct Fingerprint {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
  };
  struct FingerprintHash {
    std::size_t operator()(const Fingerprint& f) const { return static_cast<std::size_t>(f.a ^ (f.b << 1)); }
  };
  struct Held {
    double at;
    TimingRecord record;
  };
  struct Remembered {
    double at;
    Fingerprint fingerprint;
  };

  static Fingerprint fingerprintOf(const MqttMessage& message);
  void forgetBefore(double cutoff);

  double window_;
  std::deque<Held> held_[2];  // by FeedKind
  std::deque<Remembered> remembered_;
  // How often each remembered fingerprint occurs; built at the first
  // question after a switch and kept while the switch's catch-up lasts.
  std::unordered_map<Fingerprint, std::uint32_t, FingerprintHash> counts_;
  bool indexed_ = false;
  std::optional<double> switchedAt_;
  std::optional<double> rememberFrom_;
};

}  // namespace pyx
