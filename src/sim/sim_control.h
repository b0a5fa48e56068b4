// What an operator changes while the simulator runs: the Kafka side paused
// or running (to show the bridge failing over to the archives and back), and
// the request to stop. The signal and standard-input threads of the program
// write it; the runner reads it and waits on it between updates. Every
// member is safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>

namespace pyx::sim {

class SimControl {
 public:
  // `announce` receives one line each time the Kafka side changes; it is
  // called with the control's lock held, so lines never interleave.
  explicit SimControl(std::function<void(std::string_view)> announce = {});

  // Pauses or resumes the Kafka side; announces only a change.
  void setKafkaPaused(bool paused);
  void toggleKafkaPaused();
  bool kafkaPaused() const;

  // Ends the run after the current update; wakes a waiting runner.
  void requestStop();
  bool stopRequested() const;

  // Waits until `deadline` on the steady clock; false when a stop request
  // ended the wait (or came before it).
  bool waitUntil(std::chrono::steady_clock::time_point deadline);

 private:
  void announceLocked();

  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::function<void(std::string_view)> announce_;
  bool kafkaPaused_ = false;
  bool stop_ = false;
};

}  // namespace pyx::sim
