// Update-archive names and reading the document out of an archive. Archives
// are built in memory with libzip, then damaged byte by byte where a case
// needs it.
#include "archive/update_archive.h"

#include <gtest/gtest.h>
#include <zip.h>

#include "support/zip_builder.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pyx {
namespace {

using namespace std::string_literals;

TEST(UpdateArchiveName, LastPathComponent) {
  struct Case {
    std::string_view name;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {"/feed/changes/R_UPDATE_V_1.ZIP", "R_UPDATE_V_1.ZIP"},
      {"changes/R.zip", "R.zip"},
      {"R.zip", "R.zip"},
      {"changes/", ""},
      {"/", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lastPathComponent(c.name), c.want) << c.name;
}

// Each case names a version only when the name ends in an underscore, "UPDATE_V_", ASCII digits
// and ".ZIP", matched without regard to case. Anything may come before that underscore, including
// a path or nothing, but nothing may follow the extension. The number must fit in an int64 after
// its leading zeros are dropped, so 9223372036854775807 passes and one more does not.
TEST(UpdateArchiveName, Version) {
  struct Case {
    std::string name;
    std::optional<std::int64_t> want;
  };
  const std::vector<Case> cases = {
      {"/feed/changes/R_UPDATE_V_0042.zip", 42},
      {"R_UPDATE_V_0042.zip", 42},
      {"x_update_v_7.zip", 7},
      {"X_Update_v_8.ZiP", 8},
      {"_UPDATE_V_9.ZIP", 9},
      {"X_UPDATE_V_0.ZIP", 0},
      // Only the occurrence that ends the name counts.
      {"A_UPDATE_V_1.ZIP_UPDATE_V_2.ZIP", 2},
      {"A_UPDATE_V_5.ZIP.B_UPDATE_V_6.zip", 6},
      {"A_UPDATE_V_1_UPDATE_V_2.ZIP", 2},
      {"A_UPDATE_V_1.ZIP.B_UPDATE_V_.ZIP", std::nullopt},
      // Not an update archive.
      {"X_UPDATE_V_12.ZIP.tmp", std::nullopt},
      {"X_UPDATE_V_.ZIP", std::nullopt},
      {"X_UPDATE_V_12.ZIP/", std::nullopt},
      {"X_UPDATE_V_3.ZIP/notes.txt", std::nullopt},
      {"X_UPDATE_V_12ZIP", std::nullopt},
      {"X_UPDATE_V12.ZIP", std::nullopt},
      {"UPDATE_V_12.ZIP", std::nullopt},
      {"X_UPDATE_V_1a2.ZIP", std::nullopt},
      {"X_UPDATE_V_-12.ZIP", std::nullopt},
      {"X_UPDATE_V_+12.ZIP", std::nullopt},
      {"X_UPDATE_V_ 12.ZIP", std::nullopt},
      {"X_UPDATE_V_\xd9\xa1\xd9\xa2.ZIP", std::nullopt},  // Arabic-Indic digits
      {"notes.txt", std::nullopt},
      {".ZIP", std::nullopt},
      {"", std::nullopt},
      // The version must fit an int64; zero padding does not count.
      {"X_UPDATE_V_9223372036854775807.ZIP", std::numeric_limits<std::int64_t>::max()},
      {"X_UPDATE_V_9223372036854775808.ZIP", std::nullopt},
      {"X_UPDATE_V_12345678901234567890.ZIP", std::nullopt},
      {"X_UPDATE_V_000000000000000000000000042.ZIP", 42},
      // A huge name is scanned, not backtracked over.
      {std::string(1 << 20, '_') + "_UPDATE_V_" + std::string(1 << 20, '0') + "5.zip", 5},
  };
  // The last case is over 2 MiB long, so only the first 60 characters are printed when it fails.
  for (const auto& c : cases) EXPECT_EQ(updateArchiveVersion(c.name), c.want) << c.name.substr(0, 60);
}

// One entry of an archive built for a test.
struct EntrySpec {
  // Path of the entry inside the archive, passed to libzip as UTF-8.
  std::string name;
  // Bytes of a file entry; a directory entry ignores them.
  std::string content;
  // When set, the entry is added with zip_dir_add and method is not applied.
  bool directory = false;
  // Compression applied to a file entry; ZIP_CM_STORE keeps the bytes unchanged, so a test can
  // find and damage them at a known offset.
  zip_int32_t method = ZIP_CM_DEFLATE;
  // Host system and external attributes; libzip's defaults when absent.
  std::optional<std::pair<zip_uint8_t, zip_uint32_t>> attributes;
};

// Throws, so a step that fails while building a fixture stops the test with a message naming that
// step instead of handing a half-built archive to the reader.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("building test archive: ") + what);
}

// Builds the archive in a libzip memory buffer, adding entries in vector order so the first spec
// is the first entry. It then reopens the same buffer and copies out what zip_close wrote. The
// extra reference taken below is what keeps the buffer alive after the archive is closed.
std::string makeZip(const std::vector<EntrySpec>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  check(buffer != nullptr, "buffer");
  zip_source_keep(buffer);  // outlive the archive, to read the result back
  // ZIP_TRUNCATE starts a new, empty archive in the empty buffer.
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  check(archive != nullptr, "open");
  for (const auto& e : entries) {
    zip_int64_t index = -1;
    if (e.directory) {
      index = zip_dir_add(archive, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // With freep 0 the source neither owns nor frees e.content, so the string must outlive
      // zip_close, which is when the data is read; the caller's vector satisfies that.
      zip_source_t* data = zip_source_buffer_create(e.content.data(), e.content.size(), 0, &error);
      check(data != nullptr, "entry source");
      index = zip_file_add(archive, e.name.c_str(), data, ZIP_FL_ENC_UTF_8);
      // libzip takes ownership of the source only when the add succeeds; on failure it is freed
      // here so it does not leak.
      if (index < 0) zip_source_free(data);
      check(index >= 0, "add file");
      check(zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), e.method, 0) == 0, "method");
    }
    // Covers the directory branch; a failed file add has already thrown above.
    check(index >= 0, "add");
    if (e.attributes) {
      check(zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0,
                                             e.attributes->first, e.attributes->second) == 0,
            "attributes");
    }
  }
  // Writes the whole archive into the buffer; any libzip error at this point surfaces as a thrown
  // "close".
  check(zip_close(archive) == 0, "close");

  std::string bytes;
  // The buffer is read like any source: open, read until zip_source_read returns 0 (or a negative
  // error), then close.
  check(zip_source_open(buffer) == 0, "reopen");
  char chunk[4096];
  for (zip_int64_t n; (n = zip_source_read(buffer, chunk, sizeof chunk)) > 0;)
    bytes.append(chunk, static_cast<std::size_t>(n));
  zip_source_close(buffer);
  // Drops the reference kept at creation, freeing the buffer.
  zip_source_free(buffer);
  zip_error_fini(&error);
  return bytes;
}

