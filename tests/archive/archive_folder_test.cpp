// The archive-folder logic every transport shares, over an in-memory folder:
// what a missing, empty, damaged, oversized or implausible archive gives,
// re-listing on a miss, how a batch is cut into groups, shortened by
// failures and held to its memory budget, and the fetch of the next
// versions by the names they are expected to have.
#include "archive/archive_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/run_loop.h"
#include "support/zip_builder.h"

namespace pyx {
namespace {

using Kind = ArchiveFolderError::Kind;

// A folder whose files are bytes in a map, unpacked within the folder's
// fetchLimits() unless `ignoresLimits` (as a protocol part that unpacks
// with the defaults does). A name in `transferFails` fails the way a
// dropped download does; `lostAfterGroups` makes every group after that
// many throw, the way a lost connection does.
class MemoryFolder final : public ArchiveFolder {
 public:
  std::map<std::string, std::string> files;
  std::vector<std::string> transferFails;
  std::vector<std::string> unreadable;  // the protocol could not read them
  // Over budget beside the others of a group of several (crowded), as a
  // protocol that shares the room among parallel downloads reports them.
  std::vector<std::string> crowds;
  std::size_t groupSize = 100;
  std::size_t budget = SIZE_MAX;
  std::optional<int> lostAfterGroups;
  bool ignoresLimits = false;
  bool byName = false;         // looks for names instead of listing
  bool folderChanged = false;  // what fetchByName() says of the folder

  int listings = 0;
  std::vector<std::vector<std::int64_t>> groups;
  std::vector<std::size_t> rooms;  // the room each group was given
  std::vector<std::string> asked;  // every name fetched

 protected:
  asio::awaitable<std::vector<std::string>> listNames() override {
    ++listings;
    std::vector<std::string> names;
    // Reversed, so the choice between two names of one version cannot lean
    // on the listing order.
    for (auto it = files.rbegin(); it != files.rend(); ++it) names.push_back(it->first);
    co_return names;
  }

  asio::awaitable<std::vector<FetchedDocument>> fetchDocuments(std::vector<ListedArchive> archives) override {
    if (lostAfterGroups && static_cast<int>(groups.size()) >= *lostAfterGroups) {
      throw std::runtime_error("connection lost");
    }
    std::vector<std::int64_t>& group = groups.emplace_back();
    rooms.push_back(fetchLimits().roomBytes);
    const ArchiveLimits limits = ignoresLimits ? ArchiveLimits{} : fetchLimits();
    std::vector<FetchedDocument> fetched;
    for (const ListedArchive& archive : archives) {
      group.push_back(archive.version);
      asked.push_back(archive.name);
      FetchedDocument& f = fetched.emplace_back();
      f.version = archive.version;
      if (!files.contains(archive.name)) {
        f.absent = true;
        const auto gone = ArchiveFolderError::unreadable(archive.version, archive.name + ": no such file");
        f.document = std::unexpected(std::make_exception_ptr(gone));
        continue;
      }
      if (std::ranges::count(transferFails, archive.name) > 0) {
        f.document = std::unexpected(std::make_exception_ptr(std::runtime_error("transfer of " + archive.name)));
        continue;
      }
      if (archives.size() > 1 && std::ranges::count(crowds, archive.name) > 0) {
        f.crowded = true;
        f.document = std::unexpected(
            std::make_exception_ptr(ArchiveFolderError::overBudget(archive.version, archive.name + ": crowded")));
        continue;
      }
      if (std::ranges::count(unreadable, archive.name) > 0) {
        f.document = std::unexpected(
            std::make_exception_ptr(ArchiveFolderError::unreadable(archive.version, archive.name + ": gone")));
        continue;
      }
      auto document = documentOf(archive.version, files.at(archive.name), limits);
      if (document) {
        f.document = std::move(*document);
      } else {
        f.document = std::unexpected(std::make_exception_ptr(document.error()));
      }
    }
    co_return fetched;
  }

  bool fetchesByName() const override { return byName; }
  asio::awaitable<bool> fetchByName(std::vector<ListedArchive> archives, std::size_t budgetBytes,
                                   FetchedSink sink) override {
    co_await ArchiveFolder::fetchByName(std::move(archives), budgetBytes, std::move(sink));
    co_return folderChanged;
  }

