// The poller's step.
#include "core/bridge/poller.h"

#include <algorithm>

namespace pyx {

Poller::Poller(std::shared_ptr<VersionedFeedTransport> transport, std::shared_ptr<const SwissTimingParser> parser,
               bool startFromLatest)
    : transport_(std::move(transport)), parser_(std::move(parser)), primed_(!startFromLatest) {}

asio::awaitable<Poller::Step> Poller::step() {
  Step result;
  const std::optional<std::int64_t> latest = co_await transport_->latestVersion();
  // The first listing that goes through primes, empty or not: an empty
  // folder means the session has not begun, and its first archives, which
  // carry the header and the entries, are what must come next.
  if (!primed_) {
    primed_ = true;
    lastVersion_ = latest;
    co_return result;
  }
  if (!latest) co_return result;
  if (lastVersion_ == INT64_MAX) co_return result;  // nothing can come after it
  const std::int64_t from = lastVersion_.value_or(0) + 1;
  if (*latest < from) co_return result;

  // A listing naming an absurdly high version must not make one request of
  // billions of versions; the rest follow in later steps.
  const std::int64_t last = *latest - from >= kMaxBatchVersions ? from + kMaxBatchVersions - 1 : *latest;
  std::vector<std::int64_t> versions;
  versions.reserve(static_cast<std::size_t>(last - from + 1));
  for (std::int64_t v = from;; ++v) {
    versions.push_back(v);
    if (v == last) break;
  }
  std::vector<VersionedXml> fetched = co_await transport_->updateXMLBatch(versions);
  std::sort(fetched.begin(), fetched.end(),
            [](const VersionedXml& a, const VersionedXml& b) { return a.version < b.version; });

  // Walk the requested versions; the sorted fetch list is consumed in step.
  // A version that failed is retried from the next step, unless it has kept
  // failing while the versions after it arrive: then it is given up and the
  // walk goes on with those.
  auto next = fetched.begin();
  for (const auto version : versions) {
    while (next != fetched.end() && next->version < version) ++next;
    const bool present = next != fetched.end() && next->version == version;
    std::optional<std::vector<TimingRecord>> records;
    if (present) {
      auto parsed = parser_->parse(next->data);
      if (parsed) {
        records = std::move(*parsed);
      } else {
        result.parseError.emplace(version, parsed.error());
      }
    }
    if (!records) {
      const bool laterArrived = !fetched.empty() && fetched.back().version > version;
      if (!laterArrived || !failedWithLaterArriving(version)) break;
      result.skipped.push_back(version);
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
  co_return result;
}

bool Poller::failedWithLaterArriving(std::int64_t version) {
  if (failingVersion_ != version) {
    failingVersion_ = version;
    failedAttempts_ = 0;
  }
  return ++failedAttempts_ >= kMaxFailedAttempts;
}

}  // namespace pyx