// Little-endian unsigned of width bytes starting at at, built from the highest byte down. For
// example, bytes 0x34 0x12 with width 2 give 0x1234. bytes.at throws if the field runs past the
// end.
std::uint32_t readLe(const std::string& bytes, std::size_t at, int width) {
  std::uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(bytes.at(at + static_cast<std::size_t>(i)));
  return v;
}

// Inverse of readLe for four bytes: the least significant byte goes first.
void writeLe32(std::string& bytes, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    bytes.at(at + static_cast<std::size_t>(i)) = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Offset of the first entry's data: it follows the first local header.
std::size_t firstEntryData(const std::string& zip) { return 30 + readLe(zip, 26, 2) + readLe(zip, 28, 2); }

// Offset of the first central-directory header, read from the end record
// (the test archives carry no comment).
std::size_t firstCentralHeader(const std::string& zip) { return readLe(zip, zip.size() - 22 + 16, 4); }

// Text that deflate cannot squeeze to nothing, longer than one read chunk.
std::string document(std::size_t size) {
  // The fixed seed makes every call with the same size return the same text. The 27-character
  // prefix is cut off by the resize below when size is smaller, so document(0) is empty.
  std::string text = "<?xml version=\"1.0\"?><FILE>";
  std::uint32_t state = 12345;
  while (text.size() < size) {
    // Unsigned arithmetic wraps modulo 2^32. The letter comes from the bits above 16, taken modulo
    // 26.
    state = state * 1103515245u + 12345u;
    text += static_cast<char>('a' + (state >> 16) % 26);
  }
  text.resize(size);
  return text;
}

// External attributes carry a Unix mode in their upper 16 bits. Here 0120777 is a symbolic link
// and 0040755 a directory, with the given permissions.
constexpr zip_uint32_t unixMode(zip_uint32_t mode) { return mode << 16; }

// The reader returns the bytes of the first regular file and skips earlier entries that are
// directories, whether marked by a trailing slash, a Unix mode or the DOS directory bit 0x10, as
// well as Unix symbolic links. The 100000-byte document needs several reads.
TEST(UpdateArchiveRead, TakesFirstRegularFile) {
  const std::string big = document(100000);
  struct Case {
    const char* label;
    std::vector<EntrySpec> entries;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"one deflated file", {{.name = "update.xml", .content = big}}, big},
      {"one stored file", {{.name = "update.xml", .content = big, .method = ZIP_CM_STORE}}, big},
      {"empty file", {{.name = "update.xml", .content = ""}}, ""},
      {"folder then file",
       {{.name = "data", .directory = true}, {.name = "data/update.xml", .content = "<FILE/>"}},
       "<FILE/>"},
      {"two files, first wins",
       {{.name = "a.xml", .content = "first"}, {.name = "b.xml", .content = "second"}},
       "first"},
      {"symbolic link skipped",
       {{.name = "link.xml", .content = "update.xml", .attributes = {{ZIP_OPSYS_UNIX, unixMode(0120777)}}},
        {.name = "update.xml", .content = "<FILE/>"}},
       "<FILE/>"},
      {"unix directory without slash skipped",
       {{.name = "data", .content = "", .attributes = {{ZIP_OPSYS_UNIX, unixMode(0040755)}}},
        {.name = "update.xml", .content = "<FILE/>"}},
       "<FILE/>"},
      {"dos directory without slash skipped",
       {{.name = "DATA", .content = "", .attributes = {{ZIP_OPSYS_DOS, 0x10}}},
        {.name = "UPDATE.XML", .content = "<FILE/>"}},
       "<FILE/>"},
      {"unix permissions only is a file",
       {{.name = "update.xml", .content = "<FILE/>", .attributes = {{ZIP_OPSYS_UNIX, unixMode(0644)}}}},
       "<FILE/>"},
  };
  for (const auto& c : cases) {
    const auto result = readUpdateArchive(makeZip(c.entries));
    // The message is read only when the ASSERT fails, which is exactly when there is an error to
    // print.
    ASSERT_TRUE(result.has_value()) << c.label << ": " << result.error().message;
    EXPECT_EQ(*result, c.want) << c.label;
  }
}

