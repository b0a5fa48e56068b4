// Operator control of a running simulation.
#include "sim/sim_control.h"

#include <utility>

namespace pyx::sim {

// Holds the operator's Kafka pause flag and stop request under one mutex, with a condition
// variable so a runner waiting between updates wakes on a stop. The pause setters change the flag
// and announce the new state while still holding the lock; requestStop sets its flag under the
// lock and notifies after releasing it.
SimControl::SimControl(std::function<void(std::string_view)> announce) : announce_(std::move(announce)) {}

void SimControl::setKafkaPaused(bool paused) {
  const std::lock_guard guard(lock_);
  if (kafkaPaused_ == paused) return;
  kafkaPaused_ = paused;
  announceLocked();
}

void SimControl::toggleKafkaPaused() {
  const std::lock_guard guard(lock_);
  kafkaPaused_ = !kafkaPaused_;
  announceLocked();
}

void SimControl::announceLocked() {
  if (!announce_) return;
  announce_(kafkaPaused_ ? "kafka: paused (update archives go on)" : "kafka: resumed");
}

bool SimControl::kafkaPaused() const {
  const std::lock_guard guard(lock_);
  return kafkaPaused_;
}

void SimControl::requestStop() {
  {
    const std::lock_guard guard(lock_);
    stop_ = true;
  }
  // The predicate is checked under the lock, so a stop set before the runner starts waiting is
  // still seen.
  wake_.notify_all();
}

bool SimControl::stopRequested() const {
  const std::lock_guard guard(lock_);
  return stop_;
}

bool SimControl::waitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock guard(lock_);
  // wait_until returns the predicate, true when stop_ is set, so the negation is false on a stop
  // and true on timeout.
  return !wake_.wait_until(guard, deadline, [this] { return stop_; });
}

}  // namespace pyx::sim
