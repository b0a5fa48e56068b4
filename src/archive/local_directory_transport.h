// The backup feed's transport over a local folder of update archives: what
// the replay command polls, and a stand-in for a feed server mirrored to
// disk. Only the protocol part of an archive folder: listing and reading are
// plain blocking file operations on the loop thread (the files are small and
// local); one operation at a time, like every transport.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/archive_folder.h"

namespace pyx {

class LocalDirectoryTransport final : public ArchiveFolder {
 public:
  // An update archive is a few hundred kilobytes; larger files are refused
  // before a byte is read.
  static constexpr std::size_t kMaxArchiveFileBytes = std::size_t{64} << 20;

  // A replay of a long session starts with thousands of archives; a batch
  // stops once it holds this much, and the next poll carries on from there.
  static constexpr std::size_t kDefaultBatchBytes = std::size_t{64} << 20;

  explicit LocalDirectoryTransport(std::filesystem::path directory,
                                   std::size_t batchBytes = kDefaultBatchBytes);

  const std::filesystem::path& directory() const { return directory_; }

 protected:
  // Entries that are not regular files (symbolic links are followed) are
  // left out. Throws when the folder cannot be listed, a missing folder
  // included.
  asio::awaitable<std::vector<std::string>> listNames() override;
  // One file after another; an unreadable file is "update N: ..." naming it.
  asio::awaitable<std::vector<FetchedDocument>> fetchDocuments(std::vector<ListedArchive> archives) override;
  std::string folderName() const override { return directory_.string(); }
  std::size_t transfersAtOnce() const override { return 1; }
  std::size_t batchBytes() const override { return batchBytes_; }

 private:
  std::filesystem::path directory_;
  std::size_t batchBytes_;
};

}  // namespace pyx