// When no entry is a regular file, the result is emptyArchive rather than a zip error, and that
// holds even for an archive with no entries at all.
TEST(UpdateArchiveRead, NoRegularFileIsEmptyArchive) {
  // The end-of-directory record alone: a valid archive without entries.
  const std::string noEntries = "PK\x05\x06"s + std::string(18, '\0');
  const std::vector<std::string> archives = {
      makeZip({{.name = "data", .directory = true}}),
      makeZip({{.name = "data", .directory = true},
               {.name = "link", .content = "data", .attributes = {{ZIP_OPSYS_UNIX, unixMode(0120777)}}}}),
      noEntries,
  };
  for (const auto& zip : archives) {
    const auto result = readUpdateArchive(zip);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ArchiveError::Kind::emptyArchive);
  }
}

// Bytes that libzip cannot open as an archive give Kind::zip with a non-empty message. Half of a
// valid archive counts as well, because it loses the end record that libzip looks for.
TEST(UpdateArchiveRead, NotAnArchiveIsZipError) {
  const std::string valid = makeZip({{.name = "update.xml", .content = document(5000)}});
  struct Case {
    const char* label;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"text", "<?xml version=\"1.0\"?><FILE/>"},
      {"binary", std::string("\x00\xff\x13\x37\x50\x4b", 6) + std::string(300, '\x7f')},
      {"truncated", valid.substr(0, valid.size() / 2)},
  };
  for (const auto& c : cases) {
    const auto result = readUpdateArchive(c.bytes);
    ASSERT_FALSE(result.has_value()) << c.label;
    EXPECT_EQ(result.error().kind, ArchiveError::Kind::zip) << c.label;
    EXPECT_FALSE(result.error().message.empty()) << c.label;
  }
  EXPECT_EQ(readUpdateArchive("").error().message, "Not a zip archive");
  EXPECT_EQ(readUpdateArchive(cases[1].bytes).error().message, "Not a zip archive");
}

