// Reading one small settings file whole, with a size limit, for the secrets
// file and the preferences file, and replacing one atomically. Blocking;
// any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace pyx {

struct SmallFile {
  std::string content;
  mode_t mode = 0;  // permission bits only
};

struct SmallFileError {
  enum class Kind { missing, tooLarge, notRegular, unreadable };
  Kind kind;
  std::string text;  // what went wrong, for a log line; never file content
};

// The file's bytes and permissions. A missing file is its own kind of error
// because callers treat it as "nothing configured" rather than a fault.
// Anything but a regular file is refused without reading it (a FIFO would
// block the caller), and so is a file above `limit` bytes, including one
// that grows while it is read.
std::expected<SmallFile, SmallFileError> readSmallFile(const std::filesystem::path& path,
                                                       std::size_t limit);

// Writes a temporary file beside `target` (mode 0600), flushes it to disk,
// renames it over the target and flushes the folder, so the rename itself
// survives a power cut. Creates the folder (0700) when missing. On failure
// the temporary file is removed, the target is untouched and the text says
// what failed.
std::expected<void, std::string> replaceSmallFile(const std::filesystem::path& target, std::string_view content);

}  // namespace pyx
