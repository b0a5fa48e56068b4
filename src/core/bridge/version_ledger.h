// Which backup versions a restarted bridge may pass over. A version is done
// once the broker confirmed every message made from its records (or nothing
// had to be sent for them) and it was read at least `lag` seconds ago. The
// lag covers what the other feed may still owe: while the primary is active
// the backup's records are only held for a switch, so a bridge killed now
// must read the last moments of the folder again to have them at hand if
// the primary is slow to return. The polling source notes each step before
// sending its records, each record as the engine hands it over with the
// publisher's number of its last message, and settles against the
// publisher's "confirmed through" number. Pure logic; loop thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace pyx {

class VersionLedger {
 public:
  explicit VersionLedger(double lagSeconds) : lag_(lagSeconds) {}

  // A step read everything through `version`; its next `records` records
  // in the stream belong to it. At `now`, in seconds.
  void stepRead(std::int64_t version, std::size_t records, double now);

  // Where the stream starts: the version the poller resumed after or primed
  // at. It is done at once: nothing of it is read again by this run.
  void startAt(std::int64_t version);

  // The oldest record not yet handed over went to the publisher, which
  // numbered its last message `sequence` (0: none). Ignored when no noted
  // record waits.
  void handedOver(std::uint64_t sequence);

  // The newest version that became done with every message through
  // `confirmed` confirmed, if one did since the last call.
  std::optional<std::int64_t> settle(std::uint64_t confirmed, double now);

  // Forgets every step, for a new stream.
  void clear();

  std::size_t pending() const { return steps_.size(); }

 private:
  struct Step {
    std::int64_t version = 0;
    std::size_t remaining = 0;  // records not handed over yet
    std::uint64_t sequence = 0;  // the highest number handed over for it
    double readAt = 0;
  };

  double lag_;
  std::deque<Step> steps_;
  std::size_t cursor_ = 0;  // the first step with records not handed over
};

}  // namespace pyx
