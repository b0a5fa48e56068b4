// The local-folder transport over real temporary folders: which entries count
// as update archives, and how unreadable or damaged ones are reported.
#include "archive/local_directory_transport.h"

#include <gtest/gtest.h>

#include "support/zip_builder.h"
#include "support/temp_dir.h"
#include <sys/stat.h>
#include <zip.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pyx {
namespace {

namespace fs = std::filesystem;

// A fresh folder, removed with everything in it at the end of the test.
class TempFolder {
 public:
  const fs::path& path() const { return dir_.path(); }

  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream file(path() / name, std::ios::binary | std::ios::trunc);
    file << bytes;
    if (!file) throw std::runtime_error("cannot write " + name);
  }

 private:
  test::TempDir dir_;
};

// An archive holding one file, stored uncompressed so a test can damage its
// data at a known place.
std::string makeZip(const std::string& content) { return test::buildZip(content, true); }

template <class T>
T await(asio::awaitable<T> operation) {
  asio::io_context io;
  std::exception_ptr error;
  std::optional<T> result;
  asio::co_spawn(io, std::move(operation), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result.emplace(std::move(value));
  });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

// The what() of the exception an operation throws; fails the test when it
// does not throw.
template <class T>
std::string errorOf(asio::awaitable<T> operation) {
  try {
    await(std::move(operation));
  } catch (const std::exception& e) {
    return e.what();
  }
  ADD_FAILURE() << "no exception";
  return "";
}

TEST(LocalDirectoryTransport, ListsOnlyUpdateArchivesThatAreRegularFiles) {
  const TempFolder folder;
  folder.write("R_UPDATE_V_1.ZIP", makeZip("<FILE>one</FILE>"));
  folder.write("r_update_v_012.zip", makeZip("<FILE>twelve</FILE>"));
  folder.write("R_UPDATE_V_3.ZIP", makeZip("<FILE>three</FILE>"));
  // One version under two names: the first in byte order wins, every time.
  folder.write("B_UPDATE_V_3.ZIP", makeZip("<FILE>three by B</FILE>"));
  // Higher versions that must not count.
  folder.write("R_UPDATE_V_90.ZIP.tmp", makeZip("<FILE>partial</FILE>"));
  folder.write("notes.txt", "not an archive");
  fs::create_directory(folder.path() / "R_UPDATE_V_91.ZIP");
  ASSERT_EQ(::mkfifo((folder.path() / "R_UPDATE_V_92.ZIP").c_str(), 0600), 0);
  fs::create_symlink(folder.path() / "gone", folder.path() / "R_UPDATE_V_93.ZIP");
  fs::create_directory_symlink(folder.path() / "R_UPDATE_V_91.ZIP", folder.path() / "R_UPDATE_V_94.ZIP");

  LocalDirectoryTransport transport(folder.path());
  EXPECT_EQ(await(transport.latestVersion()), 12);
  EXPECT_EQ(await(transport.updateXML(1)), "<FILE>one</FILE>");
  EXPECT_EQ(await(transport.updateXML(12)), "<FILE>twelve</FILE>");
  EXPECT_EQ(await(transport.updateXML(3)), "<FILE>three by B</FILE>");
  for (const std::int64_t ignored : {2, 90, 91, 92, 93, 94}) {
    EXPECT_EQ(errorOf(transport.updateXML(ignored)),
              "update " + std::to_string(ignored) + ": no archive for it in " + folder.path().string());
  }

  // A symbolic link to an archive is read like the archive itself.
  fs::create_symlink(folder.path() / "R_UPDATE_V_1.ZIP", folder.path() / "R_UPDATE_V_13.ZIP");
  EXPECT_EQ(await(transport.latestVersion()), 13);
  EXPECT_EQ(await(transport.updateXML(13)), "<FILE>one</FILE>");
}

