// A feed source: one upstream timing feed as a stream of records, consumed by
// the engine. Implemented by the polling source (backup feed) and the Kafka
// source (primary feed). Loop thread only.
#pragma once

#include <cstdint>
#include <string>

#include "core/base/async_stream.h"
#include "core/feed/feed_kind.h"
#include "core/feed/records.h"

namespace pyx {

class FeedSource {
 public:
  virtual ~FeedSource() = default;

  virtual const std::string& name() const = 0;
  virtual FeedKind kind() const = 0;

  // Starts the source and returns its stream. When the consumer goes away the
  // source stops producing.
  virtual AsyncStream<TimingRecord> records() = 0;

  // Stops the running source; its stream then ends.
  virtual void stop() = 0;

  // For a source that commits only what reached the broker (Kafka); others
  // ignore both. handedOver: the engine is done with the oldest record of
  // the stream not yet reported, whose last message the publisher numbered
  // `sequence` (0: nothing was sent for it, e.g. a record set aside).
  // Reported in stream order, for the stream of the latest records() call.
  virtual void handedOver(std::uint64_t sequence) { (void)sequence; }
  // Steps that found nothing new so far. For the backup, one taken after a
  // moment means it had read everything there was by then: what it brings
  // afterwards is no longer late. Sources that do not poll keep 0.
  virtual std::uint64_t idleSteps() const { return 0; }
  // Whether its last step found nothing new, and no other step has started
  // since: it had read all there was. Sources that do not poll are always
  // caught up.
  virtual bool caughtUp() const { return true; }
  // The publisher's progress: every message through `confirmed` is done
  // with; `backlogged`: it wants producers to hold back.
  virtual void deliveryProgress(std::uint64_t confirmed, bool backlogged) {
    (void)confirmed;
    (void)backlogged;
  }
};

}  // namespace pyx
