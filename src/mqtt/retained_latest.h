// The latest message of every retained topic the bridge has published, so
// that the broker holds the current retained state after every connection:
// a broker restarted without persistence, or one that was down when the
// bridge started, knows nothing of it otherwise. Bounded by topics and
// bytes; beyond either the topic updated longest ago is forgotten. One lives
// as long as the process, beside the outbox. Used by MqttClientPublisher.
// Loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>

#include "core/publish/mqtt_message.h"

namespace pyx {

class RetainedLatest {
 public:
  // A whole event's retained state (every entry, result row and control
  // topic of several sessions) is a few thousand topics of a few hundred
  // bytes; the bounds leave ample room for that and stop a feed that
  // invents topics without end from growing memory without end.
  static constexpr std::size_t kDefaultMaxTopics = 20000;
  static constexpr std::size_t kDefaultMaxBytes = 16u << 20;

  explicit RetainedLatest(std::size_t maxTopics = kDefaultMaxTopics, std::size_t maxBytes = kDefaultMaxBytes);
  RetainedLatest(const RetainedLatest&) = delete;
  RetainedLatest& operator=(const RetainedLatest&) = delete;

  // Keeps a retained message as its topic's latest; others are ignored.
  void remember(const MqttMessage& message);

  // Every topic's latest, the one updated longest ago first.
  const std::list<MqttMessage>& latest() const { return order_; }

  std::size_t size() const { return order_.size(); }
  std::size_t bytes() const { return bytes_; }
  std::uint64_t forgotten() const { return forgotten_; }

 private:
  std::size_t maxTopics_;
  std::size_t maxBytes_;
  std::size_t bytes_ = 0;
  std::uint64_t forgotten_ = 0;
  std::list<MqttMessage> order_;
  std::unordered_map<std::string, std::list<MqttMessage>::iterator> byTopic_;
};

}  // namespace pyx
