// What an operator changes while the simulator runs: the Kafka side paused
// or running (to show the bridge failing over to the archives and back), the
// files a fault harness wants slipped into a feed, and the request to stop.
// The signal and standard-input threads of the program write it; the runner
// reads it and waits on it between updates. Every member is safe from any
// thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

namespace pyx::sim {

// A file whose bytes go into a feed as they are: as the next numbered update
// archive, or as one Kafka message.
struct Injection {
  enum class Target { archive, envelope };
  Target target = Target::archive;
  std::filesystem::path path;
};

class SimControl {
 public:
  // Injections waiting for the runner; a harness sends one and waits for
  // its answer, so more only means a flood, refused rather than queued.
  static constexpr std::size_t kMaxPendingInjections = 64;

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

  // Queues an injection and wakes a waiting runner; false, and nothing
  // queued, when kMaxPendingInjections are already waiting.
  bool requestInjection(Injection injection);
  // The oldest waiting injection, taken off the queue.
  std::optional<Injection> takeInjection();

  // Waits until `deadline` on the steady clock, or less when an injection
  // is waiting; false when a stop request ended the wait (or came before it).
  bool waitUntil(std::chrono::steady_clock::time_point deadline);

 private:
  void announceLocked();

  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::function<void(std::string_view)> announce_;
  bool kafkaPaused_ = false;
  bool stop_ = false;
  std::deque<Injection> injections_;
};

}  // namespace pyx::sim
