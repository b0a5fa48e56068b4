// The shared archive-folder logic: version map, re-listing, batches, errors.
#include "archive/archive_folder.h"

#include <algorithm>
#include <utility>

#include "core/base/error_text.h"

namespace pyx {
namespace {

std::string updateLabel(std::int64_t version) { return "update " + std::to_string(version) + ": "; }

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
  if (versions.empty()) co_return batch;
  oldestWanted_ = std::ranges::min(versions);
  const bool allKnown = std::ranges::all_of(versions, [this](std::int64_t v) { return nameByVersion_.contains(v); });
  if (!allKnown) co_await listedVersions();

  // The lowest failure is the one the poller stops at, so it is the one
  // whose reason is kept.
  const auto noteFailure = [&batch](std::int64_t version, std::string why) {
    if (!batch.firstFailure || version < batch.firstFailure->version) {
      batch.firstFailure = FailedVersion{version, std::move(why)};
    }
  };
  for (const std::int64_t version : versions) {
    if (!nameByVersion_.contains(version)) noteFailure(version, ArchiveFolderError::versionNotFound(version, folderName()).what());
  }

  const std::vector<ListedArchive> archives = known(versions);
  const std::size_t groupSize = std::max<std::size_t>(transfersAtOnce(), 1);
  std::size_t bytes = 0;
  for (std::size_t start = 0; start < archives.size(); start += groupSize) {
    // A batch always holds something when it can: a budget smaller than one
    // document must not stop the feed.
    if (!batch.documents.empty() && bytes >= batchBytes()) break;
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
      if (batch.documents.empty()) std::rethrow_exception(failure);
      break;
    }
    for (FetchedDocument& f : fetched) {
      if (!f.document) {
        noteFailure(f.version, errorText(f.document.error()));
        continue;
      }
      bytes += f.document->size();
      batch.documents.push_back(VersionedXml{f.version, std::move(*f.document)});
    }
  }
  co_return batch;
}

}  // namespace pyx
