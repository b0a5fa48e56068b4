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
#include <functional>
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

// A version a batch asked for and did not get, and why ("update N: ...").
struct FailedVersion {
  std::int64_t version = 0;
  std::string error;

  friend bool operator==(const FailedVersion&, const FailedVersion&) = default;
};

// What a batch fetch brought: the documents it got, in any order, and the
// lowest version that failed with its reason, so a version the poller has to
// give up can be reported with the archive's own words.
struct FetchedBatch {
  std::vector<VersionedXml> documents;
  std::optional<FailedVersion> firstFailure;
};

// What a fetch found for one version, handed on as soon as it is known.
struct VersionOutcome {
  enum class Kind {
    document,  // `text` is the version's XML document
    failed,    // `text` says why it could not be fetched or unpacked
    absent,    // fetched by its expected name, and nothing has that name
  };
  std::int64_t version = 0;
  Kind kind = Kind::document;
  std::string text;
};

// Takes each outcome of a fetch as it comes. Returns false when the fetch
// should start no further transfers: those already under way still report.
using OutcomeSink = std::function<asio::awaitable<bool>(VersionOutcome)>;

// What a fetch of the versions after a known one came to.
enum class Following {
  unsupported,    // the transport cannot fetch without a listing; nothing was done
  fetched,        // every outcome was handed on
  folderChanged,  // handed on too, and the folder changed in a way they do not explain: list it
};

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

  // The documents of several versions. A version that fails only shortens
  // the result (and is named in firstFailure when it is the lowest to
  // fail). This default fetches them one after another and stops at the
  // first failure; transports that can fetch in parallel override it.
  virtual asio::awaitable<FetchedBatch> updateXMLBatch(std::vector<std::int64_t> versions);

  // The same versions, each outcome handed to `sink` as soon as it is in,
  // in any order: a document, or a failure with its reason. Versions the
  // transport never got to (the sink asked for no more) are not reported.
  // Throws when the fetch fails as a whole; outcomes handed on before stand.
  // This default hands on what updateXMLBatch() brings; transports that
  // fetch in parallel stream instead.
  virtual asio::awaitable<void> fetchVersions(std::vector<std::int64_t> versions, OutcomeSink sink);

  // Up to `count` versions after `after`, fetched by the names the folder
  // would give them, without listing it: each is handed to `sink` as a
  // document, a failure, or absent. For transports where a listing costs
  // more than a look for a name; this default does nothing and returns
  // unsupported, and so does a transport that cannot tell the names yet.
  virtual asio::awaitable<Following> fetchFollowing(std::int64_t after, std::size_t count, OutcomeSink sink);

  // Closes the connections the transport holds; the next operation opens
  // new ones, and one under way fails. Never fails. Nothing to do for a
  // transport without connections.
  virtual asio::awaitable<void> disconnect();
};

}  // namespace pyx
