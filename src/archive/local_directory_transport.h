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
  // before a byte is read, and so is a file larger than the room left in
  // the poll step's budget.
  static constexpr std::size_t kMaxArchiveFileBytes = std::size_t{64} << 20;

  explicit LocalDirectoryTransport(std::filesystem::path directory);

  const std::filesystem::path& directory() const { return directory_; }

 protected:
  // Entries that are not regular files (symbolic links are followed) are
  // left out. Throws when the folder cannot be listed, a missing folder
  // included.
  asio::awaitable<std::vector<std::string>> listNames() override;
  // One file after another, each read and unpacked within fetchLimits();
  // an unreadable file is "update N: ..." naming it.
  asio::awaitable<std::vector<FetchedDocument>> fetchDocuments(std::vector<ListedArchive> archives) override;
  std::string folderName() const override { return directory_.string(); }
  // One at a time: each archive then has all the room left to itself, and
  // the budget holds exactly.
  std::size_t transfersAtOnce() const override { return 1; }
  // A replay of a long session starts with thousands of archives: the poll
  // step's budget is what cuts it into batches.
  std::size_t batchBytes() const override { return SIZE_MAX; }

 private:
  std::filesystem::path directory_;
};

}  // namespace pyx
