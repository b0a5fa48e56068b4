// What the Kafka source needs from a Kafka consumer: a stream of message
// payloads with their places in the topic, a way to mark them done (the
// consumer then commits past them), to hold consumption back while the
// broker side is full, and to stop. The librdkafka consumer (src/kafka)
// implements it; the core never sees the client library, and tests use an
// in-memory fake. values(), the stream, storeOffsets() and pause() belong to
// the loop thread; stop() may be called from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/base/async_stream.h"

namespace pyx {

// Where a message sits in its topic.
struct KafkaPosition {
  std::int32_t partition = 0;
  std::int64_t offset = 0;
  friend bool operator==(const KafkaPosition&, const KafkaPosition&) = default;
};

struct KafkaPayload {
  std::string payload;
  KafkaPosition position;
};

class KafkaConsuming {
 public:
  virtual ~KafkaConsuming() = default;

  // Starts consuming and returns the payloads, one per non-empty Kafka
  // message, in the order they arrive. Messages that carry an error are left
  // out. The stream ends once the consumer has stopped; when it ends for its
  // reader (or the reader drops it), the consumer stops. A second call stops
  // the consumption the first one started. Nothing is committed for the
  // group until storeOffsets() says so: a consumption that ends without it
  // leaves the messages to the next member of the group.
  virtual AsyncStream<KafkaPayload> values() = 0;

  // The running consumption's messages up to and including each given
  // position (one per partition, each later than the last given for it) are
  // done with: the group's committed offset moves past them. Positions of a
  // partition no longer assigned are ignored.
  virtual void storeOffsets(std::span<const KafkaPosition> done) = 0;

  // Holds the running consumption's partitions (true) or lets them go on
  // (false); a new consumption starts unpaused.
  virtual void pause(bool paused) = 0;

  // Asks the running consumption to stop; its stream ends soon after. Does
  // not wait. Harmless when nothing runs.
  virtual void stop() = 0;
};

}  // namespace pyx
