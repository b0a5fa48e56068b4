// The poller's steps: the listing step with its in-order walk over the
// outcomes as they arrive, and the step that fetches the next versions by
// name.
#include "core/bridge/poller.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <utility>

#include "core/base/boot_clock.h"

namespace pyx {
namespace {

// Why a version failed, always naming it first, as every other feed error
// about one update does.
std::string namingVersion(std::int64_t version, std::string why) {
  const std::string label = "update " + std::to_string(version) + ": ";
  if (!why.starts_with(label)) why.insert(0, label);
  return why;
}

asio::awaitable<void> hand(const Poller::Delivery& deliver, Poller::Step& step, std::int64_t version,
                           std::vector<TimingRecord> records) {
  if (deliver) {
    co_await deliver(version, std::move(records));
    co_return;
  }
  std::move(records.begin(), records.end(), std::back_inserter(step.records));
}

}  // namespace

// The walk of a listing step through the versions it asked for, in order,
// as their outcomes arrive. A version is delivered once it and all before it
// are settled. A version without records waits for the end of the fetch
// unless a later version has already arrived: whether it is given up
// depends on that. A refused version is passed over at once: it will never
// come through. A gap in the numbering is waited at briefly, then skipped.
struct Poller::Walk {
  Poller& poller;
  Step& result;
  const Delivery& deliver;
  const std::vector<std::int64_t>& versions;
  // Applied with the first outcome, so a fetch that throws changes nothing.
  std::optional<Renumbered> renumbering;

  std::size_t next = 0;  // index of the version the walk stands at
  bool gapChecked = false;
  std::optional<std::string> blocked;  // why the version it stands at has no records
  bool stopped = false;                // the rest is left for the next step
  std::map<std::int64_t, VersionOutcome> held;
  std::size_t heldBytes = 0;
  std::optional<std::int64_t> newestDocument;

  asio::awaitable<bool> take(VersionOutcome outcome) {
    if (outcome.kind == VersionOutcome::Kind::document) {
      newestDocument = std::max(newestDocument.value_or(outcome.version), outcome.version);
    }
    if (stopped) co_return false;
    if (outcome.kind == VersionOutcome::Kind::document) heldBytes += outcome.text.size();
    held.insert_or_assign(outcome.version, std::move(outcome));
    co_await advance(false);
    co_return !stopped && heldBytes < poller.memoryBytes_;
  }

  // Goes as far as the outcomes in allow; `final` once the fetch is over,
  // when a version never reported counts as failed.
  asio::awaitable<void> advance(bool final) {
    applyRenumbering();
    while (!stopped && next < versions.size()) {
      const std::int64_t version = versions[next];
      if (!gapChecked) {
        gapChecked = true;
        std::optional<std::int64_t>& last = poller.lastVersion_;
        if (last && version > *last + 1) {
          const std::int64_t gap = *last + 1;
          // The gap in front of the batch was counted before fetching.
          const bool passed = next == 0 || poller.waitedForMissing(gap);
          if (!passed) {
            stopped = true;
            break;
          }
          result.missing.push_back(MissingRange{gap, version - 1});
          last = version - 1;
        }
      }
      if (!blocked) {
        const auto found = held.find(version);
        if (found == held.end() && !final) break;
        VersionOutcome outcome{version, VersionOutcome::Kind::failed, "not fetched"};
        if (found != held.end()) {
          outcome = std::move(found->second);
          held.erase(found);
        }
        if (outcome.kind == VersionOutcome::Kind::refused) {
          // It will never come through: passed over at once.
          result.refused.push_back(FailedVersion{version, namingVersion(version, std::move(outcome.text))});
          moveOn(version);
          continue;
        }
        if (outcome.kind != VersionOutcome::Kind::document) {
          blocked = std::move(outcome.text);
        } else {
          heldBytes -= outcome.text.size();
          auto parsed = poller.parser_->parse(outcome.text);
          if (!parsed) {
            result.parseError.emplace(version, parsed.error());
            blocked = result.parseError->what();
          } else {
            co_await hand(deliver, result, version, std::move(*parsed));
            moveOn(version);
            continue;
          }
        }
      }
      // A listed version that failed is retried from the next step, unless
      // it has kept failing while the versions after it arrive: then it is
      // given up and the walk goes on with those.
      const bool laterArrived = newestDocument && *newestDocument > version;
      if (!laterArrived && !final) break;
      if (!laterArrived || !poller.failedWithLaterArriving(version)) {
        stopped = true;
        break;
      }
      result.skipped.push_back(FailedVersion{version, namingVersion(version, *blocked)});
      moveOn(version);
    }
    if (stopped) {
      held.clear();
      heldBytes = 0;
    }
  }

