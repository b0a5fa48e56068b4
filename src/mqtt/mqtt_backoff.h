// The broker supervisor's reconnection back-off: 1, 2, 4, 8, 16 and then 30
// seconds for every further failure in a row; a healthy connection starts it
// over at 1. A plain value, owned by one supervisor run.
#pragma once

#include <algorithm>

namespace pyx {

class MqttBackoff {
 public:
  static constexpr int kFirstSeconds = 1;
  static constexpr int kMaxSeconds = 30;

  // The pause after the next failed reconnection, in whole seconds.
  int seconds() const { return seconds_; }

  // One more reconnection failed: double the pause, up to kMaxSeconds.
  void failed() { seconds_ = std::min(seconds_ * 2, kMaxSeconds); }

  // The connection is healthy again.
  void reset() { seconds_ = kFirstSeconds; }

 private:
  int seconds_ = kFirstSeconds;
};

}  // namespace pyx
