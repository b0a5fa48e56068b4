// Update archives built in memory for tests of the archive reader, the
// transports and the replay command. Test threads only.
#pragma once

#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace pyx::test {

struct ZipEntry {
  std::string name;     // a name ending in "/" makes a folder entry
  std::string content;  // ignored for folders
  bool stored = false;  // uncompressed, so a test can damage the data at a known place
};

inline void checkZip(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("building test archive: ") + what);
}

// The bytes of a ZIP archive holding the entries in order.
inline std::string buildZip(const std::vector<ZipEntry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  checkZip(buffer != nullptr, "buffer");
  zip_source_keep(buffer);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  checkZip(archive != nullptr, "open");
  for (const auto& e : entries) {
    if (!e.name.empty() && e.name.back() == '/') {
      checkZip(zip_dir_add(archive, e.name.c_str(), ZIP_FL_ENC_UTF_8) >= 0, "add folder");
      continue;
    }
    zip_source_t* data = zip_source_buffer_create(e.content.data(), e.content.size(), 0, &error);
    checkZip(data != nullptr, "entry source");
    const zip_int64_t index = zip_file_add(archive, e.name.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (index < 0) zip_source_free(data);
    checkZip(index >= 0, "add");
    if (e.stored) {
      checkZip(zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0) == 0,
               "method");
    }
  }
  checkZip(zip_close(archive) == 0, "close");
  std::string bytes;
  checkZip(zip_source_open(buffer) == 0, "reopen");
  char chunk[4096];
  for (zip_int64_t n; (n = zip_source_read(buffer, chunk, sizeof chunk)) > 0;) {
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  zip_source_close(buffer);
  zip_source_free(buffer);
  zip_error_fini(&error);
  return bytes;
}

// An archive holding one document named update.xml.
inline std::string buildZip(const std::string& document, bool stored = false) {
  return buildZip(std::vector<ZipEntry>{{"update.xml", document, stored}});
}

// `zip` (a stored single-entry archive from buildZip) with one byte of the
// entry's data flipped: the data follows its local header (30 bytes, name,
// extra field), so the archive still opens and only the CRC check fails.
inline std::string damagedStoredZip(std::string zip) {
  const auto le16 = [&](std::size_t at) {
    return static_cast<std::size_t>(static_cast<unsigned char>(zip.at(at))) |
           static_cast<std::size_t>(static_cast<unsigned char>(zip.at(at + 1))) << 8;
  };
  zip.at(30 + le16(26) + le16(28)) ^= 0x5a;
  return zip;
}

// A ZIP bomb: `inflatedBytes` of one repeated character (a document of
// blanks to a careless reader) deflate to about a thousandth of their size.
inline std::string zipBomb(std::size_t inflatedBytes) { return buildZip(std::string(inflatedBytes, ' ')); }

// `zip` (a single-entry archive from buildZip) whose headers, local and
// central alike, declare `size` bytes unpacked: a lying header, the data
// and its CRC untouched. The size sits 22 bytes into the local header and
// 24 into the central one, whose offset the end record (the last 22 bytes)
// holds at its byte 16.
inline std::string declaringSize(std::string zip, std::uint32_t size) {
  const auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) zip.at(at + static_cast<std::size_t>(i)) = static_cast<char>(v >> (8 * i));
  };
  std::size_t central = 0;
  for (int i = 3; i >= 0; --i) {
    central =
        central << 8 | static_cast<unsigned char>(zip.at(zip.size() - 22 + 16 + static_cast<std::size_t>(i)));
  }
  put32(22, size);
  put32(central + 24, size);
  return zip;
}

}  // namespace pyx::test
