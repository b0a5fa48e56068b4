// What the Kafka source needs from a Kafka consumer: a stream of message
// payloads, and a way to stop it. The librdkafka consumer (src/kafka)
// implements it; the core never sees the client library, and tests use an
// in-memory fake. values() and the stream belong to the loop thread; stop()
// may be called from any thread.
#pragma once

#include <string>

#include "core/base/async_stream.h"

namespace pyx {

class KafkaConsuming {
 public:
  virtual ~KafkaConsuming() = default;

  // Starts consuming and returns the payloads, one per non-empty Kafka
  // message, in the order they arrive. Messages that carry an error are left
  // out. The stream ends once the consumer has stopped; when it ends for its
  // reader (or the reader drops it), the consumer stops. A second call stops
  // the consumption the first one started.
  virtual AsyncStream<std::string> values() = 0;

  // Asks the running consumption to stop; its stream ends soon after. Does
  // not wait. Harmless when nothing runs.
  virtual void stop() = 0;
};

}  // namespace pyx
