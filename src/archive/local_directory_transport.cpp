// Listing a folder of update archives and reading one archive file with a
// size limit.
#include "archive/local_directory_transport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <expected>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "archive/update_archive.h"

namespace pyx {
namespace {

std::runtime_error updateError(std::int64_t version, const std::string& what) {
  return std::runtime_error("update " + std::to_string(version) + ": " + what);
}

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
// still growing is cut off at the limit rather than read to the end.
std::expected<std::string, std::string> readArchiveFile(const std::filesystem::path& path,
                                                        std::size_t limit) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(systemError("cannot open", path));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(systemError("cannot inspect", path));
  if (!S_ISREG(info.st_mode)) return std::unexpected(path.string() + " is not a regular file");
  const auto tooLarge = [&] {
    return std::unexpected(path.string() + ": archive file larger than " + std::to_string(limit) + " bytes");
  };
  if (info.st_size < 0 || static_cast<std::uintmax_t>(info.st_size) > limit) return tooLarge();

  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(info.st_size));
  std::array<char, 65536> buffer;
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(systemError("cannot read", path));
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > limit - bytes.size()) return tooLarge();
    bytes.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace

LocalDirectoryTransport::LocalDirectoryTransport(std::filesystem::path directory, std::size_t batchBytes)
    : directory_(std::move(directory)), batchBytes_(batchBytes) {}

asio::awaitable<std::optional<std::int64_t>> LocalDirectoryTransport::latestVersion() {
  namespace fs = std::filesystem;
  std::map<std::int64_t, fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(directory_, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    const auto version = updateArchiveVersion(path.filename().native());
    if (!version) continue;
    std::error_code typeError;  // a dangling link is simply not a regular file
    if (!it->is_regular_file(typeError)) continue;
    // Two names for one version ("A_UPDATE_V_7.ZIP", "A_UPDATE_V_007.zip"):
    // take the first name in byte order, so every listing picks the same one.
    const auto [slot, inserted] = found.try_emplace(*version, path);
    if (!inserted && path.filename() < slot->second.filename()) slot->second = path;
  }
  if (ec) throw std::runtime_error("cannot list " + directory_.string() + ": " + ec.message());
  archives_ = std::move(found);
  if (archives_.empty()) co_return std::nullopt;
  co_return archives_.rbegin()->first;
}

asio::awaitable<std::string> LocalDirectoryTransport::updateXML(std::int64_t version) {
  const auto archive = archives_.find(version);
  if (archive == archives_.end()) throw updateError(version, "no archive for it in " + directory_.string());
  auto bytes = readArchiveFile(archive->second, kMaxArchiveFileBytes);
  if (!bytes) throw updateError(version, bytes.error());
  auto document = readUpdateArchive(*bytes);
  if (!document) throw updateError(version, document.error().description());
  co_return std::move(*document);
}

asio::awaitable<std::vector<VersionedXml>> LocalDirectoryTransport::updateXMLBatch(
    std::vector<std::int64_t> versions) {
  std::vector<VersionedXml> fetched;
  std::size_t bytes = 0;
  for (const auto version : versions) {
    if (!fetched.empty() && bytes >= batchBytes_) break;
    std::string data;
    try {
      data = co_await updateXML(version);
    } catch (const std::exception&) {
      // Later failures only shorten the batch: the next step starts at this
      // version and reports it then.
      if (fetched.empty()) throw;
      break;
    }
    bytes += data.size();
    fetched.push_back(VersionedXml{version, std::move(data)});
  }
  co_return fetched;
}

}  // namespace pyx
