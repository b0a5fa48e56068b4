// Operator control of a running simulation.
#include "sim/sim_control.h"

#include <utility>

namespace pyx::sim {

SimControl::SimControl(std::function<void(std::string_view)> announce) : announce_(std::move(announce)) {}

// Returns before touching anything when the state already matches, so a repeated "pause" announces
// nothing. The announcement runs with the lock still held.
void SimControl::setKafkaPaused(bool paused) {
  const std::lock_guard guard(lock_);
  if (kafkaPaused_ == paused) return;
  kafkaPaused_ = paused;
  announceLocked();
}

// Every call is a change, so each SIGUSR1 flips the state and announces it.
void SimControl::toggleKafkaPaused() {
  const std::lock_guard guard(lock_);
  kafkaPaused_ = !kafkaPaused_;
  announceLocked();
}

// The caller must hold lock_. A control built without an announce function has an empty announce_
// and stays silent.
void SimControl::announceLocked() {
  if (!announce_) return;
  announce_(kafkaPaused_ ? "kafka: paused (update archives go on)" : "kafka: resumed");
}

bool SimControl::kafkaPaused() const {
  const std::lock_guard guard(lock_);
  return kafkaPaused_;
}

// Notifies after the lock is released, so the woken runner can take the lock at once.
void SimControl::requestStop() {
  {
    const std::lock_guard guard(lock_);
    stop_ = true;
  }
  wake_.notify_all();
}

bool SimControl::stopRequested() const {
  const std::lock_guard guard(lock_);
  return stop_;
}

bool SimControl::requestInjection(Injection injection) {
  {
    const std::lock_guard guard(lock_);
    if (injections_.size() >= kMaxPendingInjections) return false;
    injections_.push_back(std::move(injection));
  }
  wake_.notify_all();
  return true;
}

std::optional<Injection> SimControl::takeInjection() {
  const std::lock_guard guard(lock_);
  if (injections_.empty()) return std::nullopt;
  Injection next = std::move(injections_.front());
  injections_.pop_front();
  return next;
}

bool SimControl::waitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock guard(lock_);
  // The predicate is checked before sleeping and after each wakeup, so a stop set before the call
  // returns false at once. A waiting injection ends the wait early with true.
  wake_.wait_until(guard, deadline, [this] { return stop_ || !injections_.empty(); });
  return !stop_;
}

}  // namespace pyx::sim