  std::string folderName() const override { return "memory"; }
  std::size_t transfersAtOnce() const override { return groupSize; }
  std::size_t batchBytes() const override { return budget; }
};

std::string doc(int v) { return "<FILE>" + std::to_string(v) + "</FILE>"; }

std::string name(int v) { return "R_UPDATE_V_" + std::to_string(v) + ".ZIP"; }

// Outcomes as "4: document", "5: absent", "6: failed <why>", in the order
// they came.
std::vector<std::string> describe(const std::vector<VersionOutcome>& outcomes) {
  std::vector<std::string> out;
  for (const auto& o : outcomes) {
    const std::string label = std::to_string(o.version) + ": ";
    switch (o.kind) {
      case VersionOutcome::Kind::document:
        out.push_back(label + "document " + o.text);
        break;
      case VersionOutcome::Kind::failed:
        out.push_back(label + "failed " + o.text);
        break;
      case VersionOutcome::Kind::absent:
        out.push_back(label + "absent");
        break;
      case VersionOutcome::Kind::refused:
        out.push_back(label + "refused " + o.text);
        break;
    }
  }
  return out;
}

std::vector<std::int64_t> versionsOf(const FetchedBatch& fetched) {
  std::vector<std::int64_t> versions;
  for (const auto& f : fetched.documents) versions.push_back(f.version);
  return versions;
}

class ArchiveFolderTest : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> operation) {
    return complete(io, std::move(operation));
  }

  template <class T>
  ArchiveFolderError folderError(asio::awaitable<T> operation) {
    try {
      complete(io, std::move(operation));
    } catch (const ArchiveFolderError& e) {
      return e;
    }
    throw std::logic_error("no ArchiveFolderError");
  }

  // fetchFollowing() and the outcomes it handed on.
  std::pair<Following, std::vector<std::string>> following(std::int64_t after, std::size_t count) {
    std::vector<VersionOutcome> outcomes;
    OutcomeSink collect = [&outcomes](VersionOutcome outcome) -> asio::awaitable<bool> {
      outcomes.push_back(std::move(outcome));
      co_return true;
    };
    const Following result = run(folder.fetchFollowing(after, count, SIZE_MAX, collect));
    return {result, describe(outcomes)};
  }

  asio::io_context io;
  MemoryFolder folder;
};

TEST_F(ArchiveFolderTest, WhatEachBrokenArchiveGives) {
  folder.files[name(1)] = test::buildZip(doc(1));
  folder.files[name(2)] = test::buildZip(std::vector<test::ZipEntry>{{"data/", "", false}});
  folder.files[name(3)] = test::damagedStoredZip(test::buildZip(std::string(2000, 'x'), true));
  folder.files[name(4)] = "";
  folder.files[name(5)] = test::declaringSize(test::buildZip(doc(5), true), 0x7FF0F0F0);
  folder.files[name(6)] = test::buildZip(doc(6));
  folder.unreadable.push_back(name(6));
  folder.files[name(7)] = test::zipBomb(std::size_t{4} << 20);
  ASSERT_EQ(run(folder.latestVersion()), 7);
  EXPECT_EQ(run(folder.updateXML(1)), doc(1));

  struct Case {
    std::int64_t version;
    Kind kind;
    std::string what;
  };
  const std::vector<Case> cases = {
      {2, Kind::emptyArchive, "update 2: archive holds no regular file"},
      {3, Kind::badArchive, "update 3: CRC error"},
      {4, Kind::badArchive, "update 4: Not a zip archive"},
      {5, Kind::tooLarge,
       "update 5: archive entry declares 2146496752 bytes unpacked, more than the " +
           std::to_string(kMaxUpdateEntryBytes) + " bytes an update may have"},
      {6, Kind::unreadable, "update 6: " + name(6) + ": gone"},
      {7, Kind::implausible, "update 7: " + readUpdateArchive(folder.files[name(7)]).error().message},
      {9, Kind::versionNotFound, "update 9: no archive for it in memory"},
  };
  for (const Case& c : cases) {
    const ArchiveFolderError error = folderError(folder.updateXML(c.version));
    EXPECT_EQ(error.kind(), c.kind) << c.what;
    EXPECT_EQ(error.version(), c.version) << c.what;
    EXPECT_EQ(std::string(error.what()), c.what);
  }
  // Only the unknown version was looked for in a fresh listing.
  EXPECT_EQ(folder.listings, 2);

  // A transfer failure is the protocol's own error, unchanged.
  folder.transferFails.push_back(name(1));
  EXPECT_THROW(run(folder.updateXML(1)), std::runtime_error);
}

