// Where the simulator's Kafka envelopes go: a narrow interface in front of
// the Kafka producer, so the runner is tested with an in-memory fake. Called
// from the runner's one thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace pyx::sim {

class EnvelopeProducer {
 public:
  virtual ~EnvelopeProducer() = default;

  // Queues one envelope for the topic; an error says why it was not queued
  // (the runner counts it and goes on).
  virtual std::expected<void, std::string> send(std::string_view envelope) = 0;

  // Serves what the client has to report without waiting. Returns the text
  // of the latest delivery or connection failure since the last call, if any.
  virtual std::optional<std::string> poll() = 0;

  // Waits up to `timeout` until everything queued is delivered; returns how
  // many envelopes are still undelivered.
  virtual std::int64_t flush(std::chrono::milliseconds timeout) = 0;

  // Envelopes the broker has acknowledged, and those it never will.
  virtual std::int64_t delivered() const = 0;
  virtual std::int64_t failed() const = 0;
};

}  // namespace pyx::sim
