// The broker client's outbox: every message whose arrival at the broker is
// not known yet, in publishing order. A message waits here while the broker
// is unreachable, stays here (as sent) while the client library holds it, and
// leaves only once the broker confirmed it or it was given up. One outbox
// lives as long as the process, so a new start of the bridge delivers what
// the last one could not. Bounded by bytes: when full, the oldest waiting
// non-retained messages go first, then the oldest waiting retained ones (the
// publisher still knows the latest of every retained topic and sends it again
// after the next connection). A retained topic keeps only its latest waiting
// message. Used by MqttClientPublisher. Loop thread only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "core/publish/mqtt_message.h"

namespace pyx {

class Outbox {
 public:
  static constexpr std::size_t kDefaultMaxBytes = 64u << 20;
  // Counted for every message beside its topic and payload, so that a flood
  // of empty messages is bounded too.
  static constexpr std::size_t kEntryOverhead = 64;

  explicit Outbox(std::size_t maxBytes = kDefaultMaxBytes);
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // The next publishing position; positions order the outbox, so a caller
  // takes one when a message is handed over and pushes it later.
  std::uint64_t reserve() { return next_++; }
  // The last position reserve() gave; 0 before the first.
  std::uint64_t lastReserved() const { return next_ - 1; }

  // The oldest position still here, waiting or sent; past the last
  // reserved one when nothing is. Every earlier pushed position is done
  // with: removed once confirmed or given up, or dropped for room.
  std::uint64_t oldestHeld() const {
    std::uint64_t oldest = next_;
    if (!waiting_.empty()) oldest = std::min(oldest, waiting_.begin()->first);
    if (!sent_.empty()) oldest = std::min(oldest, sent_.begin()->first);
    return oldest;
  }

  // Adds a waiting message at `position` (from reserve()). A retained one
  // replaces the waiting message of its topic. Returns how many waiting
  // messages were dropped to make room.
  std::size_t push(std::uint64_t position, MqttMessage message);

  // The oldest waiting message, now marked sent; none when nothing waits.
  struct Taken {
    std::uint64_t position;
    const MqttMessage* message;  // valid until the entry is removed or requeued
  };
  std::optional<Taken> takeNext();

  // A sent message is done with: confirmed by the broker or given up.
  void remove(std::uint64_t position);

  // A sent message's fate is unknown: it waits again at its old position,
  // unless a newer message of its retained topic already waits. Returns how
  // many waiting messages were dropped to stay within the budget.
  std::size_t requeue(std::uint64_t position);

  // Whether a message of this retained topic waits.
  bool waitsRetained(const std::string& topic) const { return retainedIndex_.contains(topic); }

  // Changes the budget; a smaller one drops at once. Returns how many.
  std::size_t setMaxBytes(std::size_t maxBytes);

  // An overflow episode starts with the first drop and ends once a quarter
  // of the budget is free again. Returns the number dropped in the episode
  // when it has just ended, once.
  std::optional<std::uint64_t> takeOverflowEnd();
  bool overflowing() const { return overflowing_; }

  // At or above three quarters of the budget: producers should pause
  // before anything has to be dropped.
  bool full() const { return bytes_ >= highWater(); }

  std::size_t size() const { return waiting_.size() + sent_.size(); }
  std::size_t waitingCount() const { return waiting_.size(); }
  std::size_t bytes() const { return bytes_; }
  std::size_t maxBytes() const { return maxBytes_; }
  std::uint64_t droppedTotal() const { return droppedTotal_; }

  static std::size_t sizeOf(const MqttMessage& message) {
    return message.topic.size() + message.payload.size() + kEntryOverhead;
  }

 private:
  std::size_t highWater() const { return maxBytes_ / 4 * 3; }
  void insertWaiting(std::uint64_t position, MqttMessage message);
  void eraseWaiting(std::map<std::uint64_t, MqttMessage>::iterator it);
  std::size_t makeRoom();

  std::size_t maxBytes_;
  std::size_t bytes_ = 0;
  std::uint64_t next_ = 1;
  // Waiting messages by position; non-retained and retained apart, so the
  // oldest non-retained is found at once when dropping.
  std::map<std::uint64_t, MqttMessage> waiting_;
  std::set<std::uint64_t> waitingPlain_;  // positions of the non-retained ones
  std::unordered_map<std::string, std::uint64_t> retainedIndex_;  // topic → waiting position
  std::map<std::uint64_t, MqttMessage> sent_;
  bool overflowing_ = false;
  std::uint64_t episodeDropped_ = 0;
  std::uint64_t droppedTotal_ = 0;
};

}  // namespace pyx
