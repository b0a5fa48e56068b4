// The poller's step.
#include "core/bridge/poller.h"

#include <algorithm>
#include <iterator>

namespace pyx {
namespace {

// Why a version failed, always naming it first, as every other feed error
// about one update does.
std::string namingVersion(std::int64_t version, std::string why) {
  const std::string label = "update " + std::to_string(version) + ": ";
  if (!why.starts_with(label)) why.insert(0, label);
  return why;
}

}  // namespace

Poller::Poller(std::shared_ptr<VersionedFeedTransport> transport, std::shared_ptr<const SwissTimingParser> parser,
               bool startFromLatest)
    : transport_(std::move(transport)), parser_(std::move(parser)), primed_(!startFromLatest) {}

asio::awaitable<Poller::Step> Poller::step() {
  Step result;
  const std::vector<std::int64_t> listed = co_await transport_->listedVersions();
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
  // pass the old numbering. Applied only once the batch is in, so a step
  // that throws changes nothing.
  std::optional<std::int64_t> base = lastVersion_;
  const bool renumbering = base && listed.back() < *base;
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

  FetchedBatch batch = co_await transport_->updateXMLBatch(versions, memoryBytes_);
  std::vector<VersionedXml>& fetched = batch.documents;
  std::ranges::sort(fetched, {}, &VersionedXml::version);
  if (renumbering) {
    result.renumbered = Renumbered{*lastVersion_, listed.front()};
    lastVersion_.reset();
    lowerListings_ = 0;
    failingVersion_.reset();
    failedAttempts_ = 0;
    missingFrom_.reset();
    missingSteps_ = 0;
  }

  // Walk the requested versions; the sorted fetch list is consumed in step.
  // A listed version that failed is retried from the next step, unless it
  // has kept failing while the versions after it arrive: then it is given
  // up and the walk goes on with those. A refused version is passed over at
  // once: it will never come through. A gap in the numbering is waited at
  // briefly, then skipped.
  auto next = fetched.begin();
  for (const auto version : versions) {
    if (lastVersion_ && version > *lastVersion_ + 1) {
      const std::int64_t gap = *lastVersion_ + 1;
      // The gap in front of the batch was counted before fetching.
      const bool passed = version == versions.front() || waitedForMissing(gap);
      if (!passed) break;
      result.missing.push_back(MissingRange{gap, version - 1});
      lastVersion_ = version - 1;
    }
    while (next != fetched.end() && next->version < version) ++next;
    const bool present = next != fetched.end() && next->version == version;
    std::optional<std::vector<TimingRecord>> records;
    std::optional<std::string> cause;
    if (present) {
      auto parsed = parser_->parse(next->data);
      // Its records are what the step keeps: the document's memory goes
      // back before the next one is parsed.
      std::string().swap(next->data);
      if (parsed) {
        records = std::move(*parsed);
      } else {
        result.parseError.emplace(version, parsed.error());
        cause = result.parseError->what();
      }
    } else if (batch.firstFailure && batch.firstFailure->version == version) {
      cause = batch.firstFailure->error;
    } else if (const auto refused = std::ranges::find(batch.refused, version, &FailedVersion::version);
               refused != batch.refused.end()) {
      result.refused.push_back(FailedVersion{version, namingVersion(version, refused->error)});
      lastVersion_ = version;
      continue;
    }
    if (!records) {
      const bool laterArrived = !fetched.empty() && fetched.back().version > version;
      if (!laterArrived || !failedWithLaterArriving(version)) break;
      result.skipped.push_back(FailedVersion{version, namingVersion(version, cause.value_or("not fetched"))});
      lastVersion_ = version;
      continue;
    }
    std::move(records->begin(), records->end(), std::back_inserter(result.records));
    lastVersion_ = version;
  }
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

bool Poller::failedWithLaterArriving(std::int64_t version) {
  if (failingVersion_ != version) {
    failingVersion_ = version;
    failedAttempts_ = 0;
  }
  return ++failedAttempts_ >= kMaxFailedAttempts;
}

bool Poller::waitedForMissing(std::int64_t first) {
  if (missingFrom_ != first) {
    missingFrom_ = first;
    missingSteps_ = 0;
  }
  return ++missingSteps_ >= kMissingVersionSteps;
}

}  // namespace pyx
