// The highest listed version, the shared one-by-one batch fetch and the
// connectionless disconnect.
#include "core/bridge/versioned_feed_transport.h"

namespace pyx {

FailedVersion refusedOverBudget(std::int64_t version, std::size_t documentBytes, std::size_t budgetBytes) {
  return FailedVersion{
      version, "update " + std::to_string(version) + ": document of " + std::to_string(documentBytes) +
                   " bytes, more than the poll memory budget of " + std::to_string(budgetBytes) + " bytes"};
}

asio::awaitable<std::optional<std::int64_t>> VersionedFeedTransport::latestVersion() {
  const std::vector<std::int64_t> listed = co_await listedVersions();
  if (listed.empty()) co_return std::nullopt;
  co_return listed.back();
}

asio::awaitable<FetchedBatch> VersionedFeedTransport::updateXMLBatch(std::vector<std::int64_t> versions,
                                                                     std::size_t budgetBytes) {
  FetchedBatch batch;
  std::size_t held = 0;
  for (const auto version : versions) {
    std::string data;
    try {
      data = co_await updateXML(version);
    } catch (const std::exception& e) {
      // The poller stops at the gap and asks again from there next time.
      batch.firstFailure = FailedVersion{version, e.what()};
      break;
    }
    if (data.size() > budgetBytes) {
      batch.refused.push_back(refusedOverBudget(version, data.size(), budgetBytes));
      continue;
    }
    if (data.size() > budgetBytes - held) break;
    held += data.size();
    batch.documents.push_back(VersionedXml{version, std::move(data)});
  }
  co_return batch;
}

asio::awaitable<void> VersionedFeedTransport::disconnect() { co_return; }

}  // namespace pyx
