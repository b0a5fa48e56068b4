// Numbered update archives written into a folder, the way a timing system's
// feed server fills its change folder: PREFIX_UPDATE_V_<n>.ZIP with n = 1, 2,
// ..., each a ZIP holding one XML document. Each archive is written under a
// hidden temporary name and renamed into place, so a poller listing the
// folder never sees a half-written archive. Used by the simulator's runner on
// its one thread; not for concurrent use.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace pyx::sim {

// The bytes of a ZIP archive holding one deflated file `entryName` with
// `document` as its content, or the ZIP library's error text.
std::expected<std::string, std::string> zipDocument(std::string_view entryName, std::string_view document);

class UpdateArchiveWriter {
 public:
  static constexpr std::string_view kDefaultPrefix = "PYXSIM";

  // A writer for `directory`, which is created when missing. Refused, with
  // a message naming the folder, when it cannot be created or listed, or
  // when it already holds update archives: a second session numbered from 1
  // again would overwrite the first and confuse every poller.
  static std::expected<UpdateArchiveWriter, std::string> open(
      std::filesystem::path directory, std::string prefix = std::string(kDefaultPrefix));

  // "PREFIX_UPDATE_V_000042.ZIP": six digits at least, so the folder lists
  // in version order, more when the number needs them.
  static std::string archiveName(std::string_view prefix, std::int64_t version);

  // Writes `document` as the next version and returns the archive's path.
  // On failure nothing is left behind under the archive's name, the version
  // is not used up, and the message names the file and the cause.
  std::expected<std::filesystem::path, std::string> write(std::string_view document);

  // Writes `archiveBytes` as they are (any bytes, a ZIP or not) as the next
  // version, by the same temporary name and rename as write(): how a fault
  // harness slips a broken or hostile archive into the feed's sequence.
  std::expected<std::filesystem::path, std::string> writeArchive(std::string_view archiveBytes);

  // The version of the last archive written; 0 before the first.
  std::int64_t lastVersion() const { return lastVersion_; }
  const std::filesystem::path& directory() const { return directory_; }

 private:
  UpdateArchiveWriter(std::filesystem::path directory, std::string prefix)
      : directory_(std::move(directory)), prefix_(std::move(prefix)) {}

  std::filesystem::path directory_;
  std::string prefix_;
  std::int64_t lastVersion_ = 0;
};

}  // namespace pyx::sim
