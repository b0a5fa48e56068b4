// The shared one-by-one batch fetch and the connectionless disconnect.
#include "core/bridge/versioned_feed_transport.h"

namespace pyx {

asio::awaitable<std::vector<VersionedXml>> VersionedFeedTransport::updateXMLBatch(
    std::vector<std::int64_t> versions) {
  std::vector<VersionedXml> fetched;
  for (const auto version : versions) {
    std::string data;
    try {
      data = co_await updateXML(version);
    } catch (const std::exception&) {
      // The poller stops at the gap and asks again from there next time.
      break;
    }
    fetched.push_back(VersionedXml{version, std::move(data)});
  }
  co_return fetched;
}

asio::awaitable<void> VersionedFeedTransport::disconnect() { co_return; }

}  // namespace pyx
