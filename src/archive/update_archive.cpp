// Update archives of the backup feed: naming rule and document extraction over
// libzip. Pure functions; every libzip object lives only inside one call.
#include "archive/update_archive.h"

#include <zip.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <optional>
#include <system_error>

namespace pyx {
namespace {

constexpr std::string_view kArchiveSuffix = ".zip";
constexpr std::string_view kVersionMarker = "_update_v_";

// Size of each read from an entry; the result grows by at most this much at a
// time beyond the limit check.
constexpr std::size_t kReadChunkBytes = 16384;

// Unix file-type bits of the mode kept in the high half of the external
// attributes, and the MS-DOS directory attribute kept in the low byte.
constexpr zip_uint32_t kUnixTypeMask = 0170000;
constexpr zip_uint32_t kUnixRegular = 0100000;
constexpr zip_uint32_t kDosDirectory = 0x10;

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// `lowerSuffix` is lower-case ASCII.
bool endsWithIgnoringCase(std::string_view text, std::string_view lowerSuffix) {
  if (text.size() < lowerSuffix.size()) return false;
  const std::string_view tail = text.substr(text.size() - lowerSuffix.size());
  return std::equal(tail.begin(), tail.end(), lowerSuffix.begin(),
                    [](char a, char b) { return asciiLower(a) == b; });
}

struct ArchiveCloser {
  // Read-only: nothing to write back, so discard rather than close.
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
struct SourceFreer {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};
using ArchivePtr = std::unique_ptr<zip_t, ArchiveCloser>;
using EntryPtr = std::unique_ptr<zip_file_t, EntryCloser>;
using SourcePtr = std::unique_ptr<zip_source_t, SourceFreer>;

// A zip_error_t that is always finalised (its text may be heap-allocated).
class ZipErrorHolder {
 public:
  ZipErrorHolder() { zip_error_init(&error_); }
  explicit ZipErrorHolder(int code) { zip_error_init_with_code(&error_, code); }
  ~ZipErrorHolder() { zip_error_fini(&error_); }
  ZipErrorHolder(const ZipErrorHolder&) = delete;
  ZipErrorHolder& operator=(const ZipErrorHolder&) = delete;

  zip_error_t* get() { return &error_; }

 private:
  zip_error_t error_;
};

ArchiveError zipError(zip_error_t* error) { return ArchiveError::zip(zip_error_strerror(error)); }

ArchiveError zipError(int code) {
  ZipErrorHolder error(code);
  return zipError(error.get());
}

// Directories and symbolic links are not documents. The entry type is only
// recorded in the attributes by the host that made the archive: Unix-like
// hosts keep a file mode in the high half, DOS-like hosts a directory bit in
// the low byte. Without either, the trailing "/" is all there is.
bool isRegularFile(zip_t* archive, zip_uint64_t index, std::string_view rawName) {
  if (rawName.ends_with('/')) return false;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) {
    // Cannot happen for an index below the entry count; extraction would
    // report whatever is wrong with the entry.
    return true;
  }
  switch (opsys) {
    case ZIP_OPSYS_UNIX:
    case ZIP_OPSYS_OS_X: {
      // Some writers store permission bits only; no type means a plain file.
      const zip_uint32_t type = (attributes >> 16) & kUnixTypeMask;
      return type == 0 || type == kUnixRegular;
    }
    case ZIP_OPSYS_DOS:
    case ZIP_OPSYS_WINDOWS_NTFS:
    case ZIP_OPSYS_VFAT:
      return (attributes & kDosDirectory) == 0;
    default:
      return true;
  }
}

// What the entry's declared size says before a byte is inflated. The packed
// size counted is at most the archive's own length: a header may claim more
// packed data than there is, to make its ratio look harmless.
std::optional<ArchiveError> refusalByDeclaredSize(const zip_stat_t& stat, std::size_t archiveBytes,
                                                  const ArchiveLimits& limits) {
  const std::uint64_t declared = stat.size;
  if (declared > limits.maxEntryBytes) return ArchiveError::declaredTooLarge(declared, limits.maxEntryBytes);
  std::uint64_t packed = archiveBytes;
  if ((stat.valid & ZIP_STAT_COMP_SIZE) != 0) packed = std::min<std::uint64_t>(packed, stat.comp_size);
  // Divided rather than multiplied: packed * ratio could overflow.
  const bool tooTight = packed == 0 || (declared - 1) / packed >= kMaxPlausibleRatio;
  if (declared > kRatioFloorBytes && tooTight)
    return ArchiveError::implausibleRatio(declared, packed, kMaxPlausibleRatio);
  if (archiveBytes > limits.roomBytes || declared > limits.roomBytes - archiveBytes) {
    return ArchiveError::overBudget(archiveBytes, declared, limits.roomBytes);
  }
  return std::nullopt;
}

// Reads the whole entry, which is what makes libzip compare its CRC-32 with
// the directory at the end. libzip does not compare the length, and a CRC
// can be made to match any data: so the declared size is the cap, checked
// before inflating against the limits, and held while inflating.
std::expected<std::string, ArchiveError> extractEntry(zip_t* archive, zip_uint64_t index,
                                                      std::size_t archiveBytes, const ArchiveLimits& limits) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, index, 0, &stat) != 0) return std::unexpected(zipError(zip_get_error(archive)));
  // An archive read from memory always has its central directory, which
  // holds the size; without one only the running count below can hold the
  // limits.
  const bool sizeKnown = (stat.valid & ZIP_STAT_SIZE) != 0;
  std::size_t cap =
      std::min(limits.maxEntryBytes, limits.roomBytes - std::min(limits.roomBytes, archiveBytes));
  if (sizeKnown) {
    if (auto refusal = refusalByDeclaredSize(stat, archiveBytes, limits))
      return std::unexpected(std::move(*refusal));
    cap = static_cast<std::size_t>(stat.size);
  }

  EntryPtr entry(zip_fopen_index(archive, index, 0));
  if (!entry) return std::unexpected(zipError(zip_get_error(archive)));

  std::string bytes;
  if (sizeKnown) bytes.reserve(cap);
  std::array<char, kReadChunkBytes> buffer;
  for (;;) {
    // When less than a chunk of room is left, ask for one byte more than
    // fits: an entry exactly at the cap then reads end-of-entry, a larger
    // one gives that byte.
    const std::size_t room = cap - bytes.size();
    const std::size_t want = room < buffer.size() ? room + 1 : buffer.size();
    const zip_int64_t n = zip_fread(entry.get(), buffer.data(), want);
    if (n < 0) return std::unexpected(zipError(zip_file_get_error(entry.get())));
    if (n == 0) break;
    const auto got = static_cast<std::size_t>(n);
    if (got > room) {
      if (sizeKnown) return std::unexpected(ArchiveError::inflatesPastDeclared(stat.size));
      return std::unexpected(ArchiveError::tooLarge(cap));
    }
    bytes.append(buffer.data(), got);
  }
  // libzip hands out an entry whose compressed size is 0 as empty data
  // without any check; empty data has the CRC-32 0, so any other recorded
  // CRC means the entry is damaged, not empty.
  if (bytes.empty() && (stat.valid & ZIP_STAT_CRC) != 0 && stat.crc != 0) {
    return std::unexpected(zipError(ZIP_ER_CRC));
  }
  // Shorter than declared: the data was cut or its header altered, even if
  // what is there matches the CRC.
  if (sizeKnown && bytes.size() != stat.size) {
    return std::unexpected(ArchiveError::zip("archive entry ends before the " + std::to_string(stat.size) +
                                             " bytes it declares"));
  }
  return bytes;
}

}  // namespace

