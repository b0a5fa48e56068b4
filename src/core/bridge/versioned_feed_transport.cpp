// The highest listed version, the shared one-by-one batch fetch, the
// streamed fetch over it, and the connectionless disconnect.
#include "core/bridge/versioned_feed_transport.h"

#include <utility>

namespace pyx {

FailedVersion refusedOverBudget(std::int64_t version, std::size_t documentBytes, std::size_t budgetBytes) {
  return FailedVersion{
      version, "update " + std::to_string(version) + ": document of " + std::to_string(documentBytes) +
                   " bytes, more than the poll memory budget of " + std::to_string(budgetBytes) + " bytes"};
}

asio::awaitable<std::optional<std::int64_t>> VersionedFeedTransport::latestVersion() {
  const std::vector<std::int64_t> listed = co_await listedVersions();
  // The listing comes back ascending, so its last element is the highest version; an empty listing
  // gives none rather than a version.
  if (listed.empty()) co_return std::nullopt;
  co_return listed.back();
}

asio::awaitable<FetchedBatch> VersionedFeedTransport::updateXMLBatch(std::vector<std::int64_t> versions,
                                                                     std::size_t budgetBytes) {
  FetchedBatch batch;
  // Bytes of the documents kept so far; it only grows when a document fits, so it never exceeds
  // budgetBytes.
  std::size_t held = 0;
  for (const auto version : versions) {
    std::string data;
    try {
      data = co_await updateXML(version);
    } catch (const std::exception& e) {
      // The poller stops at the gap and asks again from there next time.
      batch.firstFailure = FailedVersion{version, e.what()};
      // Versions after the failed one are not tried, so at most one failure is ever named per
      // batch.
      break;
    }
    // A document larger than the whole budget could never fit in any batch, so it is refused and
    // the loop goes on to the next version instead of stopping.
    if (data.size() > budgetBytes) {
      batch.refused.push_back(refusedOverBudget(version, data.size(), budgetBytes));
      continue;
    }
    // Because held never exceeds budgetBytes, the subtraction cannot wrap. With a budget of 100
    // and 70 held, a 40-byte document ends the batch, leaving it and later versions for a call
    // that starts with the full budget.
    if (data.size() > budgetBytes - held) break;
    held += data.size();
    batch.documents.push_back(VersionedXml{version, std::move(data)});
  }
  co_return batch;
}

asio::awaitable<void> VersionedFeedTransport::fetchVersions(std::vector<std::int64_t> versions,
                                                             std::size_t budgetBytes, OutcomeSink sink) {
  FetchedBatch batch = co_await updateXMLBatch(std::move(versions), budgetBytes);
  // Outcomes go out in batch order: documents, then refusals, then the single failure. A sink
  // answering false stops the rest.
  for (VersionedXml& item : batch.documents) {
    VersionOutcome outcome{item.version, VersionOutcome::Kind::document, std::move(item.data)};
    const bool more = co_await sink(std::move(outcome));
    if (!more) co_return;
  }
  for (FailedVersion& refused : batch.refused) {
    VersionOutcome outcome{refused.version, VersionOutcome::Kind::refused, std::move(refused.error)};
    const bool more = co_await sink(std::move(outcome));
    if (!more) co_return;
  }
  if (batch.firstFailure) {
    VersionOutcome outcome{batch.firstFailure->version, VersionOutcome::Kind::failed,
                           std::move(batch.firstFailure->error)};
    // Its answer is not checked, since nothing is reported after the failure.
    co_await sink(std::move(outcome));
  }
}

asio::awaitable<Following> VersionedFeedTransport::fetchFollowing(std::int64_t, std::size_t, std::size_t,
                                                                  OutcomeSink) {
  // No sink is called and no transfer starts.
  co_return Following::unsupported;
}

asio::awaitable<void> VersionedFeedTransport::disconnect() { co_return; }

}  // namespace pyx
