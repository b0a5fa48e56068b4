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
    implausible,   // no XML document packs that tightly, or the entry inflates past its declared size
    overBudget,    // the archive and its entry together need more memory than is left for them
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
  static ArchiveError declaredTooLarge(std::uint64_t declared, std::size_t limit) {
    return ArchiveError{Kind::tooLarge, "archive entry declares " + std::to_string(declared) +
                                            " bytes unpacked, more than the " + std::to_string(limit) +
                                            " bytes an update may have"};
  }
  static ArchiveError implausibleRatio(std::uint64_t declared, std::uint64_t packed, std::uint64_t maxRatio) {
    const std::uint64_t ratio = packed == 0 ? declared : declared / packed;
    return ArchiveError{Kind::implausible, "archive entry declares " + std::to_string(declared) +
                                               " bytes unpacked from " + std::to_string(packed) +
                                               " packed (" + std::to_string(ratio) + ":1, beyond the " +
                                               std::to_string(maxRatio) + ":1 an XML update reaches)"};
  }
  static ArchiveError inflatesPastDeclared(std::uint64_t declared) {
    return ArchiveError{Kind::implausible,
                        "archive entry inflates past the " + std::to_string(declared) + " bytes it declares"};
  }
  static ArchiveError overBudget(std::size_t archive, std::uint64_t declared, std::size_t room) {
    return ArchiveError{Kind::overBudget, "archive of " + std::to_string(archive) + " bytes declares " +
                                              std::to_string(declared) + " bytes unpacked, more than the " +
                                              std::to_string(room) +
                                              " bytes of poll memory budget free for it"};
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

// Timing XML deflates to about 1:8 (varied numbers in repeated elements);
// even one element repeated verbatim stays near 1:350, and deflate itself
// cannot pass about 1:1030. An entry declaring more than 200 times its
// packed size is therefore no update but a bomb. Entries up to 1 MiB
// unpacked are never refused for their ratio: a small document of padding
// packs very tightly and costs nothing.
inline constexpr std::uint64_t kMaxPlausibleRatio = 200;
inline constexpr std::uint64_t kRatioFloorBytes = std::uint64_t{1} << 20;

// What reading one archive may cost.
struct ArchiveLimits {
  // The document's own limit.
  std::size_t maxEntryBytes = kMaxUpdateEntryBytes;
  // Memory the archive's bytes and its document may take together: what is
  // left of the poll step's budget.
  std::size_t roomBytes = SIZE_MAX;
};

// The bytes of the first regular file of the ZIP archive `zipBytes`, in
// directory order, skipping directories and symbolic links. The entry is read
// whole and its CRC-32 checked, so a damaged entry gives an error, never
// partial or wrong data. Before anything is inflated, the size the entry
// declares is checked: over maxEntryBytes gives tooLarge, an implausible
// ratio to its packed size gives implausible, and with the archive's own
// bytes over roomBytes gives overBudget. Inflating stops at the declared
// size: an entry that goes on (a lying header) is implausible, one that
// stops short is damaged (zip).
std::expected<std::string, ArchiveError> readUpdateArchive(std::string_view zipBytes,
                                                           const ArchiveLimits& limits = {});

}  // namespace pyx
