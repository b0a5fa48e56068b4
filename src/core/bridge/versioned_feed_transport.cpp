// The highest listed version, the shared one-by-one batch fetch and the
// connectionless disconnect.
#include "core/bridge/versioned_feed_transport.h"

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

asio::awaitable<void> VersionedFeedTransport::disconnect() { co_return; }

}  // namespace pyx
