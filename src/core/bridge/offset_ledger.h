// Which Kafka messages are done with, so that the group may commit past
// them: a message is done once the broker confirmed every MQTT message made
// from it, or once nothing had to be sent for it (it did not decode, or the
// engine set its record aside). The Kafka source notes each payload as it
// arrives, each record as the engine hands it over with the publisher's
// number of its last message, and settles against the publisher's
// "confirmed through" number. Entries settle strictly in arrival order, so
// a partition's committed offset never passes one of its messages still
// waiting for the broker. Pure logic, owned by one Kafka source; loop thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "core/bridge/kafka_consuming.h"

namespace pyx {

class OffsetLedger {
 public:
  // A payload read, in arrival order. `record`: it became a record for the
  // engine, which hands it over later; otherwise it is done at once.
  void received(KafkaPosition position, bool record);

  // The oldest record not yet handed over went to the publisher, which
  // numbered its last message `sequence` (0: it needed none). False, and
  // ignored, when no record waits to be handed over.
  bool handedOver(std::uint64_t sequence);

  // With every message through `confirmed` done, the entries that settle
  // leave the ledger. `out` gets, per partition that advanced, the latest of
  // its positions that settled (in order of first appearance); cleared first
  // so its storage is reused.
  void settle(std::uint64_t confirmed, std::vector<KafkaPosition>& out);

  // Entries not settled yet.
  std::size_t pending() const { return entries_.size(); }

  // Forgets everything, for a new consumption.
  void clear();

 private:
  struct Entry {
    KafkaPosition position;
    std::uint64_t sequence = 0;
    bool handed = false;  // handed over, or nothing to hand over
  };

  void advanceCursor();

  std::deque<Entry> entries_;
  std::size_t cursor_ = 0;  // the first entry not handed over yet
};

}  // namespace pyx