  void moveOn(std::int64_t version) {
    poller.lastVersion_ = version;
    ++next;
    gapChecked = false;
    blocked.reset();
  }

  void applyRenumbering() {
    if (!renumbering) return;
    result.renumbered = *renumbering;
    renumbering.reset();
    poller.lastVersion_.reset();
    poller.lowerListings_ = 0;
    poller.failingVersion_.reset();
    poller.failedAttempts_ = 0;
    poller.missingFrom_.reset();
    poller.missingSteps_ = 0;
  }
};

Poller::Poller(std::shared_ptr<VersionedFeedTransport> transport, std::shared_ptr<const SwissTimingParser> parser,
               bool startFromLatest)
    : transport_(std::move(transport)), parser_(std::move(parser)), primed_(!startFromLatest) {}

bool Poller::mayFollow() const {
  return primed_ && lastVersion_ && !listNext_ && !failingVersion_ && !missingFrom_ && lowerListings_ == 0;
}

asio::awaitable<Poller::Step> Poller::step(Delivery deliver) {
  if (mayFollow()) {
    std::optional<Step> followed = co_await followingStep(deliver);
    if (followed) co_return std::move(*followed);
  }
  co_return co_await listingStep(deliver);
}

asio::awaitable<Poller::Step> Poller::listingStep(const Delivery& deliver) {
  Step result;
  const std::vector<std::int64_t> listed = co_await transport_->listedVersions();
  listNext_ = false;
  quietSteps_ = 0;
  // The first listing that goes through primes, empty or not: an empty
  // folder means the session has not begun, and its first archives, which
  // carry the header and the entries, are what must come next.
  if (!primed_) {
    primed_ = true;
    if (!listed.empty()) lastVersion_ = listed.back();
    co_return result;
  }
  if (listed.empty()) co_return result;

  // A new session written into the same folder numbers from the start
  // again: follow it from its first archive rather than wait for it to
  // pass the old numbering.
  std::optional<std::int64_t> base = lastVersion_;
  const bool renumbering = base && listed.back() < *base;
  // Set again once the walk is over; until then anything listed past the
  // last version read, or a new numbering, is still to come.
  result.behind = !base || listed.back() != *base;
  if (!renumbering) {
    lowerListings_ = 0;
  } else {
    if (++lowerListings_ < kRenumberSteps) co_return result;
    base.reset();
  }
  if (base == INT64_MAX) co_return result;  // nothing can come after it

  const auto first = base ? std::ranges::upper_bound(listed, *base) : listed.begin();
  if (first == listed.end()) co_return result;
  // A gap right after the last version read is waited at without fetching
  // anything: nothing after it could be delivered yet.
  if (base && *first > *base + 1 && !waitedForMissing(*base + 1)) co_return result;
  const std::ptrdiff_t count = std::min<std::ptrdiff_t>(std::distance(first, listed.end()), kMaxBatchVersions);
  const std::vector<std::int64_t> versions(first, first + count);

  Walk walk{*this, result, deliver, versions, std::nullopt};
  if (renumbering) walk.renumbering = Renumbered{*lastVersion_, listed.front()};
  OutcomeSink sink = [&walk](VersionOutcome outcome) -> asio::awaitable<bool> {
    co_return co_await walk.take(std::move(outcome));
  };
  co_await transport_->fetchVersions(versions, memoryBytes_, sink);
  co_await walk.advance(true);
  result.behind = !lastVersion_ || *lastVersion_ < listed.back();

  if (failingVersion_ && lastVersion_ && *failingVersion_ <= *lastVersion_) {
    failingVersion_.reset();
    failedAttempts_ = 0;
  }
  if (missingFrom_ && lastVersion_ && *missingFrom_ <= *lastVersion_) {
    missingFrom_.reset();
    missingSteps_ = 0;
  }
  co_return result;
}

asio::awaitable<std::optional<Poller::Step>> Poller::followingStep(const Delivery& deliver) {
  const std::int64_t after = *lastVersion_;
  const auto room = static_cast<std::uint64_t>(INT64_MAX - after);
  const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(following_, room));
  if (count == 0) co_return std::nullopt;