std::string_view lastPathComponent(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

std::optional<std::int64_t> updateArchiveVersion(std::string_view name) {
  // The version digits must run right up to the suffix, so only the
  // occurrence ending the name can match; scanning backwards finds it
  // without any backtracking.
  std::string_view rest = lastPathComponent(name);
  if (!endsWithIgnoringCase(rest, kArchiveSuffix)) return std::nullopt;
  rest.remove_suffix(kArchiveSuffix.size());

  std::size_t digitsStart = rest.size();
  while (digitsStart > 0 && isAsciiDigit(rest[digitsStart - 1])) --digitsStart;
  if (digitsStart == rest.size()) return std::nullopt;
  if (!endsWithIgnoringCase(rest.substr(0, digitsStart), kVersionMarker)) return std::nullopt;

  const std::string_view digits = rest.substr(digitsStart);
  std::int64_t version = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), version);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return version;
}

std::expected<std::string, ArchiveError> readUpdateArchive(std::string_view zipBytes,
                                                           const ArchiveLimits& limits) {
  // libzip opens zero bytes as a new, empty archive; a zero-byte download is
  // a broken transfer, not an archive without files.
  if (zipBytes.empty()) return std::unexpected(zipError(ZIP_ER_NOZIP));

  ZipErrorHolder error;
  SourcePtr source(zip_source_buffer_create(zipBytes.data(), zipBytes.size(), 0, error.get()));
  if (!source) return std::unexpected(zipError(error.get()));

  // No ZIP_CHECKCONS: it rejects archives from common writers whose local and
  // central headers differ harmlessly, and the CRC check on the entry we
  // actually read already catches damage to the data.
  ArchivePtr archive(zip_open_from_source(source.get(), ZIP_RDONLY, error.get()));
  if (!archive) return std::unexpected(zipError(error.get()));
  // The archive owns the source from here on.
  static_cast<void>(source.release());

  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* name = zip_get_name(archive.get(), index, ZIP_FL_ENC_RAW);
    if (name == nullptr) return std::unexpected(zipError(zip_get_error(archive.get())));
    if (!isRegularFile(archive.get(), index, name)) continue;
    return extractEntry(archive.get(), index, zipBytes.size(), limits);
  }
  return std::unexpected(ArchiveError::emptyArchive());
}

}  // namespace pyx
