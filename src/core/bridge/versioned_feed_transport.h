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

// What a fetch found for one version, handed on as soon as it is known.
struct VersionOutcome {
  enum class Kind {
    document,  // `text` is the version's XML document
    failed,    // `text` says why it could not be fetched or unpacked
    absent,    // fetched by its expected name, and nothing has that name
    refused,   // `text` says why it never will give a document: skip it at once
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

  // The same versions, each outcome handed to `sink` as soon as it is in,
  // in any order: a document, a failure with its reason, or a refusal.
  // Holds what updateXMLBatch() may hold with `budgetBytes`, counting every
  // document handed on: a version that does not fit what is left, and every
  // version after it, is not reported (the next call has the whole budget
  // again), nor are versions the transport never got to because the sink
  // asked for no more. Throws when the fetch fails as a whole; outcomes
  // handed on before stand. This default hands on what updateXMLBatch()
  // brings; transports that fetch in parallel stream instead.
  virtual asio::awaitable<void> fetchVersions(std::vector<std::int64_t> versions, std::size_t budgetBytes,
                                              OutcomeSink sink);

  // Up to `count` versions after `after`, fetched by the names the folder
  // would give them, without listing it, within `budgetBytes` as
  // fetchVersions() is: each is handed to `sink` as a document, a failure,
  // a refusal, or absent. For transports where a listing costs more than a
  // look for a name; this default does nothing and returns unsupported,
  // and so does a transport that cannot tell the names yet.
  virtual asio::awaitable<Following> fetchFollowing(std::int64_t after, std::size_t count, std::size_t budgetBytes,
                                                    OutcomeSink sink);

  // Closes the connections the transport holds; the next operation opens
  // new ones, and one under way fails. Never fails. Nothing to do for a
  // transport without connections.
  virtual asio::awaitable<void> disconnect();
};

}  // namespace pyx
