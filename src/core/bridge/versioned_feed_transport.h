// Where the backup feed's update documents come from: a directory of numbered
// update archives, listed and fetched by version. Implemented by the FTP and
// SFTP transports and by the local-folder transport used for replays; the
// poller is the only caller, and the control path may disconnect(). Operations
// run on the loop, one at a time per transport, though disconnect() may come
// while another waits; failures are thrown as exceptions (std::exception
// subclasses whose what() is the whole description).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pyx {

namespace asio = boost::asio;

// One fetched version: the XML document already taken out of its archive.
struct VersionedXml {
  std::int64_t version = 0;
  std::string data;

  friend bool operator==(const VersionedXml&, const VersionedXml&) = default;
};

class VersionedFeedTransport {
 public:
  virtual ~VersionedFeedTransport() = default;

  // The highest version available now, or none when there is no update
  // archive at all. Throws when the listing fails.
  virtual asio::awaitable<std::optional<std::int64_t>> latestVersion() = 0;

  // The XML document of one version. Throws when it cannot be fetched or
  // unpacked.
  virtual asio::awaitable<std::string> updateXML(std::int64_t version) = 0;

  // The documents of several versions. A version that fails only shortens
  // the result. This default fetches them one after another and stops at the
  // first failure; transports that can fetch in parallel override it.
  virtual asio::awaitable<std::vector<VersionedXml>> updateXMLBatch(std::vector<std::int64_t> versions);

  // Closes the connections the transport holds; the next operation opens
  // new ones, and one under way fails. Never fails. Nothing to do for a
  // transport without connections.
  virtual asio::awaitable<void> disconnect();
};

}  // namespace pyx