// One byte 1000 into the entry's data is flipped. The undamaged archive is read first, so the
// failure can only come from that byte. Only the stored case pins the message to a CRC error;
// deflated data may fail while inflating instead.
TEST(UpdateArchiveRead, DamagedEntryIsErrorNotData) {
  for (const zip_int32_t method : {ZIP_CM_STORE, ZIP_CM_DEFLATE}) {
    std::string zip = makeZip({{.name = "update.xml", .content = document(40000), .method = method}});
    ASSERT_TRUE(readUpdateArchive(zip).has_value());
    zip.at(firstEntryData(zip) + 1000) ^= 0x5a;
    const auto result = readUpdateArchive(zip);
    ASSERT_FALSE(result.has_value()) << "method " << method;
    EXPECT_EQ(result.error().kind, ArchiveError::Kind::zip) << result.error().message;
    if (method == ZIP_CM_STORE) {
      EXPECT_EQ(result.error().message, "CRC error");
    }
  }
}

TEST(UpdateArchiveRead, EntryWithoutDataButWithCrcIsDamaged) {
  // The headers of a 20000-byte entry whose data was cut to nothing: libzip
  // reads an entry of compressed size 0 as empty without checking its CRC.
  std::string zip = makeZip({{.name = "update.xml", .content = "", .method = ZIP_CM_STORE}});
  // Before patching, the empty stored entry reads back as an empty document.
  ASSERT_EQ(readUpdateArchive(zip), std::string());
  // Both the local header at offset 0 and the central header are patched, so the two agree and the
  // mismatch between the headers and the data is the only fault left.
  const std::size_t central = firstCentralHeader(zip);
  for (const std::size_t header : {std::size_t{0}, central}) {
    const std::size_t fields = header == 0 ? 14 : 16;  // CRC-32, then the sizes
    // A non-zero CRC, which no empty data can match, while the compressed size stays 0.
    writeLe32(zip, header + fields, 0x1c291ca3);
    writeLe32(zip, header + fields + 8, 20000);  // uncompressed size
  }
  const auto result = readUpdateArchive(zip);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ArchiveError::Kind::zip);
  EXPECT_EQ(result.error().message, "CRC error");
}

