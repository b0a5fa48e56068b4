// The shared archive-folder logic: version map, re-listing, expected names,
// batches within the memory budget, errors.
#include "archive/archive_folder.h"

#include <algorithm>
#include <utility>

#include "archive/archive_naming.h"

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

// What the core hears of an archive's outcome.
VersionOutcome outcomeOf(ArchiveFolder::FetchedDocument fetched) {
  using Kind = VersionOutcome::Kind;
  if (fetched.document) return VersionOutcome{fetched.version, Kind::document, std::move(*fetched.document)};
  const bool refused = fetched.refused || verdictOn(fetched.document.error(), false) == Verdict::refused;
  return VersionOutcome{fetched.version, refused ? Kind::refused : Kind::failed, errorText(fetched.document.error())};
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

ArchiveFolderError ArchiveFolderError::fileOverBudget(std::int64_t version, std::string_view file,
                                                      std::uint64_t size, std::size_t room) {
  return overBudget(version, std::string(file) + ": archive file of " + std::to_string(size) +
                                 " bytes, more than the " + std::to_string(room) +
                                 " bytes of poll memory budget free for it");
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
  std::size_t bytes = 0;
  const std::size_t enough = batchBytes();
  // The lowest failure is the one the poller stops at, so it is the one
  // whose reason is kept.
  OutcomeSink collect = [&batch, &bytes, enough](VersionOutcome outcome) -> asio::awaitable<bool> {
    switch (outcome.kind) {
      case VersionOutcome::Kind::document:
        bytes += outcome.text.size();
        batch.documents.push_back(VersionedXml{outcome.version, std::move(outcome.text)});
        break;
      case VersionOutcome::Kind::refused:
        batch.refused.push_back(FailedVersion{outcome.version, std::move(outcome.text)});
        break;
      case VersionOutcome::Kind::failed:
      case VersionOutcome::Kind::absent:
        if (!batch.firstFailure || outcome.version < batch.firstFailure->version) {
          batch.firstFailure = FailedVersion{outcome.version, std::move(outcome.text)};
        }
        break;
    }
    // A batch always holds something when it can: a threshold smaller
    // than one document must not stop the feed.
    co_return batch.documents.empty() || bytes < enough;
  };
  co_await fetchVersions(std::move(versions), budgetBytes, collect);
  std::ranges::sort(batch.documents, {}, &VersionedXml::version);
  std::ranges::sort(batch.refused, {}, &FailedVersion::version);
  co_return batch;
}

asio::awaitable<void> ArchiveFolder::fetchVersions(std::vector<std::int64_t> versions, std::size_t budgetBytes,
                                                    OutcomeSink sink) {
  if (versions.empty()) co_return;
  // The budget ends a fetch at the first version that does not fit, so the
  // versions go in order, whatever order they were asked in: the budget
  // goes to the lowest ones, which the poller delivers first.
  std::sort(versions.begin(), versions.end());
  oldestWanted_ = versions.front();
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
  co_await fetchEach(known(versions), budgetBytes, forward);
}

asio::awaitable<Following> ArchiveFolder::fetchFollowing(std::int64_t after, std::size_t count,
                                                         std::size_t budgetBytes, OutcomeSink sink) {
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
  const bool changed = co_await fetchByName(std::move(archives), budgetBytes, forward);
  co_return changed ? Following::folderChanged : Following::fetched;
}

asio::awaitable<bool> ArchiveFolder::fetchByName(std::vector<ListedArchive> archives, std::size_t budgetBytes,
                                                 FetchedSink sink) {
  co_await fetchEach(std::move(archives), budgetBytes, std::move(sink));
  co_return false;
}

asio::awaitable<void> ArchiveFolder::fetchEach(std::vector<ListedArchive> archives, std::size_t budgetBytes,
                                               FetchedSink sink) {
  std::size_t held = 0;     // documents handed on by this fetch
  std::size_t largest = 0;  // of this fetch's documents
  bool more = true;
  bool arrived = false;
  bool alone = false;  // the next group is the one archive crowded out of the last
  for (std::size_t start = 0, end = 0; start < archives.size() && more; start = end) {
    const std::size_t room = budgetBytes - held;
    if (room == 0) break;
    end = start + std::min(alone ? std::size_t{1} : groupSize(room), archives.size() - start);
    alone = false;
    const std::int64_t lowest = archives[start].version;
    const bool shared = end - start > 1;
    std::vector<ListedArchive> group(archives.begin() + static_cast<std::ptrdiff_t>(start),
                                     archives.begin() + static_cast<std::ptrdiff_t>(end));
    std::vector<FetchedDocument> fetched;
    std::exception_ptr failure;
    try {
      const GroupRoom limits(fetchLimits_, room);
      fetched = co_await fetchDocuments(std::move(group));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // What arrived before the connection went stands; the next step
      // connects again and carries on from the gap.
      if (!arrived) std::rethrow_exception(failure);
      break;
    }
    // In version order, so the fetch ends at the first one that does not
    // fit, and the budget goes to the lowest versions.
    std::ranges::sort(fetched, {}, &FetchedDocument::version);
    for (FetchedDocument& f : fetched) {
      if (!f.document) {
        const bool crowded = f.crowded && shared;
        const Verdict verdict = verdictOn(f.document.error(), room == budgetBytes && !crowded);
        if (verdict == Verdict::noRoom) {
          // Fetched again at once, alone, with the room the group had;
          // a later version waits for the next step like any that does
          // not fit.
          alone = crowded && f.version == lowest;
          if (alone) {
            end = start;
          } else {
            more = false;
          }
          break;
        }
        f.refused = verdict == Verdict::refused;
        arrived = arrived || f.refused;
      } else if (const std::size_t size = f.document->size(); size > budgetBytes) {
        // A protocol that unpacks without fetchLimits() is held to the
        // budget here, once the document is in.
        f.refused = true;
        f.document = std::unexpected(
            std::make_exception_ptr(std::runtime_error(refusedOverBudget(f.version, size, budgetBytes).error)));
      } else if (size > budgetBytes - held) {
        more = false;
        break;
      } else {
        held += size;
        largest = std::max(largest, size);
        largestDocument_ = std::max(largestDocument_, size);
        arrived = true;
      }
      const bool wanted = co_await sink(std::move(f));
      more = more && wanted;
    }
  }
  if (largest > 0) largestDocument_ = largest;
}

std::size_t ArchiveFolder::groupSize(std::size_t room) const {
  const std::size_t most = std::clamp<std::size_t>(transfersAtOnce(), 1, kMaxGroupArchives);
  if (largestDocument_ == 0) return most;
  return std::clamp<std::size_t>(room / largestDocument_, 1, most);
}

}  // namespace pyx
