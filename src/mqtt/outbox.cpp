// The outbox: two ordered maps (waiting, sent), an index of the waiting
// non-retained positions and one of the waiting retained topics.
#include "mqtt/outbox.h"

#include <utility>

namespace pyx {

Outbox::Outbox(std::size_t maxBytes) : maxBytes_(maxBytes) {}

void Outbox::insertWaiting(std::uint64_t position, MqttMessage message) {
  if (message.retained) {
    retainedIndex_[message.topic] = position;
  } else {
    waitingPlain_.insert(position);
  }
  bytes_ += sizeOf(message);
  waiting_.emplace(position, std::move(message));
}

void Outbox::eraseWaiting(std::map<std::uint64_t, MqttMessage>::iterator it) {
  if (it->second.retained) {
    retainedIndex_.erase(it->second.topic);
  } else {
    waitingPlain_.erase(it->first);
  }
  bytes_ -= sizeOf(it->second);
  waiting_.erase(it);
}

std::size_t Outbox::push(std::uint64_t position, MqttMessage message) {
  if (message.retained) {
    if (const auto known = retainedIndex_.find(message.topic); known != retainedIndex_.end()) {
      // Only the latest retained message matters to a subscriber; keeping
      // its place in the order would reorder nothing worth keeping.
      eraseWaiting(waiting_.find(known->second));
    }
  }
  insertWaiting(position, std::move(message));
  return makeRoom();
}

std::optional<Outbox::Taken> Outbox::takeNext() {
  if (waiting_.empty()) return std::nullopt;
  auto node = waiting_.extract(waiting_.begin());
  if (node.mapped().retained) {
    retainedIndex_.erase(node.mapped().topic);
  } else {
    waitingPlain_.erase(node.key());
  }
  const auto [it, inserted, rest] = sent_.insert(std::move(node));
  return Taken{it->first, &it->second};
}

void Outbox::remove(std::uint64_t position) {
  const auto it = sent_.find(position);
  if (it == sent_.end()) return;
  bytes_ -= sizeOf(it->second);
  sent_.erase(it);
}

std::size_t Outbox::requeue(std::uint64_t position) {
  const auto it = sent_.find(position);
  if (it == sent_.end()) return 0;
  auto node = sent_.extract(it);
  bytes_ -= sizeOf(node.mapped());
  if (node.mapped().retained) {
    const auto known = retainedIndex_.find(node.mapped().topic);
    if (known != retainedIndex_.end()) {
      if (known->second > position) return 0;  // a newer one waits
      eraseWaiting(waiting_.find(known->second));
    }
  }
  insertWaiting(position, std::move(node.mapped()));
  return makeRoom();
}

std::size_t Outbox::setMaxBytes(std::size_t maxBytes) {
  maxBytes_ = maxBytes;
  return makeRoom();
}

std::size_t Outbox::makeRoom() {
  std::size_t dropped = 0;
  while (bytes_ > maxBytes_ && !waiting_.empty()) {
    // The oldest non-retained first: a newer position of a timing topic
    // supersedes it sooner than a retained state would be.
    const auto victim = waitingPlain_.empty() ? waiting_.begin() : waiting_.find(*waitingPlain_.begin());
    eraseWaiting(victim);
    ++dropped;
  }
  if (dropped > 0) {
    overflowing_ = true;
    episodeDropped_ += dropped;
    droppedTotal_ += dropped;
  }
  return dropped;
}

std::optional<std::uint64_t> Outbox::takeOverflowEnd() {
  if (!overflowing_ || bytes_ > highWater()) return std::nullopt;
  overflowing_ = false;
  return std::exchange(episodeDropped_, 0);
}

}  // namespace pyx
