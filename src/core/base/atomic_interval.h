// The poll interval in seconds, read by the polling loop before every sleep
// and changed by remote control from any thread.
#pragma once

#include <mutex>

namespace pyx {

class AtomicInterval {
 public:
  explicit AtomicInterval(double seconds) : seconds_(seconds) {}

  double seconds() const {
    std::lock_guard lock(mutex_);
    return seconds_;
  }
  void set(double seconds) {
    std::lock_guard lock(mutex_);
    seconds_ = seconds;
  }

 private:
  mutable std::mutex mutex_;
  double seconds_;
};

}  // namespace pyx
