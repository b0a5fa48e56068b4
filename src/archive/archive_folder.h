// What every folder of update archives shares, whatever protocol reaches it:
// the map from versions to the names the last listing showed (re-listed when
// a version is missing from it), the names the next versions are expected
// to have, reading a fetched archive into its document, the fetches within
// the poll step's memory budget, and the one error type for a folder's
// failures. The FTP, SFTP and local-folder transports derive from it and
// add only the protocol: how to list the names and how to fetch the
// archives of some names.
//
// Runs on the loop thread, one operation at a time per folder (the protocol
// may let another in while it waits, as disconnect() does). documentOf() and
// ArchiveFolderError are plain values: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "archive/update_archive.h"
#include "core/bridge/versioned_feed_transport.h"

namespace pyx {

// Why a folder gave no document for a version, or refused its listing.
// what() is the whole description; a version's failures start "update N: ".
class ArchiveFolderError : public std::runtime_error {
 public:
  enum class Kind {
    versionNotFound,  // not in the folder, even after a fresh listing
    unreadable,       // the archive file could not be read (opened, downloaded)
    emptyArchive,     // the archive holds no regular file
    badArchive,       // the archive cannot be opened or its entry not extracted
    tooLarge,         // an archive, its entry or a listing beyond the reader's limits
    implausible,      // the archive declares an unpacked size no update has, or inflates past it
    overBudget,       // the archive and its document need more than the poll step has left
  };

  // `folder` names where it was looked for, e.g. the directory's path.
  static ArchiveFolderError versionNotFound(std::int64_t version, std::string_view folder);
  // `why` is the protocol's own text, naming the file where it can.
  static ArchiveFolderError unreadable(std::int64_t version, std::string_view why);
  static ArchiveFolderError tooLarge(std::int64_t version, std::string_view why);
  static ArchiveFolderError overBudget(std::int64_t version, std::string_view why);
  // An archive `file` of `size` bytes, refused before it is read because it
  // alone is more than the `room` bytes of the budget left for it.
  static ArchiveFolderError fileOverBudget(std::int64_t version, std::string_view file, std::uint64_t size,
                                           std::size_t room);
  // A listing (or anything else without a version) over a limit.
  static ArchiveFolderError tooLarge(std::string_view why);
  // The reader's verdict on an archive's bytes.
  static ArchiveFolderError archive(std::int64_t version, const ArchiveError& error);

  Kind kind() const { return kind_; }
  std::optional<std::int64_t> version() const { return version_; }
  // The archive itself is at fault, and will be again at every attempt
  // (too large, implausible): retrying cannot help, and waiting for it
  // would hold back the updates after it.
  bool refusedForGood() const { return kind_ == Kind::tooLarge || kind_ == Kind::implausible; }

 private:
  ArchiveFolderError(Kind kind, std::optional<std::int64_t> version, const std::string& text)
      : std::runtime_error(text), kind_(kind), version_(version) {}

  Kind kind_;
  std::optional<std::int64_t> version_;
};

// The document of a fetched archive of `version`, within `limits` (during a
// batch, the folder's fetchLimits()). Pure: the SFTP transport unpacks on
// its worker threads, the others on the loop.
std::expected<std::string, ArchiveFolderError> documentOf(std::int64_t version, std::string_view archiveBytes,
                                                          const ArchiveLimits& limits = {});

class ArchiveFolder : public VersionedFeedTransport {
 public:
  // A listed archive: its version and its name in the folder.
  struct ListedArchive {
    std::int64_t version = 0;
    std::string name;
  };
  // One archive's outcome: its document, or why there is none (an
  // ArchiveFolderError for the archive's own faults, the protocol's error
  // for a transfer that failed).
  struct FetchedDocument {
    std::int64_t version = 0;
    std::expected<std::string, std::exception_ptr> document;
    // The protocol found no file of that name (`document` says so too).
    bool absent = false;
    // It never will give a document (too large for the whole budget):
    // skipped at once, not retried.
    bool refused = false;
    // Over budget only beside the group's other archives (the room they
    // took, not the room the group had): never refused for that. The
    // fetch ends before it, and fetches it again alone when it was the
    // group's lowest version, so it cannot be crowded out for ever.
    bool crowded = false;
  };
  // Takes each archive's outcome as it comes; false when no further
  // transfers should start (those under way still report).
  using FetchedSink = std::function<asio::awaitable<bool>(FetchedDocument)>;

  // Lists the folder; every update-archive version in it, ascending. The
  // listing replaces the names known before, keeping only versions from the
  // lowest one the last batch asked for (lowered by any single fetch below
  // it): the poller never asks below that again, unless the numbering
  // starts over, and then the next batch re-lists. A folder that gathers a
  // whole session's archives must not cost a name per archive for as long
  // as the bridge runs. Two names of one version: the first in byte order
  // is kept, so every listing picks the same one. Throws what the protocol
  // throws.
  asio::awaitable<std::vector<std::int64_t>> listedVersions() final;

  // One version's document. A version the last listing did not keep
  // triggers one fresh listing, then ArchiveFolderError::versionNotFound.
  // Throws why the archive could not be fetched or read.
  asio::awaitable<std::string> updateXML(std::int64_t version) final;