// maxEntryBytes is inclusive: a document exactly at the limit is returned whole, and one byte more
// gives tooLarge, for both stored and deflated entries.
TEST(UpdateArchiveRead, SizeLimit) {
  struct Case {
    std::size_t size;
    std::size_t limit;
    bool fits;
  };
  // Around a single read and around several reads of 16 KiB.
  const std::vector<Case> cases = {
      {100, 100, true},     {101, 100, false},     {0, 0, true},
      {40000, 40000, true}, {40001, 40000, false}, {40000, 16384, false},
  };
  for (const auto& c : cases) {
    for (const zip_int32_t method : {ZIP_CM_STORE, ZIP_CM_DEFLATE}) {
      const std::string content = document(c.size);
      const auto result =
          readUpdateArchive(makeZip({{.name = "u.xml", .content = content, .method = method}}),
                            ArchiveLimits{.maxEntryBytes = c.limit});
      if (c.fits) {
        ASSERT_TRUE(result.has_value()) << c.size << "/" << c.limit << ": " << result.error().message;
        EXPECT_EQ(*result, content);
      } else {
        ASSERT_FALSE(result.has_value()) << c.size << "/" << c.limit;
        EXPECT_EQ(result.error().kind, ArchiveError::Kind::tooLarge);
      }
    }
  }
}

// A declared unpacked size of more than 200 times the packed size is refused as implausible,
// judged from the headers alone. The 1 MiB bomb shows that the ratio is not enforced for small
// entries. The 65 MiB case gives tooLarge, so the size limit wins over the ratio.
TEST(UpdateArchiveRead, ImplausibleSizesAreRefusedBeforeInflating) {
  // 200 times its packed size, declared, is the most an XML document may
  // claim.
  const std::string deflated = makeZip({{.name = "u.xml", .content = document(20000)}});
  // Offset 20 of a central header is the compressed size, which is the packed size the ratio
  // divides by.
  const std::uint32_t deflatedPacked = readLe(deflated, firstCentralHeader(deflated) + 20, 4);
  const std::string bomb = test::zipBomb(std::size_t{8} << 20);
  // The same bomb with its deflated data scrambled: inflating it could only
  // fail, so a refusal by kind proves nothing was inflated.
  std::string scrambledBomb = bomb;
  // Scrambles 300 bytes starting 100 bytes into the bomb's deflated data.
  for (std::size_t i = firstEntryData(bomb) + 100; i < firstEntryData(bomb) + 400; ++i)
    scrambledBomb.at(i) ^= 0x5a;
  // A central directory that also claims far more packed data than the
  // archive holds, to make the ratio look harmless.
  std::string bombClaimingPackedData = bomb;
  // The inflated claim of packed data does not rescue the ratio: the message below divides by the
  // archive's real size, bomb.size(), instead of 0x7fffffff.
  writeLe32(bombClaimingPackedData, firstCentralHeader(bomb) + 20, 0x7fffffff);
  const std::string realistic = document(std::size_t{3} << 20);

  struct Case {
    const char* label;
    std::string zip;
    std::optional<ArchiveError::Kind> refused;  // none: read whole
  };
  const std::vector<Case> cases = {
      {"8 MiB of blanks in 8 KiB", bomb, ArchiveError::Kind::implausible},
      {"the same, its data scrambled", scrambledBomb, ArchiveError::Kind::implausible},
      {"the same, claiming 2 GiB packed", bombClaimingPackedData, ArchiveError::Kind::implausible},
      {"1 MiB of blanks: small enough for any ratio", test::zipBomb(std::size_t{1} << 20), std::nullopt},
      {"3 MiB of varied text", makeZip({{.name = "u.xml", .content = realistic}}), std::nullopt},
      // Exactly 200:1 passes the ratio and is then found short of its claim.
      {"declares 200 times its packed size", test::declaringSize(deflated, 200 * deflatedPacked),
       ArchiveError::Kind::zip},
      {"declares one byte more", test::declaringSize(deflated, 200 * deflatedPacked + 1),
       ArchiveError::Kind::implausible},
      {"declares 65 MiB", test::declaringSize(deflated, 65u << 20), ArchiveError::Kind::tooLarge},
  };
  for (const auto& c : cases) {
    const auto result = readUpdateArchive(c.zip);
    if (!c.refused) {
      EXPECT_TRUE(result.has_value()) << c.label << ": " << result.error().message;
      continue;
    }
    ASSERT_FALSE(result.has_value()) << c.label;
    EXPECT_EQ(result.error().kind, *c.refused) << c.label << ": " << result.error().message;
  }
  // Read from the unpatched bomb, whose central header still holds the real packed size.
  const std::uint32_t packed = readLe(bomb, firstCentralHeader(bomb) + 20, 4);
  EXPECT_EQ(readUpdateArchive(bombClaimingPackedData).error().message,
            "archive entry declares 8388608 bytes unpacked from " + std::to_string(bomb.size()) +
                " packed (" + std::to_string(8388608 / bomb.size()) +
                ":1, beyond the 200:1 an XML update reaches)");
  EXPECT_EQ(readUpdateArchive(bomb).error().message,
            "archive entry declares 8388608 bytes unpacked from " + std::to_string(packed) + " packed (" +
                std::to_string(8388608 / packed) + ":1, beyond the 200:1 an XML update reaches)");
  // cases[5] is the entry that declares exactly 200 times its packed size. It passes the ratio and
  // then runs out of data before reaching its claim.
  EXPECT_EQ(readUpdateArchive(cases[5].zip).error().message,
            "archive entry ends before the " + std::to_string(200 * deflatedPacked) + " bytes it declares");
}

