// Small settings files, read with open/fstat/read so that the checks and the
// read see the same file.
#include "app/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace pyx {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

SmallFileError failure(SmallFileError::Kind kind, std::string text) {
  return SmallFileError{kind, std::move(text)};
}

}  // namespace

std::expected<SmallFile, SmallFileError> readSmallFile(const std::filesystem::path& path,
                                                       std::size_t limit) {
  using Kind = SmallFileError::Kind;
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    const int err = errno;
    const Kind kind = err == ENOENT ? Kind::missing : Kind::unreadable;
    return std::unexpected(failure(kind, std::string("cannot open: ") + std::strerror(err)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(failure(Kind::unreadable, std::string("cannot stat: ") + std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(failure(Kind::notRegular, "not a regular file"));
  const std::string tooLarge = "larger than the limit of " + std::to_string(limit) + " bytes";
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > limit) {
    return std::unexpected(failure(Kind::tooLarge, tooLarge));
  }

  SmallFile file;
  file.mode = st.st_mode & 07777;
  file.content.resize(limit + 1);
  std::size_t used = 0;
  while (used < file.content.size()) {
    const ssize_t n = ::read(fd.get(), file.content.data() + used, file.content.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return std::unexpected(failure(Kind::unreadable, std::string("read error: ") + std::strerror(errno)));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > limit) return std::unexpected(failure(Kind::tooLarge, tooLarge));
  file.content.resize(used);
  return file;
}

}  // namespace pyx
