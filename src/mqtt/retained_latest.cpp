// The retained state: a list in update order and an index by topic.
#include "mqtt/retained_latest.h"

#include "mqtt/outbox.h"

namespace pyx {

RetainedLatest::RetainedLatest(std::size_t maxTopics, std::size_t maxBytes)
    : maxTopics_(maxTopics), maxBytes_(maxBytes) {}

void RetainedLatest::remember(const MqttMessage& message) {
  if (!message.retained) return;
  // An update of a known topic drops its old entry and bytes first, so the topic moves to the back
  // as the one updated most recently.
  if (const auto known = byTopic_.find(message.topic); known != byTopic_.end()) {
    bytes_ -= Outbox::sizeOf(*known->second);
    order_.erase(known->second);
    byTopic_.erase(known);
  }
  order_.push_back(message);
  byTopic_.emplace(message.topic, std::prev(order_.end()));
  bytes_ += Outbox::sizeOf(message);
  // Forgets from the front, the topic updated longest ago, but always keeps the entry just added,
  // even when it alone exceeds maxBytes_.
  while (order_.size() > 1 && (order_.size() > maxTopics_ || bytes_ > maxBytes_)) {
    bytes_ -= Outbox::sizeOf(order_.front());
    byTopic_.erase(order_.front().topic);
    order_.pop_front();
    ++forgotten_;
  }
}

}  // namespace pyx