// Declaring 10 bytes for 2 MiB of zeros keeps the ratio far below 200. Every limit, even
// kMaxUpdateEntryBytes, ends the read at the eleventh byte with the same implausible error.
TEST(UpdateArchiveRead, EntryLyingAboutItsSizeIsCutOffAtItsClaim) {
  // Deflated zeros: a small archive that inflates far beyond what its headers
  // claim. The reader does not stop at the claimed size and the data still
  // matches its CRC, so only the count of bytes read holds the claim.
  const std::string zeros(2 << 20, '\0');
  const std::string zip = test::declaringSize(makeZip({{.name = "bomb.xml", .content = zeros}}), 10);
  // Keeps the fixture a genuine small archive that unpacks to far more than its own size.
  ASSERT_LT(zip.size(), std::size_t{20000});
  for (const std::size_t limit : {std::size_t{1000}, zeros.size(), kMaxUpdateEntryBytes}) {
    const auto result = readUpdateArchive(zip, ArchiveLimits{.maxEntryBytes = limit});
    ASSERT_FALSE(result.has_value()) << limit;
    EXPECT_EQ(result.error().kind, ArchiveError::Kind::implausible) << limit;
    EXPECT_EQ(result.error().message, "archive entry inflates past the 10 bytes it declares");
  }
}

// roomBytes must hold the archive's bytes and its declared unpacked size together. Here needed is
// zip.size() + 50000: that much fits, and one byte less gives overBudget. The message quotes both
// sizes and the room given.
TEST(UpdateArchiveRead, TheRoomLeftHoldsTheArchiveAndItsDocumentTogether) {
  const std::string content = document(50000);
  const std::string zip = makeZip({{.name = "u.xml", .content = content}});
  const std::size_t needed = zip.size() + content.size();
  struct Case {
    std::size_t room;
    bool fits;
  };
  for (const Case& c :
       std::vector<Case>{{needed, true}, {needed - 1, false}, {zip.size(), false}, {0, false}}) {
    const auto result = readUpdateArchive(zip, ArchiveLimits{.roomBytes = c.room});
    if (c.fits) {
      EXPECT_EQ(result, content) << c.room;
      continue;
    }
    ASSERT_FALSE(result.has_value()) << c.room;
    EXPECT_EQ(result.error().kind, ArchiveError::Kind::overBudget) << c.room;
    EXPECT_EQ(result.error().message, "archive of " + std::to_string(zip.size()) +
                                          " bytes declares 50000 bytes unpacked, more than the " +
                                          std::to_string(c.room) +
                                          " bytes of poll memory budget free for it");
  }
  // The document's own limit comes first: it is no matter of memory left.
  EXPECT_EQ(readUpdateArchive(zip, ArchiveLimits{.maxEntryBytes = 49999, .roomBytes = 0}).error().kind,
            ArchiveError::Kind::tooLarge);
}

}  // namespace
}  // namespace pyx
