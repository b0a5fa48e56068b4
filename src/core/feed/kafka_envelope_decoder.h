// The Kafka message decoder: the bytes of one JSON envelope
// {"type": "<kind>", "data": {<field code>: <value>, ...}} in, one timing
// record out. The Kafka source calls it for every message it consumes and
// drops what does not decode. One call at a time per decoder (the date
// parser inside keeps a small cache), any thread; copies are independent, so
// give each concurrent user its own.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/feed/feed_time.h"
#include "core/feed/records.h"

namespace pyx {

class KafkaEnvelopeDecoder {
 public:
  // Larger messages are refused unread: an envelope holds one record, a few
  // hundred bytes, and its parsed tree costs a multiple of its size.
  static constexpr std::size_t kMaxEnvelopeBytes = std::size_t{1} << 20;

  // Feed timestamps are read as wall-clock times in `zoneId` (an IANA zone
  // such as "Europe/Brussels"; the process's default zone when unknown).
  explicit KafkaEnvelopeDecoder(std::string_view zoneId);

  // The zone timestamps are read in (the fallback's id when the requested
  // zone was unknown).
  const std::string& timeZone() const { return dates_.timeZone(); }

  // The record one envelope carries, or nothing when the bytes are not
  // strict JSON, are too large or too deeply nested, are not an object with a
  // string "type" naming a known kind and an object "data". Missing or
  // unreadable members of "data" only leave fields empty or absent. When a
  // key repeats, its last occurrence counts.
  std::optional<TimingRecord> decode(std::string_view bytes) const;

 private:
  // Used by const decode(): its only state is an offset cache, which never
  // changes a result.
  FeedDateParser dates_;
};

}  // namespace pyx