  Step result;
  std::int64_t next = after + 1;
  std::map<std::int64_t, VersionOutcome> held;
  std::size_t heldBytes = 0;
  // Where the run of versions in sequence ended, and why.
  enum class End { none, absent, failed } end = End::none;
  bool laterThere = false;     // a version after the end is in the folder
  bool laterArrived = false;   // and one came as a document
  std::size_t found = 0;
  const auto noteLater = [&](const VersionOutcome& outcome) {
    if (outcome.version <= next || outcome.kind == VersionOutcome::Kind::absent) return;
    laterThere = true;
    laterArrived = laterArrived || outcome.kind == VersionOutcome::Kind::document;
  };
  OutcomeSink sink = [&](VersionOutcome outcome) -> asio::awaitable<bool> {
    if (end != End::none) {
      noteLater(outcome);
      co_return false;
    }
    if (outcome.version >= next) {
      heldBytes += outcome.text.size();
      held.insert_or_assign(outcome.version, std::move(outcome));
    }
    while (end == End::none) {
      const auto it = held.find(next);
      if (it == held.end()) break;
      VersionOutcome item = std::move(it->second);
      held.erase(it);
      heldBytes -= item.text.size();
      if (item.kind != VersionOutcome::Kind::document) {
        end = item.kind == VersionOutcome::Kind::absent ? End::absent : End::failed;
        break;
      }
      auto parsed = parser_->parse(item.text);
      if (!parsed) {
        result.parseError.emplace(next, parsed.error());
        end = End::failed;
        break;
      }
      co_await hand(deliver, result, next, std::move(*parsed));
      lastVersion_ = next;
      ++found;
      ++next;
    }
    if (end != End::none) {
      for (const auto& [version, item] : held) noteLater(item);
      held.clear();
      heldBytes = 0;
    }
    co_return end == End::none && heldBytes < memoryBytes_;
  };
  const Following outcome = co_await transport_->fetchFollowing(after, count, memoryBytes_, sink);
  if (outcome == Following::unsupported) co_return std::nullopt;

  // A number left out with later ones there, or a version that failed:
  // listing steps sort those out, and this step counts as the first they
  // waited at it.
  const bool outOfLine = end == End::failed || (end == End::absent && laterThere);
  if (end == End::absent && laterThere) waitedForMissing(next);
  if (end == End::failed && laterArrived) failedWithLaterArriving(next);
  // Everything looked for was there: more may be waiting, and a listing
  // step fetches a backlog in one batch.
  result.behind = found == count || outOfLine || outcome == Following::folderChanged;
  if (result.behind) listNext_ = true;
  if (found > 0 || outOfLine) {
    quietSteps_ = 0;
  } else if (++quietSteps_ >= kQuietStepsPerListing) {
    listNext_ = true;
  }
  following_ = std::clamp(2 * found, kMinFollowing, kMaxFollowing);
  co_return result;
}

bool Poller::failedWithLaterArriving(std::int64_t version) {
  const double now = clock_ ? clock_() : secondsBetween(BootClock::time_point{}, BootClock::now());
  if (failingVersion_ != version) {
    failingVersion_ = version;
    failedAttempts_ = 0;
    failingSince_ = now;
  }
  ++failedAttempts_;
  return failedAttempts_ >= kMaxFailedAttempts || (failedAttempts_ >= 2 && now - failingSince_ >= kMaxFailingSeconds);
}

bool Poller::waitedForMissing(std::int64_t first) {
  if (missingFrom_ != first) {
    missingFrom_ = first;
    missingSteps_ = 0;
  }
  return ++missingSteps_ >= kMissingVersionSteps;
}

}  // namespace pyx
