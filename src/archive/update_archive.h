// Update archives of the backup feed: the file-name rule that tells an update
// archive and its version apart from other directory entries, and the reading
// of the XML document out of an archive's bytes. The FTP, SFTP and
// local-folder transports use both. Pure functions without shared state: any
// thread, any number of calls at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pyx {

// Why an archive gave no document. Its message is its whole description.
struct ArchiveError {
  enum class Kind {
    emptyArchive,  // no regular-file entry
    zip,           // the archive cannot be opened or its entry not extracted
    tooLarge,      // the entry is larger than the reader accepts
  };

  Kind kind = Kind::zip;
  std::string message;

  static ArchiveError emptyArchive() {
    return ArchiveError{Kind::emptyArchive, "archive holds no regular file"};
  }
  // `message` is the ZIP reader's own text, such as "Not a zip archive".
  static ArchiveError zip(std::string message) { return ArchiveError{Kind::zip, std::move(message)}; }
  static ArchiveError tooLarge(std::size_t limit) {
    return ArchiveError{Kind::tooLarge, "archive entry larger than " + std::to_string(limit) + " bytes"};
  }
  const std::string& description() const { return message; }

  friend bool operator==(const ArchiveError&, const ArchiveError&) = default;
};

// The text after the last "/" of `name`; all of `name` when it has none, and
// empty when it ends with "/".
std::string_view lastPathComponent(std::string_view name);

// The version of an update archive: N when the last path component of `name`
// ends with "_UPDATE_V_<N>.ZIP", ignoring ASCII case, where <N> is one or
// more ASCII digits (leading zeros allowed). Anything may come before it.
// Nothing for every other name and when N does not fit an int64.
std::optional<std::int64_t> updateArchiveVersion(std::string_view name);

// An update document is a few hundred kilobytes; the limit only stops a
// broken or hostile archive from filling memory.
inline constexpr std::size_t kMaxUpdateEntryBytes = std::size_t{64} << 20;

// The bytes of the first regular file of the ZIP archive `zipBytes`, in
// directory order, skipping directories and symbolic links. The entry is read
// whole and its CRC-32 checked, so a damaged entry gives an error, never
// partial or wrong data. An entry larger than `maxEntryBytes`, by its header
// or by what it actually inflates to, gives tooLarge.
std::expected<std::string, ArchiveError> readUpdateArchive(std::string_view zipBytes,
                                                           std::size_t maxEntryBytes = kMaxUpdateEntryBytes);

}  // namespace pyx
