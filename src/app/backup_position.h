// The backup feed's position kept in the state folder: the last version of
// the folder that was done with (see VersionLedger), so that the next run of
// the program, after a crash, a power cut or an update, goes on after it
// instead of passing over what arrived while it was down. The file names the
// folder it belongs to and when it was written; a position of another folder
// or from another day is not used. The application model is the one user.
// Blocking small-file calls; loop thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pyx {

class BackupPositionFile {
 public:
  // A position older than this belongs to another meeting: a race day is
  // long, but not that long.
  static constexpr std::chrono::hours kMaxAge{12};

  explicit BackupPositionFile(std::filesystem::path file) : file_(std::move(file)) {}

  // The version stored for `folder`; none when there is no file, it does
  // not read, names another folder, or was written more than kMaxAge before
  // `now` (or after it: a clock set back).
  std::optional<std::int64_t> load(std::string_view folder, std::chrono::system_clock::time_point now) const;

  // Replaces the file; the text says what failed.
  std::expected<void, std::string> store(std::string_view folder, std::int64_t version,
                                         std::chrono::system_clock::time_point now) const;

  const std::filesystem::path& path() const { return file_; }

 private:
  std::filesystem::path file_;
};

}  // namespace pyx