TEST_F(ArchiveFolderTest, AMissRelistsOnceAndTheNewestListingDecides) {
  folder.files[name(1)] = test::buildZip(doc(1));
  ASSERT_EQ(run(folder.latestVersion()), 1);

  // Added after the listing: found by the fresh listing a miss makes.
  folder.files[name(2)] = test::buildZip(doc(2));
  EXPECT_EQ(run(folder.updateXML(2)), doc(2));
  EXPECT_EQ(folder.listings, 2);
  EXPECT_EQ(run(folder.updateXML(1)), doc(1));
  EXPECT_EQ(folder.listings, 2);

  // A batch of known versions lists nothing; one unknown version lists once.
  EXPECT_EQ(versionsOf(run(folder.updateXMLBatch({1, 2}))), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(folder.listings, 2);
  folder.files[name(3)] = test::buildZip(doc(3));
  EXPECT_EQ(versionsOf(run(folder.updateXMLBatch({2, 3, 4}))), (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(folder.listings, 3);

  // One version under two names: the first in byte order, whatever the
  // listing order.
  folder.files["A_UPDATE_V_3.zip"] = test::buildZip("<FILE>A</FILE>");
  EXPECT_EQ(run(folder.listedVersions()), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(run(folder.updateXML(3)), "<FILE>A</FILE>");
}

TEST_F(ArchiveFolderTest, ListingsKeepOnlyVersionsFromTheOldestStillWanted) {
  for (int v = 1; v <= 6; ++v) folder.files[name(v)] = test::buildZip(doc(v));
  ASSERT_EQ(run(folder.latestVersion()), 6);
  EXPECT_EQ(folder.versionsKnown(), 6u);
  run(folder.updateXMLBatch({5, 6}));
  ASSERT_EQ(run(folder.latestVersion()), 6);
  EXPECT_EQ(folder.versionsKnown(), 2u);
  // An older version asked for again comes back with a fresh listing.
  EXPECT_EQ(run(folder.updateXML(2)), doc(2));
  EXPECT_EQ(folder.versionsKnown(), 5u);

  // A listing replaces the names before it.
  folder.files.erase(name(3));
  ASSERT_EQ(run(folder.latestVersion()), 6);
  EXPECT_EQ(folderError(folder.updateXML(3)).kind(), Kind::versionNotFound);
}

TEST_F(ArchiveFolderTest, BatchesAreShortenedByFailuresNeverThrownForThem) {
  for (int v = 1; v <= 6; ++v) folder.files[name(v)] = test::buildZip(doc(v));
  folder.files[name(1)] = "damaged in transfer";
  folder.transferFails.push_back(name(4));
  folder.groupSize = 2;
  ASSERT_EQ(run(folder.latestVersion()), 6);

  // The first version failing too only leaves a gap: the poller counts the
  // steps it stays missing while later ones arrive.
  // The lowest failure keeps its reason, for the log line when it is given
  // up.
  const FetchedBatch batch = run(folder.updateXMLBatch({1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(versionsOf(batch), (std::vector<std::int64_t>{2, 3, 5, 6}));
  EXPECT_EQ(batch.firstFailure, (FailedVersion{1, "update 1: Not a zip archive"}));
  EXPECT_EQ(folder.groups, (std::vector<std::vector<std::int64_t>>{{1, 2}, {3, 4}, {5, 6}}));
  EXPECT_EQ(run(folder.updateXMLBatch({4, 5})).firstFailure, (FailedVersion{4, "transfer of " + name(4)}));
  EXPECT_EQ(run(folder.updateXMLBatch({7})).firstFailure, (FailedVersion{7, "update 7: no archive for it in memory"}));
  EXPECT_EQ(versionsOf(run(folder.updateXMLBatch({1}))), std::vector<std::int64_t>{});
  EXPECT_EQ(versionsOf(run(folder.updateXMLBatch({}))), std::vector<std::int64_t>{});
}

TEST_F(ArchiveFolderTest, BatchesStopAtTheirBudgetOrALostConnection) {
  for (int v = 1; v <= 6; ++v) folder.files[name(v)] = test::buildZip(doc(v));
  folder.groupSize = 2;
  ASSERT_EQ(run(folder.latestVersion()), 6);
  const std::vector<std::int64_t> all{1, 2, 3, 4, 5, 6};

  // No new group once the budget is reached, but a batch always has one.
  struct Case {
    std::size_t budget;
    std::vector<std::int64_t> want;
  };
  const std::size_t two = doc(1).size() * 2;
  for (const Case& c : std::vector<Case>{{0, {1, 2}}, {two, {1, 2}}, {two + 1, {1, 2, 3, 4}}}) {
    folder.budget = c.budget;
    EXPECT_EQ(versionsOf(run(folder.updateXMLBatch(all))), c.want) << c.budget;
  }
  folder.budget = SIZE_MAX;

  // A connection lost mid-batch keeps what arrived; lost at once, it is the
  // step's error.
  folder.groups.clear();
  folder.lostAfterGroups = 1;
  EXPECT_EQ(versionsOf(run(folder.updateXMLBatch(all))), (std::vector<std::int64_t>{1, 2}));
  folder.groups.clear();
  folder.lostAfterGroups = 0;
  EXPECT_THROW(run(folder.updateXMLBatch(all)), std::runtime_error);
}

// A document of exactly `size` bytes that deflate barely shrinks.
std::string page(int v, std::size_t size) {
  std::string text = "<FILE>";
  std::uint32_t state = static_cast<std::uint32_t>(v);
  while (text.size() + 7 < size) {
    state = state * 1103515245u + 12345u;
    text += static_cast<char>('a' + (state >> 16) % 26);
  }
  return text + "</FILE>";
}

std::vector<std::int64_t> versionsOf(const std::vector<FailedVersion>& failed) {
  std::vector<std::int64_t> versions;
  for (const auto& f : failed) versions.push_back(f.version);
  return versions;
}

TEST_F(ArchiveFolderTest, BatchesHoldToTheMemoryBudgetAndLeaveTheRestForTheNext) {
  constexpr std::size_t kDoc = 1000;
  for (int v = 1; v <= 8; ++v) folder.files[name(v)] = test::buildZip(page(v, kDoc), true);
  const std::size_t archive = folder.files[name(1)].size();
  folder.files[name(5)] = test::buildZip(page(5, 2 * kDoc + 1), true);
  folder.files[name(7)] = test::zipBomb(std::size_t{4} << 20);
  folder.groupSize = 1;
  ASSERT_EQ(run(folder.latestVersion()), 8);
  // Two documents, and the archive of the one being unpacked.
  const std::size_t budget = 2 * kDoc + archive;

  // One archive at a time, each given what is left: the third does not fit
  // and waits, with everything after it, for the next batch.
  const FetchedBatch first = run(folder.updateXMLBatch({1, 2, 3, 4, 5, 6, 7, 8}, budget));
  EXPECT_EQ(versionsOf(first), (std::vector<std::int64_t>{1, 2}));
  EXPECT_FALSE(first.firstFailure);
  EXPECT_TRUE(first.refused.empty());
  EXPECT_EQ(folder.rooms, (std::vector<std::size_t>{budget, budget - kDoc, budget - 2 * kDoc}));
  EXPECT_EQ(versionsOf(run(folder.updateXMLBatch({3, 4, 5, 6, 7, 8}, budget))),
            (std::vector<std::int64_t>{3, 4}));

  // Version 5 does not fit even the whole budget, version 7 is a bomb:
  // refused, and the batch goes on after each.
  const FetchedBatch refusing = run(folder.updateXMLBatch({5, 6, 7, 8}, budget));
  EXPECT_EQ(versionsOf(refusing), (std::vector<std::int64_t>{6, 8}));
  EXPECT_EQ(versionsOf(refusing.refused), (std::vector<std::int64_t>{5, 7}));
  EXPECT_EQ(refusing.refused[0].error,
            "update 5: archive of " + std::to_string(folder.files[name(5)].size()) +
                " bytes declares 2001 bytes unpacked, more than the " + std::to_string(budget) +
                " bytes of poll memory budget free for it");
  EXPECT_TRUE(
      refusing.refused[1].error.starts_with("update 7: archive entry declares 4194304 bytes unpacked"))
      << refusing.refused[1].error;
  EXPECT_FALSE(refusing.firstFailure);

  // A protocol part that unpacks with the defaults, several at once: the
  // batch holds it to the budget once the documents are in, and asks for
  // no more at once than documents as large as the last ones fit.
  folder.ignoresLimits = true;
  folder.groupSize = 3;
  folder.groups.clear();
  EXPECT_EQ(versionsOf(run(folder.updateXMLBatch({1, 2, 3, 4}, 2 * kDoc + 1))),
            (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(folder.groups, (std::vector<std::vector<std::int64_t>>{{1, 2}, {3}}));
  const FetchedBatch late = run(folder.updateXMLBatch({5, 6}, 2 * kDoc));
  EXPECT_EQ(versionsOf(late), (std::vector<std::int64_t>{6}));
  EXPECT_EQ(late.refused,
            (std::vector<FailedVersion>{
                {5, "update 5: document of 2001 bytes, more than the poll memory budget of 2000 bytes"}}));
}

TEST_F(ArchiveFolderTest, AnArchiveCrowdedOutOfItsGroupIsNeverRefused) {
  for (int v = 1; v <= 4; ++v) folder.files[name(v)] = test::buildZip(doc(v));
  folder.groupSize = 4;
  ASSERT_EQ(run(folder.latestVersion()), 4);

  // The lowest version crowded out, with the whole budget: fetched again
  // alone in the same batch, then the rest as a group.
  folder.crowds = {name(1)};
  const FetchedBatch lowest = run(folder.updateXMLBatch({1, 2, 3, 4}, 1 << 20));
  EXPECT_EQ(versionsOf(lowest), (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_TRUE(lowest.refused.empty());
  EXPECT_EQ(folder.groups, (std::vector<std::vector<std::int64_t>>{{1, 2, 3, 4}, {1}, {2, 3, 4}}));

  // A later one: the batch ends before it, for the next to fetch first.
  folder.groups.clear();
  folder.crowds = {name(3)};
  const FetchedBatch later = run(folder.updateXMLBatch({1, 2, 3, 4}, 1 << 20));
  EXPECT_EQ(versionsOf(later), (std::vector<std::int64_t>{1, 2}));
  EXPECT_TRUE(later.refused.empty());
  EXPECT_FALSE(later.firstFailure);
  EXPECT_EQ(versionsOf(run(folder.updateXMLBatch({3, 4}, 1 << 20))), (std::vector<std::int64_t>{3, 4}));
  EXPECT_EQ(folder.groups, (std::vector<std::vector<std::int64_t>>{{1, 2, 3, 4}, {3, 4}, {3}, {4}}));
}

TEST_F(ArchiveFolderTest, TheNextVersionsAreFetchedByTheNamesTheNewestArchiveShows) {
  const auto padded = [](int v) { return "S_UPDATE_V_00" + std::to_string(v) + ".ZIP"; };
  for (int v = 1; v <= 3; ++v) folder.files[padded(v)] = test::buildZip(doc(v));
  folder.byName = true;
  // Nothing known yet: only a listing can tell the names.
  EXPECT_EQ(following(3, 2).first, Following::unsupported);
  ASSERT_EQ(run(folder.latestVersion()), 3);

  folder.files[padded(4)] = test::buildZip(doc(4));
  folder.files[padded(5)] = "damaged";
  const auto [result, outcomes] = following(3, 3);
  EXPECT_EQ(result, Following::fetched);
  EXPECT_EQ(outcomes, (std::vector<std::string>{"4: document " + doc(4), "5: failed update 5: Not a zip archive",
                                                "6: absent"}));
  EXPECT_EQ(folder.asked, (std::vector<std::string>{padded(4), padded(5), padded(6)}));
  EXPECT_EQ(folder.listings, 1);
  // The names found are kept, the ones before the sample are not.
  EXPECT_EQ(folder.versionsKnown(), 3u);
  EXPECT_EQ(run(folder.updateXML(4)), doc(4));
  EXPECT_EQ(folder.listings, 1);

  folder.folderChanged = true;
  EXPECT_EQ(following(5, 1).first, Following::folderChanged);
  // Below every name known there is nothing to go by.
  EXPECT_EQ(following(2, 1).first, Following::unsupported);
  folder.byName = false;
  EXPECT_EQ(following(5, 1).first, Following::unsupported);
}

}  // namespace
}  // namespace pyx
