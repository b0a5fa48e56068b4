// The shared archive-folder logic: version map, re-listing, batches, errors.
#include "archive/archive_folder.h"

#include <algorithm>
#include <utility>

#include "core/base/error_text.h"

namespace pyx {
namespace {

std::string updateLabel(std::int64_t version) { return "update " + std::to_string(version) + ": "; }

// The room of the group under way, in force while it is fetched. Outside a
// group archives have only the per-document limit, even when the batch ends
// inside a fetch.
class GroupRoom {
 public:
  GroupRoom(ArchiveLimits& limits, std::size_t room) : limits_(limits) { limits_.roomBytes = room; }
  ~GroupRoom() { limits_ = ArchiveLimits{}; }
  GroupRoom(const GroupRoom&) = delete;
  GroupRoom& operator=(const GroupRoom&) = delete;

 private:
  ArchiveLimits& limits_;
};

// What a batch does with a version whose archive gave no document.
enum class Verdict {
  failed,   // may mend (a transfer, an upload not finished): retried at later steps
  refused,  // never will: skipped at once
  noRoom,   // does not fit what is left of the budget: the batch ends before it
};

// `wholeBudget`: the archive had the whole budget to itself, so not
// fitting means it never will.
Verdict verdictOn(const std::exception_ptr& error, bool wholeBudget) {
  try {
    std::rethrow_exception(error);
  } catch (const ArchiveFolderError& e) {
    if (e.refusedForGood()) return Verdict::refused;
    if (e.kind() == ArchiveFolderError::Kind::overBudget)
      return wholeBudget ? Verdict::refused : Verdict::noRoom;
  } catch (...) {
  }
  return Verdict::failed;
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

ArchiveFolderError ArchiveFolderError::overBudget(std::int64_t version, std::string_view why) {
  return ArchiveFolderError(Kind::overBudget, version, updateLabel(version) + std::string(why));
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
    case ArchiveError::Kind::implausible:
      kind = Kind::implausible;
      break;
    case ArchiveError::Kind::overBudget:
      kind = Kind::overBudget;
      break;
    case ArchiveError::Kind::zip:
      break;
  }
  return ArchiveFolderError(kind, version, updateLabel(version) + error.description());
}

std::expected<std::string, ArchiveFolderError> documentOf(std::int64_t version, std::string_view archiveBytes,
                                                          const ArchiveLimits& limits) {
  auto document = readUpdateArchive(archiveBytes, limits);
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

asio::awaitable<FetchedBatch> ArchiveFolder::updateXMLBatch(std::vector<std::int64_t> versions,
                                                            std::size_t budgetBytes) {
  FetchedBatch batch;
  if (versions.empty()) co_return batch;
  // The budget ends a batch at the first version that does not fit, so the
  // versions go in order, whatever order they were asked in.
  std::sort(versions.begin(), versions.end());
  oldestWanted_ = versions.front();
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
  std::size_t held = 0;
  std::size_t largest = 0;  // of this batch's documents
  bool full = false;
  for (std::size_t start = 0, end = 0; start < archives.size() && !full; start = end) {
    if (!batch.documents.empty() && held >= batchBytes()) break;
    const std::size_t room = budgetBytes - held;
    if (room == 0) break;
    end = start + std::min(groupSize(room), archives.size() - start);
    std::vector<ListedArchive> group(archives.begin() + static_cast<std::ptrdiff_t>(start),
                                     archives.begin() + static_cast<std::ptrdiff_t>(end));
    std::vector<FetchedDocument> fetched;
    std::exception_ptr failure;
    {
      const GroupRoom inForce(fetchLimits_, room);
      try {
        fetched = co_await fetchDocuments(std::move(group));
      } catch (...) {
        failure = std::current_exception();
      }
    }
    if (failure) {
      // What arrived before the connection went stands; the next step
      // connects again and carries on from the gap.
      if (batch.documents.empty() && batch.refused.empty()) std::rethrow_exception(failure);
      break;
    }
    // In version order, so the batch ends at the first one that does not
    // fit, and the budget goes to the lowest versions: the ones the poller
    // delivers first.
    std::ranges::sort(fetched, {}, &FetchedDocument::version);
    for (FetchedDocument& f : fetched) {
      if (!f.document) {
        const Verdict verdict = verdictOn(f.document.error(), room == budgetBytes);
        if (verdict == Verdict::refused) {
          batch.refused.push_back(FailedVersion{f.version, errorText(f.document.error())});
        } else if (verdict == Verdict::noRoom) {
          full = true;
          break;
        } else {
          noteFailure(f.version, errorText(f.document.error()));
        }
        continue;
      }
      // A protocol that unpacks without fetchLimits() is held to the budget
      // here, once the document is in.
      const std::size_t size = f.document->size();
      if (size > budgetBytes) {
        batch.refused.push_back(refusedOverBudget(f.version, size, budgetBytes));
        continue;
      }
      if (size > budgetBytes - held) {
        full = true;
        break;
      }
      held += size;
      largest = std::max(largest, size);
      largestDocument_ = std::max(largestDocument_, size);
      batch.documents.push_back(VersionedXml{f.version, std::move(*f.document)});
    }
  }
  if (largest > 0) largestDocument_ = largest;
  co_return batch;
}

std::size_t ArchiveFolder::groupSize(std::size_t room) const {
  const std::size_t most = std::clamp<std::size_t>(transfersAtOnce(), 1, kMaxGroupArchives);
  if (largestDocument_ == 0) return most;
  return std::clamp<std::size_t>(room / largestDocument_, 1, most);
}

}  // namespace pyx
