// Reading one small settings file whole, with a size limit, for the secrets
// file and the preferences file. Blocking; any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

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

}  // namespace pyx
