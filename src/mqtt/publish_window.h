// The broker client's window of messages in flight: a message holds a slot
// from the moment it is handed to the client library until the library is
// done with it (QoS 1: the broker's PUBACK; QoS 0: written to the socket), or
// until the connection it went out on is given up. A publish waits for a slot
// while the window is full, so a stalled broker slows the bridge down instead
// of piling messages up in memory. Used by MqttClientPublisher.
// Loop thread only.
#pragma once

#include <cstddef>
#include <deque>

#include <boost/asio/awaitable.hpp>

namespace pyx {

namespace asio = boost::asio;

class PublishWindow {
 public:
  // `capacity` slots; 0 counts as 1 (one message at a time).
  explicit PublishWindow(std::size_t capacity);
  PublishWindow(const PublishWindow&) = delete;
  PublishWindow& operator=(const PublishWindow&) = delete;

  // Takes a slot, waiting while all are taken; waiters get slots in the
  // order they started waiting. False, without a slot, when the waiting
  // coroutine was cancelled.
  asio::awaitable<bool> acquire();

  // Takes a slot when one is free and nobody waits for one; never waits.
  bool tryAcquire();

  // Gives a slot back: to the longest waiter if there is one. Every
  // successful acquire() is matched by exactly one release().
  void release();

  std::size_t capacity() const { return capacity_; }
  std::size_t inFlight() const { return inFlight_; }
  std::size_t waiting() const { return waiters_.size(); }

 private:
  struct Waiter;

  std::size_t capacity_;
  std::size_t inFlight_ = 0;
  std::deque<Waiter*> waiters_;  // each lives in its acquire() frame
};

}  // namespace pyx
