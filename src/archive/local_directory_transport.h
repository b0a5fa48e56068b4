// The backup feed's transport over a local folder of update archives: what
// the replay command polls, and a stand-in for a feed server mirrored to
// disk. Listing and reading are plain blocking file operations on the loop
// thread (the files are small and local); one operation at a time, like every
// transport.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/bridge/versioned_feed_transport.h"

namespace pyx {

class LocalDirectoryTransport final : public VersionedFeedTransport {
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

  // Lists the folder and remembers where each version lives. Entries that
  // are not regular files (symbolic links are followed) or whose names are
  // not update-archive names are ignored. Throws when the folder cannot be
  // listed, a missing folder included.
  asio::awaitable<std::optional<std::int64_t>> latestVersion() override;

  // The document of a version seen by the last listing. Throws "update N:
  // ..." when the version is unknown or its file cannot be read or unpacked.
  asio::awaitable<std::string> updateXML(std::int64_t version) override;

  // One after another, like the default, but a failure of the very first
  // version is thrown rather than returned as an empty batch: otherwise a
  // damaged archive would stop the feed at that version without a word. The
  // batch ends after the document that takes it to batchBytes or beyond.
  asio::awaitable<std::vector<VersionedXml>> updateXMLBatch(std::vector<std::int64_t> versions) override;

 private:
  std::filesystem::path directory_;
  std::size_t batchBytes_;
  std::map<std::int64_t, std::filesystem::path> archives_;  // from the last listing
};

}  // namespace pyx