TEST(LocalDirectoryTransport, AVersionMissingFromTheLastListingListsAgain) {
  const TempFolder folder;
  folder.write("R_UPDATE_V_1.ZIP", makeZip("<FILE>one</FILE>"));
  LocalDirectoryTransport transport(folder.path());
  EXPECT_EQ(await(transport.updateXML(1)), "<FILE>one</FILE>");

  folder.write("R_UPDATE_V_2.ZIP", makeZip("<FILE>two</FILE>"));
  EXPECT_EQ(await(transport.updateXML(2)), "<FILE>two</FILE>");

  // Removed after the listing: the read fails and says why; the next
  // listing forgets it.
  fs::remove(folder.path() / "R_UPDATE_V_1.ZIP");
  EXPECT_NE(errorOf(transport.updateXML(1)).find("update 1: cannot open"), std::string::npos);
  EXPECT_EQ(await(transport.latestVersion()), 2);
  EXPECT_EQ(errorOf(transport.updateXML(1)), "update 1: no archive for it in " + folder.path().string());
}

TEST(LocalDirectoryTransport, EmptyFolderHasNoVersionMissingFolderThrows) {
  const TempFolder folder;
  LocalDirectoryTransport empty(folder.path());
  EXPECT_EQ(await(empty.latestVersion()), std::nullopt);

  folder.write("R_UPDATE_V_5.ZIP", makeZip("<FILE/>"));
  const fs::path missing = folder.path() / "missing";
  LocalDirectoryTransport absent(missing);
  const std::string error = errorOf(absent.latestVersion());
  EXPECT_NE(error.find("cannot list " + missing.string() + ": "), std::string::npos) << error;

  LocalDirectoryTransport notAFolder(folder.path() / "R_UPDATE_V_5.ZIP");
  EXPECT_NE(errorOf(notAFolder.latestVersion()).find("cannot list"), std::string::npos);
}

TEST(LocalDirectoryTransport, UnreadableArchivesAreErrorsNamingTheVersion) {
  const TempFolder folder;
  folder.write("R_UPDATE_V_1.ZIP", test::damagedStoredZip(makeZip(std::string(2000, 'x'))));
  folder.write("R_UPDATE_V_2.ZIP", "plain text");
  folder.write("R_UPDATE_V_3.ZIP", "");
  folder.write("R_UPDATE_V_4.ZIP", "");
  // Sparse: refused by its size, never read.
  fs::resize_file(folder.path() / "R_UPDATE_V_4.ZIP", LocalDirectoryTransport::kMaxArchiveFileBytes + 1);
  folder.write("R_UPDATE_V_5.ZIP", "");
  fs::resize_file(folder.path() / "R_UPDATE_V_5.ZIP", LocalDirectoryTransport::kMaxArchiveFileBytes);

  LocalDirectoryTransport transport(folder.path());
  ASSERT_EQ(await(transport.latestVersion()), 5);
  const std::string tooLarge =
      "archive file larger than " + std::to_string(LocalDirectoryTransport::kMaxArchiveFileBytes) + " bytes";
  struct Case {
    std::int64_t version;
    std::string want;  // the start of the message, or a part of it after the path
  };
  const std::vector<Case> cases = {
      {1, "update 1: CRC error"},
      {2, "update 2: Not a zip archive"},
      {3, "update 3: Not a zip archive"},
      {4, tooLarge},
      // At the limit the file is read; zeros are no archive.
      {5, "update 5: Not a zip archive"},
  };
  for (const auto& c : cases) {
    const std::string error = errorOf(transport.updateXML(c.version));
    EXPECT_NE(error.find(c.want), std::string::npos) << c.version << ": " << error;
    EXPECT_TRUE(error.starts_with("update " + std::to_string(c.version) + ": ")) << error;
  }
}

