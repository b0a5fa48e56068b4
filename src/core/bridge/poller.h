// Decides which versions of the backup feed to fetch and turns them into
// records in version order, handing on each version's records as soon as it
// and every version before it are in. One per polling source; stepped by
// that source's polling task only (no lock).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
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
  // Memory one step's archives and documents may hold unless told
  // otherwise: hundreds of typical updates, while a step of a thousand
  // documents at the per-document limit would need 64 GiB.
  static constexpr std::size_t kDefaultMemoryBytes = std::size_t{64} << 20;
  // Steps in which one listed version failed (did not download, unpack or
  // parse) while a later version came through, before that version is given
  // up. A file caught in the middle of its upload mends within a step or
  // two; one that stays broken while the feed moves on never will, and
  // waiting for it would hold back every later update for good.
  static constexpr int kMaxFailedAttempts = 20;
  // Or sooner, once it has failed in two steps or more spanning this long:
  // a download that stalls until its deadline makes every attempt last
  // tens of seconds, and twenty of them would hold every later update back
  // for a quarter of an hour.
  static constexpr double kMaxFailingSeconds = 60;
  // Steps a version missing from the listing is waited for while later
  // versions are listed, before it is skipped: about a second at the usual
  // quarter-second interval. A writer uploading several archives at once
  // may finish a later one first, and that order sorts itself out within a
  // step or two; a number the writer never used (a gap, or a folder that
  // starts above 1) never will, and nothing after it may wait for it long.
  static constexpr int kMissingVersionSteps = 4;
  // Steps in a row the highest listed version must stay below the last one
  // read before the feed takes it for a new numbering: a writer replacing
  // the newest archive can hide it from one listing, and starting over for
  // that would publish the whole folder again.
  static constexpr int kRenumberSteps = 2;
  // Versions looked for by name in a step that does not list: twice what
  // the last such step found, within these bounds. A step that finds all
  // it looked for lists next, so a backlog is fetched from a listing.
  static constexpr std::size_t kMinFollowing = 8;
  static constexpr std::size_t kMaxFollowing = 64;
  // Steps in a row that look for the next versions by name and find
  // nothing before the folder is listed anyway: a numbering that starts
  // again or a name of another form shows only in a listing, and the
  // transport's own sign of a change (Following::folderChanged) may miss a
  // change in the same second as the one before.
  static constexpr int kQuietStepsPerListing = 40;

  // Versions skipped as never listed: first to last, inclusive.
  struct MissingRange {
    std::int64_t first = 0;
    std::int64_t last = 0;
    friend bool operator==(const MissingRange&, const MissingRange&) = default;
  };

  // The numbering started again below the last version read.
  struct Renumbered {
    std::int64_t lastRead = 0;  // the last version read of the old numbering
    std::int64_t from = 0;      // the first version of the new one
    friend bool operator==(const Renumbered&, const Renumbered&) = default;
  };

  // What one step produced: the records of the new versions in order
  // (unless handed to a delivery), and the parse failure that ended the
  // step early, if any. Records of the versions parsed before that failure
  // are kept: their versions count as handled, so dropping them would lose
  // them for good.
  struct Step {
    std::vector<TimingRecord> records;
    std::optional<UpdateParseError> parseError;
    // Listed versions given up in this step (see kMaxFailedAttempts),
    // ascending, each with why it failed ("update N: ...").
    std::vector<FailedVersion> skipped;
    // Listed versions whose archive the transport refused for good (too
    // large for a document or for the whole memory budget, sizes no update
    // has), skipped at once, ascending, each with why.
    std::vector<FailedVersion> refused;
    // Versions never listed and skipped in this step (kMissingVersionSteps).
    std::vector<MissingRange> missing;
    std::optional<Renumbered> renumbered;
    // The folder holds versions this step did not get to (a gap waited at,
    // a version that failed, the budget spent, a numbering not yet
    // followed): a step that delivered nothing is no sign of being caught
    // up then.
    bool behind = false;
  };

  // With startFromLatest, everything already on the server when polling
  // starts is skipped: the first successful listing, empty or not, only
  // primes. Otherwise the first step starts from the lowest listed version.
  Poller(std::shared_ptr<VersionedFeedTransport> transport, std::shared_ptr<const SwissTimingParser> parser,
         bool startFromLatest);

  // The memory a step's fetch may hold (see fetchVersions), and what it
  // holds back behind a version it cannot deliver yet; from the next step
  // on.
  void setMemoryBudget(std::size_t bytes) { memoryBytes_ = bytes; }

  // What tells, in seconds, how long a version has been failing; the boot
  // clock unless a test sets another.
  void setClock(std::function<double()> seconds) { clock_ = std::move(seconds); }
  std::size_t memoryBudget() const { return memoryBytes_; }

  // Before the first step: go on after `version`, the last one a previous
  // poller of the same folder handled, instead of priming: a restart of the
  // bridge must not pass over what arrived while it restarted.
  void resumeAfter(std::int64_t version) {
    primed_ = true;
    lastVersion_ = version;
  }

  // Takes the records of one version, in version order. What it throws
  // ends the step, as a failed fetch would.
  using Delivery = std::function<asio::awaitable<void>(std::int64_t version, std::vector<TimingRecord>)>;

  // One step. Usually one listing and, when there are new versions, one
  // batch fetch of the listed ones within the memory budget. Versions after
  // a gap, or after the budget ran out, are left for the next step until
  // the gap is filled or given up. Once the feed runs
  // smoothly (every listed version read, nothing failing) and the transport
  // can fetch by name, a step instead fetches the next versions by their
  // expected names, and lists again only when that finds anything out of
  // line (a version missing before a later one, a failure), finds
  // everything it looked for, or the transport says the folder changed
  // otherwise, and after kQuietStepsPerListing steps that found nothing.
  // Records go to `deliver` as each version is in, or into the Step when
  // there is none. Throws the transport's error when listing or fetching
  // fails; then nothing changes beyond the versions already delivered.
  asio::awaitable<Step> step(Delivery deliver = {});

  // Highest version handled (delivered, skipped, or passed over while
  // priming).
  std::optional<std::int64_t> lastVersion() const { return lastVersion_; }
  bool primed() const { return primed_; }

 private:
  struct Walk;
  asio::awaitable<Step> listingStep(const Delivery& deliver);
  // Nothing when the transport cannot fetch by name.
  asio::awaitable<std::optional<Step>> followingStep(const Delivery& deliver);
  // Whether the feed runs smoothly enough to skip the listing.
  bool mayFollow() const;

  // Notes that listed `version` failed in this step; true once it has failed
  // often enough, with later versions arriving, to be given up.
  bool failedWithLaterArriving(std::int64_t version);
  // Notes a step spent waiting at the gap starting at `first`; true once it
  // has been waited for long enough.
  bool waitedForMissing(std::int64_t first);

  std::shared_ptr<VersionedFeedTransport> transport_;
  std::shared_ptr<const SwissTimingParser> parser_;

  std::optional<std::int64_t> lastVersion_;
  bool primed_;
  std::size_t memoryBytes_ = kDefaultMemoryBytes;
  std::optional<std::int64_t> failingVersion_;  // the listed version the last steps stopped at
  int failedAttempts_ = 0;                      // steps it failed in with later ones arriving
  double failingSince_ = 0;                     // when the first of them ended, by clock_
  std::function<double()> clock_;
  std::optional<std::int64_t> missingFrom_;     // the first version of the gap being waited at
  int missingSteps_ = 0;                        // steps spent waiting at it
  int lowerListings_ = 0;                       // listings in a row whose highest is below lastVersion_
  bool listNext_ = true;                        // the next step lists, whatever else holds
  int quietSteps_ = 0;                          // steps in a row that fetched by name and found nothing
  std::size_t following_ = kMinFollowing;       // versions the next such step looks for
};

}  // namespace pyx
