// The position file: "VERSION WRITTEN_UNIX_SECONDS\nFOLDER".
#include "app/backup_position.h"

#include "app/small_file.h"
#include "core/base/parse_integer.h"

namespace pyx {
namespace {

// The folder identity is a feed mode, a server and a path: a few hundred
// bytes at most.
constexpr std::size_t kMaxFileBytes = 16 << 10;

}  // namespace

// Reads at most kMaxFileBytes and compares everything after the first newline with `folder`
// exactly, so any other folder, or extra trailing text, yields none.
std::optional<std::int64_t> BackupPositionFile::load(std::string_view folder,
                                                     std::chrono::system_clock::time_point now) const {
  const auto file = readSmallFile(file_, kMaxFileBytes);
  if (!file) return std::nullopt;
  const std::string_view text = file->content;
  const std::size_t newline = text.find('\n');
  if (newline == std::string_view::npos || text.substr(newline + 1) != folder) return std::nullopt;
  const std::string_view head = text.substr(0, newline);
  // The first blank splits the head line: "42 1000" gives version 42 and written 1000; a line
  // without a blank, or either half failing to parse, yields none.
  const std::size_t blank = head.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const std::optional<std::int64_t> version = parseInteger<std::int64_t>(head.substr(0, blank), false);
  const std::optional<std::int64_t> written = parseInteger<std::int64_t>(head.substr(blank + 1), false);
  if (!version || !written) return std::nullopt;
  // A negative age means the file was stamped after `now`, so the clock went back; either bound
  // rejects the position.
  const auto age = now - std::chrono::system_clock::time_point(std::chrono::seconds(*written));
  if (age < std::chrono::seconds(0) || age > kMaxAge) return std::nullopt;
  return version;
}

std::expected<void, std::string> BackupPositionFile::store(std::string_view folder, std::int64_t version,
                                                          std::chrono::system_clock::time_point now) const {
  // Whole Unix seconds, truncated, in the same two-line layout that load() splits on the first
  // newline and the first blank.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::string content = std::to_string(version) + " " + std::to_string(seconds) + "\n";
  content += folder;
  return replaceSmallFile(file_, content);
}

}  // namespace pyx