TEST(LocalDirectoryTransport, BatchesLeaveOutWhatFails) {
  const TempFolder folder;
  folder.write("R_UPDATE_V_1.ZIP", makeZip("<FILE>one</FILE>"));
  folder.write("R_UPDATE_V_2.ZIP", makeZip("<FILE>two</FILE>"));
  folder.write("R_UPDATE_V_3.ZIP", "broken");
  folder.write("R_UPDATE_V_4.ZIP", makeZip("<FILE>four</FILE>"));
  LocalDirectoryTransport transport(folder.path());
  ASSERT_EQ(await(transport.latestVersion()), 4);

  const std::vector<VersionedXml> want = {{1, "<FILE>one</FILE>"}, {2, "<FILE>two</FILE>"}};
  const std::vector<VersionedXml> four = {{4, "<FILE>four</FILE>"}};
  EXPECT_EQ(await(transport.updateXMLBatch({1, 2, 3})).documents, want);
  // Its first version failing leaves the gap for the poller to count.
  EXPECT_EQ(await(transport.updateXMLBatch({3, 4})).documents, four);
  EXPECT_EQ(errorOf(transport.updateXML(3)), "update 3: Not a zip archive");
  EXPECT_EQ(await(transport.updateXMLBatch({})).documents, std::vector<VersionedXml>{});

  // Memory: a batch ends before the first archive that does not fit what is
  // left of its budget; that one comes first in the next.
  const std::size_t one = makeZip("<FILE>one</FILE>").size() + 16;
  EXPECT_EQ(await(transport.updateXMLBatch({1, 2, 4}, one)).documents, std::vector<VersionedXml>{want[0]});
  EXPECT_EQ(await(transport.updateXMLBatch({2, 4}, one)).documents, std::vector<VersionedXml>{want[1]});
}

TEST(LocalDirectoryTransport, BombsAndArchivesBeyondTheBudgetAreRefusedUnread) {
  const TempFolder folder;
  constexpr std::size_t kBudget = std::size_t{1} << 20;
  // Sparse and over the whole budget: refused by its size, so never found to
  // be no archive at all.
  folder.write("R_UPDATE_V_1.ZIP", "");
  fs::resize_file(folder.path() / "R_UPDATE_V_1.ZIP", kBudget + 1);
  folder.write("R_UPDATE_V_2.ZIP", test::zipBomb(std::size_t{16} << 20));
  folder.write("R_UPDATE_V_3.ZIP", makeZip("<FILE>three</FILE>"));
  folder.write("R_UPDATE_V_4.ZIP", test::zipBomb(std::size_t{16} << 20));
  folder.write("R_UPDATE_V_5.ZIP", makeZip("<FILE>five</FILE>"));
  LocalDirectoryTransport transport(folder.path());
  ASSERT_EQ(await(transport.latestVersion()), 5);

  const FetchedBatch batch = await(transport.updateXMLBatch({1, 2, 3, 4, 5}, kBudget));
  EXPECT_EQ(batch.documents,
            (std::vector<VersionedXml>{{3, "<FILE>three</FILE>"}, {5, "<FILE>five</FILE>"}}));
  EXPECT_FALSE(batch.firstFailure);
  ASSERT_EQ(batch.refused.size(), 3u);
  EXPECT_EQ(batch.refused[0].error,
            "update 1: " + (folder.path() / "R_UPDATE_V_1.ZIP").string() +
                ": archive file of 1048577 bytes, more than the 1048576 bytes of poll "
                "memory budget free for it");
  EXPECT_TRUE(
      batch.refused[1].error.starts_with("update 2: archive entry declares 16777216 bytes unpacked from "))
      << batch.refused[1].error;
  EXPECT_EQ(batch.refused[2].version, 4);

  // Behind a document already held, such a file only ends the batch: the
  // next one, with the whole budget, refuses it.
  fs::copy_file(folder.path() / "R_UPDATE_V_1.ZIP", folder.path() / "R_UPDATE_V_6.ZIP");
  ASSERT_EQ(await(transport.latestVersion()), 6);
  const FetchedBatch behind = await(transport.updateXMLBatch({5, 6}, kBudget));
  EXPECT_EQ(behind.documents, (std::vector<VersionedXml>{{5, "<FILE>five</FILE>"}}));
  EXPECT_TRUE(behind.refused.empty());
  EXPECT_EQ(await(transport.updateXMLBatch({6}, kBudget)).refused.size(), 1u);
}

}  // namespace
}  // namespace pyx
