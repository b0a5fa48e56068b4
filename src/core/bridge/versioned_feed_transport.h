// Where the backup feed's update documents come from: a directory of numbered
// update archives, listed and fetched by version. Implemented by the FTP and
// SFTP transports and by the local-folder transport used for replays; the
// poller is the only caller, and the control path may disconnect(). Operations
// run on the loop, one at a time per transport, though disconnect() may come
// while another waits; failures are thrown as exceptions (std::exception
// subclasses whose what() is the whole description).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace pyx {

namespace asio = boost::asio;

// One fetched version: the XML document already taken out of its archive.
struct VersionedXml {
  std::int64_t version = 0;
  std::string data;

  friend bool operator==(const VersionedXml&, const VersionedXml&) = default;
};

// A version a batch asked for and did not get, and why ("update N: ...").
struct FailedVersion {
  std::int64_t version = 0;
  std::string error;

  friend bool operator==(const FailedVersion&, const FailedVersion&) = default;
};

// What a batch fetch brought: the documents it got, in any order, and the
// lowest version that failed with its reason, so a version the poller has to
// give up can be reported with the archive's own words. Refused versions
// will never give a document (an archive too large for the memory budget,
// or one whose sizes no update has): the poller skips them at once.
struct FetchedBatch {
  std::vector<VersionedXml> documents;
  std::optional<FailedVersion> firstFailure;
  std::vector<FailedVersion> refused;
};

// A version refused because its document alone needs more than the whole
// budget of a batch.
FailedVersion refusedOverBudget(std::int64_t version, std::size_t documentBytes, std::size_t budgetBytes);

class VersionedFeedTransport {
 public:
  virtual ~VersionedFeedTransport() = default;

  // Every update version the folder lists now, ascending, each once. The
  // poller needs the whole set, not only the highest: a folder may start
  // above 1, skip numbers, or start again from a low number. Throws when the
  // listing fails.
  virtual asio::awaitable<std::vector<std::int64_t>> listedVersions() = 0;

  // The highest listed version, or none when there is no update archive.
  asio::awaitable<std::optional<std::int64_t>> latestVersion();

  // The XML document of one version. Throws when it cannot be fetched or
  // unpacked.
  virtual asio::awaitable<std::string> updateXML(std::int64_t version) = 0;

  // The documents of several versions, asked for in ascending order,
  // holding at most `budgetBytes` of memory (documents, and archives while
  // they are unpacked). A version that fails only shortens the result (and
  // is named in firstFailure when it is the lowest to fail). The batch ends
  // before the first version that does not fit in what is left of the
  // budget: it and the versions after it are for the next call. A version
  // that cannot fit even in the whole budget is refused, and the batch goes
  // on after it. This default fetches them one after another, stops at the
  // first failure, and learns a document's size only by fetching it;
  // transports that can fetch in parallel, or see sizes before unpacking,
  // override it.
  virtual asio::awaitable<FetchedBatch> updateXMLBatch(std::vector<std::int64_t> versions,
                                                       std::size_t budgetBytes);
  // Without a memory budget: for tools and tests that fetch a known set.
  asio::awaitable<FetchedBatch> updateXMLBatch(std::vector<std::int64_t> versions) {
    return updateXMLBatch(std::move(versions), SIZE_MAX);
  }

  // Closes the connections the transport holds; the next operation opens
  // new ones, and one under way fails. Never fails. Nothing to do for a
  // transport without connections.
  virtual asio::awaitable<void> disconnect();
};

}  // namespace pyx
