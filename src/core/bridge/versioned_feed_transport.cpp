// The highest listed version, the shared one-by-one batch fetch, the
// streamed fetch over it, and the connectionless disconnect.
#include "core/bridge/versioned_feed_transport.h"

#include <set>
#include <utility>

namespace pyx {

asio::awaitable<std::optional<std::int64_t>> VersionedFeedTransport::latestVersion() {
  const std::vector<std::int64_t> listed = co_await listedVersions();
  if (listed.empty()) co_return std::nullopt;
  co_return listed.back();
}

asio::awaitable<FetchedBatch> VersionedFeedTransport::updateXMLBatch(std::vector<std::int64_t> versions) {
  FetchedBatch batch;
  for (const auto version : versions) {
    std::string data;
    try {
      data = co_await updateXML(version);
    } catch (const std::exception& e) {
      // The poller stops at the gap and asks again from there next time.
      batch.firstFailure = FailedVersion{version, e.what()};
      break;
    }
    batch.documents.push_back(VersionedXml{version, std::move(data)});
  }
  co_return batch;
}

asio::awaitable<void> VersionedFeedTransport::fetchVersions(std::vector<std::int64_t> versions,
                                                             OutcomeSink sink) {
  FetchedBatch batch = co_await updateXMLBatch(versions);
  std::set<std::int64_t> arrived;
  for (VersionedXml& item : batch.documents) {
    arrived.insert(item.version);
    VersionOutcome outcome{item.version, VersionOutcome::Kind::document, std::move(item.data)};
    const bool more = co_await sink(std::move(outcome));
    if (!more) co_return;
  }
  for (const std::int64_t version : versions) {
    if (arrived.contains(version)) continue;
    const bool named = batch.firstFailure && batch.firstFailure->version == version;
    VersionOutcome outcome{version, VersionOutcome::Kind::failed, named ? batch.firstFailure->error : "not fetched"};
    const bool more = co_await sink(std::move(outcome));
    if (!more) co_return;
  }
}

asio::awaitable<Following> VersionedFeedTransport::fetchFollowing(std::int64_t, std::size_t, OutcomeSink) {
  co_return Following::unsupported;
}

asio::awaitable<void> VersionedFeedTransport::disconnect() { co_return; }

}  // namespace pyx