  // The documents of the versions that could be fetched, in version
  // order, the versions refused, and why the lowest failed version failed:
  // what fetchVersions() hands on, starting no new transfer once
  // batchBytes() of documents are in (a batch still empty always goes on).
  // A version whose archive and document exceed the whole budget, or that
  // is refusedForGood(), is refused. A version that fails otherwise, the
  // first one included, only shortens the result: the poller sees the gap,
  // waits at it and gives it up once later versions keep arriving. Throws
  // only when listing fails, or when the fetch fails as a whole (a lost
  // connection) before anything arrived.
  using VersionedFeedTransport::updateXMLBatch;
  asio::awaitable<FetchedBatch> updateXMLBatch(std::vector<std::int64_t> versions,
                                               std::size_t budgetBytes) final;

  // Each version's outcome as the protocol finishes it (see fetchEach()).
  // Re-lists once when a version is unknown; one still unknown fails with
  // versionNotFound.
  asio::awaitable<void> fetchVersions(std::vector<std::int64_t> versions, std::size_t budgetBytes,
                                      OutcomeSink sink) final;

  // The versions after `after`, by the names the newest known archive at or
  // below it shows they will have; names found are kept like listed ones.
  // Unsupported when the protocol does not fetch by name (fetchesByName())
  // or no archive name is known yet.
  asio::awaitable<Following> fetchFollowing(std::int64_t after, std::size_t count, std::size_t budgetBytes,
                                            OutcomeSink sink) final;

  // Archive names kept from the last listing and the fetches by name since.
  std::size_t versionsKnown() const { return nameByVersion_.size(); }

  // Most archives handed to one fetchDocuments() call: more than any
  // protocol fetches at once (FTP over four connections, SFTP six reads),
  // so none is slowed, and few enough that a group's documents cannot
  // pile up far past the budget before the batch sees them.
  static constexpr std::size_t kMaxGroupArchives = 8;

 protected:
  // Every name in the folder, in any order; names that are not update
  // archives are ignored here. Throws when the folder cannot be listed.
  virtual asio::awaitable<std::vector<std::string>> listNames() = 0;

  // Fetches and unpacks (with documentOf) the given archives: one outcome
  // per archive, in any order. Throws only when nothing can be fetched at
  // all (the connection is gone); what was fetched before is kept.
  virtual asio::awaitable<std::vector<FetchedDocument>> fetchDocuments(std::vector<ListedArchive> archives) = 0;

  // What the archives of the fetchDocuments() call under way may take
  // together: hand it to documentOf, and refuse a file whose size alone is
  // over its roomBytes before reading it (ArchiveFolderError::overBudget).
  // A protocol that fetches several at once shares it out, and marks an
  // archive that only failed for the share the others took as crowded.
  // Outside a batch, only the per-document limit.
  const ArchiveLimits& fetchLimits() const { return fetchLimits_; }

  // Where versionNotFound says the folder is.
  virtual std::string folderName() const = 0;

  // Fetches the archives, each outcome handed to `sink` as soon as it is
  // in, holding at most `budgetBytes` (see fetchVersions()). This default
  // fetches groups with fetchDocuments() one after another, each of at most
  // transfersAtOnce() and kMaxGroupArchives archives and no more than
  // documents as large as the recent ones fit in the room left, each group
  // given that room (its fetchLimits()). It hands a group's outcomes on in
  // version order and ends before the first version that does not fit
  // (a crowded lowest version is fetched again, alone, first); it starts
  // no group once the sink asked for no more. A group that fails
  // as a whole ends the fetch, and is thrown when nothing had arrived
  // before. Protocols that stream override it.
  virtual asio::awaitable<void> fetchEach(std::vector<ListedArchive> archives, std::size_t budgetBytes,
                                          FetchedSink sink);

  // Whether a look for a name costs the protocol less than a listing: then
  // fetchByName() does the work of fetchFollowing().
  virtual bool fetchesByName() const { return false; }
  // Fetches archives by their expected names, marking the ones not there
  // as absent. True when the folder changed in a way the archives found do
  // not explain (the protocol's own sign, such as its modification time).
  // Only called when fetchesByName(); this default fetches with fetchEach()
  // and sees no changes.
  virtual asio::awaitable<bool> fetchByName(std::vector<ListedArchive> archives, std::size_t budgetBytes,
                                           FetchedSink sink);

  // Archives handed to one fetchDocuments() call of a batch.
  virtual std::size_t transfersAtOnce() const = 0;
  // Document bytes after which a batch starts no new group.
  virtual std::size_t batchBytes() const = 0;

 private:
  // The listed archives of the versions the map knows.
  std::vector<ListedArchive> known(const std::vector<std::int64_t>& versions) const;
  // Archives for the next group, with `room` bytes of the budget left.
  std::size_t groupSize(std::size_t room) const;

  std::map<std::int64_t, std::string> nameByVersion_;  // from the last listing, from oldestWanted_ on
  std::int64_t oldestWanted_ = INT64_MIN;
  ArchiveLimits fetchLimits_;
  // The largest document of the last batch that held any, growing within a
  // batch: a feed of large documents is fetched a few at a time rather
  // than unpacked by the group only to be dropped for want of room.
  std::size_t largestDocument_ = 0;
};

}  // namespace pyx
