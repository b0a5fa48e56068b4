// Decides which versions of the backup feed to fetch and turns them into
// records in version order. One per polling source; stepped by that source's
// polling task only (no lock).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/feed/records.h"
#include "core/feed/swiss_timing_parser.h"
#include "core/bridge/versioned_feed_transport.h"

namespace pyx {

// A version's document did not parse. Thrown or reported by the poller.
class UpdateParseError : public std::runtime_error {
 public:
  UpdateParseError(std::int64_t version, const ParseError& error)
      : std::runtime_error("update " + std::to_string(version) + ": " + error.message),
        version_(version) {}
  std::int64_t version() const { return version_; }

 private:
  std::int64_t version_;
};

class Poller {
 public:
  // Most versions fetched in one step; a live feed adds a few per second.
  static constexpr std::int64_t kMaxBatchVersions = 1024;
  // Steps in which one version failed (did not download, unpack or parse)
  // while a later version came through, before that version is given up.
  // A file caught in the middle of its upload mends within a step or two;
  // one that stays broken while the feed moves on never will, and waiting
  // for it would hold back every later update for good.
  static constexpr int kMaxFailedAttempts = 20;

  // What one step produced: the records of the new versions in order, and
  // the parse failure that ended the step early, if any. Records of the
  // versions parsed before that failure are kept: their versions count as
  // handled, so dropping them would lose them for good.
  struct Step {
    std::vector<TimingRecord> records;
    std::optional<UpdateParseError> parseError;
    // Versions given up in this step (see kMaxFailedAttempts), ascending.
    std::vector<std::int64_t> skipped;
  };

  // With startFromLatest, everything already on the server when polling
  // starts is skipped: the first successful listing, empty or not, only
  // primes.
  Poller(std::shared_ptr<VersionedFeedTransport> transport, std::shared_ptr<const SwissTimingParser> parser,
         bool startFromLatest);

  // One listing and, when there are new versions, one batch fetch. Versions
  // after a gap in the batch are left for the next step. Throws the
  // transport's error when listing or fetching fails; then nothing changes.
  asio::awaitable<Step> step();

  // Highest version handled (delivered, or skipped while priming).
  std::optional<std::int64_t> lastVersion() const { return lastVersion_; }
  bool primed() const { return primed_; }

 private:
  std::shared_ptr<VersionedFeedTransport> transport_;
  std::shared_ptr<const SwissTimingParser> parser_;
  // Notes that `version` failed in this step; true once it has failed often
  // enough, with later versions arriving, to be given up.
  bool failedWithLaterArriving(std::int64_t version);

  std::optional<std::int64_t> lastVersion_;
  bool primed_;
  std::optional<std::int64_t> failingVersion_;  // the version the last steps stopped at
  int failedAttempts_ = 0;                      // steps it failed in with later ones arriving
};

}  // namespace pyx
