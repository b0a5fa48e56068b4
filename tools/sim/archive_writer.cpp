// Update archives: libzip into memory, then a temporary file renamed into
// place. No fsync: the simulator feeds pollers on the same machine, and a
// power cut ends the simulated session anyway.
#include "sim/archive_writer.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include "archive/update_archive.h"

namespace pyx::sim {
namespace {

// Deleter for the owning pointer below, so each early return in zipDocument releases the buffer
// source.
struct SourceFreer {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};
using SourcePtr = std::unique_ptr<zip_source_t, SourceFreer>;

// Copies the message before zip_error_fini, which releases the storage that zip_error_strerror's
// text may live in.
std::string zipErrorText(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  zip_error_fini(error);
  return text;
}

// Builds "path: reason" from an errno value, the form every file error of the writer takes.
std::string systemError(const std::filesystem::path& path, int code) {
  return path.string() + ": " + std::strerror(code);
}

// Writes all of `bytes` to a new file at `path`.
std::expected<void, std::string> writeFile(const std::filesystem::path& path, std::string_view bytes) {
  // O_TRUNC lets a leftover temporary of the same name from a failed attempt be overwritten
  // instead of appended to.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(systemError(path, errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A write interrupted by a signal before it wrote anything is simply retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close() may overwrite it.
      const int code = errno;
      ::close(fd);
      return std::unexpected(systemError(path, code));
    }
    // write() may take fewer bytes than asked, so the loop resumes at the first unwritten byte
    // until all of `bytes` is out.
    done += static_cast<std::size_t>(n);
  }
  // close() reports a late write error on some file systems.
  if (::close(fd) != 0) return std::unexpected(systemError(path, errno));
  return {};
}

}  // namespace

std::expected<std::string, std::string> zipDocument(std::string_view entryName, std::string_view document) {
  zip_error_t error;
  zip_error_init(&error);
  // A growable in-memory buffer that starts empty; the archive is written into it when it is
  // closed.
  SourcePtr buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!buffer) return std::unexpected(zipErrorText(&error));
  zip_source_keep(buffer.get());  // the archive's close would free it otherwise
  zip_t* archive = zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error);
  if (archive == nullptr) {
    zip_source_free(buffer.get());  // drops the reference kept for the archive
    return std::unexpected(zipErrorText(&error));
  }
  zip_error_fini(&error);

  // With freep 0 libzip neither copies nor frees the document's bytes and reads them during
  // zip_close, so `document` must stay valid until then.
  zip_source_t* content = zip_source_buffer(archive, document.data(), document.size(), 0);
  // libzip takes a NUL-terminated name, hence the copy of the string_view.
  const std::string name(entryName);
  if (content == nullptr || zip_file_add(archive, name.c_str(), content, ZIP_FL_ENC_UTF_8) < 0) {
    std::string text = zip_strerror(archive);
    // A source that zip_file_add refused still belongs to the caller, so it is freed here.
    if (content != nullptr) zip_source_free(content);
    zip_discard(archive);
    return std::unexpected(text);
  }
  // zip_close compresses the entry and writes the whole archive into the kept buffer source.
  if (zip_close(archive) != 0) {
    std::string text = zip_strerror(archive);
    zip_discard(archive);
    return std::unexpected(text);
  }

  zip_stat_t stat;
  // After close the buffer source holds the finished archive; its stat gives the byte count, and
  // opening it starts reading at the first byte.
  if (zip_source_stat(buffer.get(), &stat) != 0 || zip_source_open(buffer.get()) != 0) {
    return std::unexpected(std::string(zip_error_strerror(zip_source_error(buffer.get()))));
  }
  std::string bytes(static_cast<std::size_t>(stat.size), '\0');
  // One read of the full size; a short count is treated as a failure below.
  const zip_int64_t read = zip_source_read(buffer.get(), bytes.data(), bytes.size());
  zip_source_close(buffer.get());
  if (read < 0 || static_cast<std::size_t>(read) != bytes.size()) {
    return std::unexpected(std::string("reading the archive back failed"));
  }
  return bytes;
}

std::expected<UpdateArchiveWriter, std::string> UpdateArchiveWriter::open(std::filesystem::path directory,
                                                                          std::string prefix) {
  std::error_code ec;
  // create_directories reports no error for a folder that already exists.
  std::filesystem::create_directories(directory, ec);
  if (ec) return std::unexpected(directory.string() + ": " + ec.message());
  if (!std::filesystem::is_directory(directory, ec))
    return std::unexpected(directory.string() + ": not a folder");
  // The !ec test in the loop condition ends the listing at the first error, which the check after
  // the loop reports.
  for (std::filesystem::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    // Any entry whose name updateArchiveVersion accepts makes the folder refused.
    if (updateArchiveVersion(it->path().filename().string())) {
      return std::unexpected(directory.string() + ": already holds update archives (" +
                             it->path().filename().string() + "); use an empty folder");
    }
  }
  if (ec) return std::unexpected(directory.string() + ": " + ec.message());
  return UpdateArchiveWriter(std::move(directory), std::move(prefix));
}

std::string UpdateArchiveWriter::archiveName(std::string_view prefix, std::int64_t version) {
  char number[32];
  std::snprintf(number, sizeof number, "%06lld", static_cast<long long>(version));
  return std::string(prefix) + "_UPDATE_V_" + number + ".ZIP";
}

std::expected<std::filesystem::path, std::string> UpdateArchiveWriter::write(std::string_view document) {
  const std::string name = archiveName(prefix_, lastVersion_ + 1);
  std::string entry = name;
  // Swaps the last three letters of ".ZIP", so version 1 with the default prefix stores
  // PYXSIM_UPDATE_V_000001.XML inside PYXSIM_UPDATE_V_000001.ZIP.
  entry.replace(entry.size() - 3, 3, "XML");
  auto bytes = zipDocument(entry, document);
  // The message names the archive file, as writeArchive's messages do.
  if (!bytes) return std::unexpected(name + ": " + bytes.error());
  return writeArchive(*bytes);
}

std::expected<std::filesystem::path, std::string> UpdateArchiveWriter::writeArchive(std::string_view archiveBytes) {
  // Recomputed from lastVersion_, which only moves once the rename succeeds, so a failed attempt
  // leaves the same number for the next try.
  const std::int64_t version = lastVersion_ + 1;
  const std::string name = archiveName(prefix_, version);
  // Hidden and without the archive suffix, so no poller takes it for an
  // update while it is being written.
  const std::filesystem::path temporary = directory_ / ("." + name + ".part");
  const std::filesystem::path target = directory_ / name;
  if (auto written = writeFile(temporary, archiveBytes); !written) {
    ::unlink(temporary.c_str());
    return std::unexpected(written.error());
  }
  // rename() replaces any file at the target in one step, so a poller sees either no archive or
  // the whole one.
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int code = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(systemError(target, code));
  }
  // Advanced only here, after the archive is visible under its final name.
  lastVersion_ = version;
  return target;
}

}  // namespace pyx::sim
