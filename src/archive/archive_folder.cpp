// The shared archive-folder logic: version map, re-listing, expected names,
// batches, errors.
#include "archive/archive_folder.h"

#include <algorithm>
#include <utility>

#include "archive/archive_naming.h"
#include "core/base/error_text.h"

namespace pyx {
namespace {

std::string updateLabel(std::int64_t version) { return "update " + std::to_string(version) + ": "; }

// What the core hears of an archive's outcome.
VersionOutcome outcomeOf(ArchiveFolder::FetchedDocument fetched) {
  using Kind = VersionOutcome::Kind;
  if (fetched.document) return VersionOutcome{fetched.version, Kind::document, std::move(*fetched.document)};
  return VersionOutcome{fetched.version, Kind::failed, errorText(fetched.document.error())};
}

}  // namespace

ArchiveFolderError ArchiveFolderError::versionNotFound(std::int64_t version, std::string_view folder) {
  return ArchiveFolderError(Kind::versionNotFound, version,
                            updateLabel(version) + "no archive for it in " + std::string(folder));
}

ArchiveFolderError ArchiveFolderError::unreadable(std::int64_t version, std::string_view why) {
  return ArchiveFolderError(Kind::unreadable, version, updateLabel(version) + std::string(why));
}

ArchiveFolderError ArchiveFolderError::tooLarge(std::int64_t version, std::string_view why) {
  return ArchiveFolderError(Kind::tooLarge, version, updateLabel(version) + std::string(why));
}

ArchiveFolderError ArchiveFolderError::tooLarge(std::string_view why) {
  return ArchiveFolderError(Kind::tooLarge, std::nullopt, std::string(why));
}

ArchiveFolderError ArchiveFolderError::archive(std::int64_t version, const ArchiveError& error) {
  Kind kind = Kind::badArchive;
  switch (error.kind) {
    case ArchiveError::Kind::emptyArchive:
      kind = Kind::emptyArchive;
      break;
    case ArchiveError::Kind::tooLarge:
      kind = Kind::tooLarge;
      break;
    case ArchiveError::Kind::zip:
      break;
  }
  return ArchiveFolderError(kind, version, updateLabel(version) + error.description());
}

std::expected<std::string, ArchiveFolderError> documentOf(std::int64_t version, std::string_view archiveBytes) {
  auto document = readUpdateArchive(archiveBytes);
  if (!document) return std::unexpected(ArchiveFolderError::archive(version, document.error()));
  return std::move(*document);
}

asio::awaitable<std::vector<std::int64_t>> ArchiveFolder::listedVersions() {
  const std::vector<std::string> names = co_await listNames();
  std::vector<std::int64_t> listed;
  std::map<std::int64_t, std::string> kept;
  for (const std::string& name : names) {
    const auto version = updateArchiveVersion(name);
    if (!version) continue;
    listed.push_back(*version);
    if (*version < oldestWanted_) continue;
    const auto [slot, inserted] = kept.try_emplace(*version, name);
    if (!inserted && name < slot->second) slot->second = name;
  }
  // Replaced, not merged: an archive gone from the folder is gone here too.
  nameByVersion_ = std::move(kept);
  // Iterator algorithms, not ranges: clang builds the fuzz targets against
  // this libstdc++, whose ranges::unique it cannot compile.
  std::sort(listed.begin(), listed.end());
  listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
  co_return listed;
}

std::vector<ArchiveFolder::ListedArchive> ArchiveFolder::known(const std::vector<std::int64_t>& versions) const {
  std::vector<ListedArchive> archives;
  for (const std::int64_t version : versions) {
    const auto found = nameByVersion_.find(version);
    if (found != nameByVersion_.end()) archives.push_back(ListedArchive{version, found->second});
  }
  return archives;
}

asio::awaitable<std::string> ArchiveFolder::updateXML(std::int64_t version) {
  oldestWanted_ = std::min(oldestWanted_, version);
  if (!nameByVersion_.contains(version)) {
    co_await listedVersions();
    if (!nameByVersion_.contains(version)) throw ArchiveFolderError::versionNotFound(version, folderName());
  }
  std::vector<ListedArchive> one = known(std::vector<std::int64_t>{version});
  std::vector<FetchedDocument> fetched = co_await fetchDocuments(std::move(one));
  if (fetched.empty()) throw ArchiveFolderError::unreadable(version, "nothing fetched");
  FetchedDocument& result = fetched.front();
  if (!result.document) std::rethrow_exception(result.document.error());
  co_return std::move(*result.document);
}

asio::awaitable<FetchedBatch> ArchiveFolder::updateXMLBatch(std::vector<std::int64_t> versions) {
  FetchedBatch batch;
  std::size_t bytes = 0;
  const std::size_t budget = batchBytes();
  // The lowest failure is the one the poller stops at, so it is the one
  // whose reason is kept.
  OutcomeSink collect = [&batch, &bytes, budget](VersionOutcome outcome) -> asio::awaitable<bool> {
    if (outcome.kind == VersionOutcome::Kind::document) {
      bytes += outcome.text.size();
      batch.documents.push_back(VersionedXml{outcome.version, std::move(outcome.text)});
    } else if (!batch.firstFailure || outcome.version < batch.firstFailure->version) {
      batch.firstFailure = FailedVersion{outcome.version, std::move(outcome.text)};
    }
    // A batch always holds something when it can: a budget smaller than
    // one document must not stop the feed.
    co_return batch.documents.empty() || bytes < budget;
  };
  co_await fetchVersions(std::move(versions), collect);
  co_return batch;
}

asio::awaitable<void> ArchiveFolder::fetchVersions(std::vector<std::int64_t> versions, OutcomeSink sink) {
  if (versions.empty()) co_return;
  oldestWanted_ = std::ranges::min(versions);
  const bool allKnown = std::ranges::all_of(versions, [this](std::int64_t v) { return nameByVersion_.contains(v); });
  if (!allKnown) co_await listedVersions();
  for (const std::int64_t version : versions) {
    if (nameByVersion_.contains(version)) continue;
    VersionOutcome missing{version, VersionOutcome::Kind::failed,
                           ArchiveFolderError::versionNotFound(version, folderName()).what()};
    co_await sink(std::move(missing));
  }
  FetchedSink forward = [&sink](FetchedDocument fetched) -> asio::awaitable<bool> {
    co_return co_await sink(outcomeOf(std::move(fetched)));
  };
  co_await fetchEach(known(versions), forward);
}

asio::awaitable<Following> ArchiveFolder::fetchFollowing(std::int64_t after, std::size_t count, OutcomeSink sink) {
  if (!fetchesByName()) co_return Following::unsupported;
  // The newest archive at or below `after` shows the form of the names.
  auto sample = nameByVersion_.upper_bound(after);
  if (sample == nameByVersion_.begin()) co_return Following::unsupported;
  --sample;
  std::vector<ListedArchive> archives;
  for (std::size_t i = 1; i <= count && after <= INT64_MAX - static_cast<std::int64_t>(i); ++i) {
    const std::int64_t version = after + static_cast<std::int64_t>(i);
    auto name = archiveNameFor(sample->second, version);
    if (!name) break;
    archives.push_back(ListedArchive{version, std::move(*name)});
  }
  if (archives.empty()) co_return Following::unsupported;
  // Nothing below the sample is asked for again: the map keeps only what
  // the next names are made from, however long the session runs.
  oldestWanted_ = sample->first;
  nameByVersion_.erase(nameByVersion_.begin(), sample);

  std::map<std::int64_t, std::string> names;
  for (const ListedArchive& archive : archives) names.emplace(archive.version, archive.name);
  FetchedSink forward = [this, &sink, &names](FetchedDocument fetched) -> asio::awaitable<bool> {
    if (fetched.absent) {
      VersionOutcome absent{fetched.version, VersionOutcome::Kind::absent, {}};
      co_return co_await sink(std::move(absent));
    }
    const auto name = names.find(fetched.version);
    if (name != names.end()) nameByVersion_.insert_or_assign(fetched.version, name->second);
    co_return co_await sink(outcomeOf(std::move(fetched)));
  };
  const bool changed = co_await fetchByName(std::move(archives), forward);
  co_return changed ? Following::folderChanged : Following::fetched;
}

asio::awaitable<bool> ArchiveFolder::fetchByName(std::vector<ListedArchive> archives, FetchedSink sink) {
  co_await fetchEach(std::move(archives), std::move(sink));
  co_return false;
}

asio::awaitable<void> ArchiveFolder::fetchEach(std::vector<ListedArchive> archives, FetchedSink sink) {
  const std::size_t groupSize = std::max<std::size_t>(transfersAtOnce(), 1);
  bool more = true;
  bool arrived = false;
  for (std::size_t start = 0; start < archives.size() && more; start += groupSize) {
    const std::size_t end = start + std::min(groupSize, archives.size() - start);
    std::vector<ListedArchive> group(archives.begin() + static_cast<std::ptrdiff_t>(start),
                                     archives.begin() + static_cast<std::ptrdiff_t>(end));
    std::vector<FetchedDocument> fetched;
    std::exception_ptr failure;
    try {
      fetched = co_await fetchDocuments(std::move(group));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // What arrived before the connection went stands; the next step
      // connects again and carries on from the gap.
      if (!arrived) std::rethrow_exception(failure);
      co_return;
    }
    // The whole group is in memory already: all of it is handed on.
    for (FetchedDocument& f : fetched) {
      arrived = arrived || f.document.has_value();
      const bool wanted = co_await sink(std::move(f));
      more = more && wanted;
    }
  }
}

}  // namespace pyx
