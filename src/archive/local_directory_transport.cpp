// Listing a folder of update archives and reading one archive file with a
// size limit.
#include "archive/local_directory_transport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <expected>
#include <stdexcept>
#include <system_error>
#include <utility>


namespace pyx {
namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }

 private:
  int fd_;
};

std::string systemError(const std::string& doing, const std::filesystem::path& path) {
  return doing + " " + path.string() + ": " + std::strerror(errno);
}

// The whole file, checked again after opening: the entry listed may have been
// replaced since by something that is not a regular file (a FIFO would block
// the read for good, which is also why the open does not wait), and a file
// still growing is cut off at the limit rather than read to the end. A file
// over `limit` is tooLarge; one over `room`, the memory left for it, is
// overBudget.
std::expected<std::string, ArchiveFolderError> readArchiveFile(std::int64_t version,
                                                               const std::filesystem::path& path,
                                                               std::size_t limit, std::size_t room) {
  const auto unreadable = [&](const std::string& why) {
    return std::unexpected(ArchiveFolderError::unreadable(version, why));
  };
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) return unreadable(systemError("cannot open", path));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return unreadable(systemError("cannot inspect", path));
  if (!S_ISREG(info.st_mode)) return unreadable(path.string() + " is not a regular file");
  const auto tooLarge = [&](std::uintmax_t size) {
    if (size <= limit) return std::unexpected(ArchiveFolderError::fileOverBudget(version, path.string(), size, room));
    return std::unexpected(ArchiveFolderError::tooLarge(
        version, path.string() + ": archive file larger than " + std::to_string(limit) + " bytes"));
  };
  const std::size_t cap = std::min(limit, room);
  if (info.st_size < 0) return unreadable(path.string() + " has a negative size");
  if (static_cast<std::uintmax_t>(info.st_size) > cap)
    return tooLarge(static_cast<std::uintmax_t>(info.st_size));

  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(info.st_size));
  std::array<char, 65536> buffer;
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return unreadable(systemError("cannot read", path));
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > cap - bytes.size()) return tooLarge(cap + 1);
    bytes.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace

LocalDirectoryTransport::LocalDirectoryTransport(std::filesystem::path directory)
    : directory_(std::move(directory)) {}

asio::awaitable<std::vector<std::string>> LocalDirectoryTransport::listNames() {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(directory_, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().native();
    if (!updateArchiveVersion(name)) continue;
    std::error_code typeError;  // a dangling link is simply not a regular file
    if (!it->is_regular_file(typeError)) continue;
    names.push_back(std::move(name));
  }
  if (ec) throw std::runtime_error("cannot list " + directory_.string() + ": " + ec.message());
  co_return names;
}

asio::awaitable<std::vector<ArchiveFolder::FetchedDocument>> LocalDirectoryTransport::fetchDocuments(
    std::vector<ListedArchive> archives) {
  std::vector<FetchedDocument> fetched;
  for (const ListedArchive& archive : archives) {
    FetchedDocument& f = fetched.emplace_back();
    f.version = archive.version;
    // One file at a time, so each has all the room the batch has left.
    const ArchiveLimits& limits = fetchLimits();
    auto bytes =
        readArchiveFile(archive.version, directory_ / archive.name, kMaxArchiveFileBytes, limits.roomBytes);
    std::expected<std::string, ArchiveFolderError> document = std::move(bytes);
    if (document) document = documentOf(archive.version, *document, limits);
    if (document) {
      f.document = std::move(*document);
    } else {
      f.document = std::unexpected(std::make_exception_ptr(std::move(document.error())));
    }
  }
  co_return fetched;
}

}  // namespace pyx
