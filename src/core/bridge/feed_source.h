// A feed source: one upstream timing feed as a stream of records, consumed by
// the engine. Implemented by the polling source (backup feed) and the Kafka
// source (primary feed). Loop thread only.
#pragma once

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
};

}  // namespace pyx
