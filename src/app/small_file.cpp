// Small settings and state files, read with open/fstat/read so that the
// checks and the read see the same file, and replaced atomically.
#include "app/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace pyx {
namespace {

// Reads errno when called, so it must come before any other call that could change errno.
std::string errnoText(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// Owns one descriptor and closes it on destruction. It cannot be copied, so no descriptor is
// closed twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Closes now, reporting the error a deferred write may only show here.
  bool close() {
    // Taking the value out first means the destructor never closes it again, even when close
    // fails.
    const int fd = std::exchange(fd_, -1);
    return fd < 0 || ::close(fd) == 0;
  }
  // Closes without reporting errors; used on paths that are failing already.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Repeats write until all bytes are out, because write may take only part of them. EINTR retries,
// and a zero-byte write counts as failure so the loop cannot spin forever.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

SmallFileError failure(SmallFileError::Kind kind, std::string text) {
  return SmallFileError{kind, std::move(text)};
}

}  // namespace

std::expected<SmallFile, SmallFileError> readSmallFile(const std::filesystem::path& path,
                                                       std::size_t limit) {
  using Kind = SmallFileError::Kind;
  // O_NONBLOCK keeps the open itself from waiting on a FIFO with no writer, so it can reach the
  // type check. O_NOCTTY keeps a terminal from becoming the controlling one.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    const int err = errno;
    // Only ENOENT is "missing"; every other open error is "unreadable".
    const Kind kind = err == ENOENT ? Kind::missing : Kind::unreadable;
    return std::unexpected(failure(kind, std::string("cannot open: ") + std::strerror(err)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(failure(Kind::unreadable, std::string("cannot stat: ") + std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(failure(Kind::notRegular, "not a regular file"));
  const std::string tooLarge = "larger than the limit of " + std::to_string(limit) + " bytes";
  // First check against the size fstat reports; the read below checks again.
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > limit) {
    return std::unexpected(failure(Kind::tooLarge, tooLarge));
  }

  SmallFile file;
  file.mode = st.st_mode & 07777;
  // One byte of room beyond the limit shows a file that grew after fstat. With limit 4096 and a
  // file grown to 5000 bytes, the loop fills 4097 bytes and stops, and used > limit refuses it.
  file.content.resize(limit + 1);
  std::size_t used = 0;
  while (used < file.content.size()) {
    const ssize_t n = ::read(fd.get(), file.content.data() + used, file.content.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return std::unexpected(failure(Kind::unreadable, std::string("read error: ") + std::strerror(errno)));
    }
    // End of file ends the loop before the buffer is full.
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > limit) return std::unexpected(failure(Kind::tooLarge, tooLarge));
  // Trims the buffer to the bytes actually read.
  file.content.resize(used);
  return file;
}

std::expected<void, std::string> replaceSmallFile(const std::filesystem::path& target, std::string_view content) {
  // A bare file name is placed in the current folder.
  const std::filesystem::path dir = target.parent_path().empty() ? "." : target.parent_path();
  std::error_code ec;
  // Errors here are dropped; if the parents are still missing, the mkdir below fails and reports
  // it.
  if (!dir.parent_path().empty()) std::filesystem::create_directories(dir.parent_path(), ec);
  // Only the last folder gets 0700. A folder that already exists is accepted with whatever mode it
  // has.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errnoText("cannot create " + dir.string()));

  // A hidden name in the target's own folder keeps the rename on one file system. mkstemp replaces
  // the six X's in place, which is why the name is passed as a writable buffer.
  std::string tmpName = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  Fd tmp(::mkstemp(tmpName.data()));
  if (tmp.get() < 0) return std::unexpected(errnoText("cannot create a temporary file in " + dir.string()));
  // Captures errno before closing and unlinking, so the reason is the failing call's. Then it
  // removes the temporary file and leaves the target alone.
  auto fail = [&](std::string_view what) {
    std::string text = errnoText(what);
    tmp.reset();
    ::unlink(tmpName.c_str());
    return std::unexpected(std::move(text));
  };
  if (::fchmod(tmp.get(), 0600) != 0) return fail("cannot set the mode of the temporary file");
  if (!writeAll(tmp.get(), content)) return fail("cannot write the temporary file");
  if (::fsync(tmp.get()) != 0) return fail("cannot flush the temporary file");
  // The close result is checked because a deferred write error may only show there.
  if (!tmp.close()) return fail("cannot close the temporary file");
  // rename replaces the target in one step, so a reader sees either the old content or the new.
  if (::rename(tmpName.c_str(), target.c_str()) != 0) return fail("cannot rename the temporary file to " + target.string());

  // The new file is in place; a failing folder flush only weakens durability.
  const Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() < 0 || ::fsync(dirFd.get()) != 0) return std::unexpected(errnoText("cannot flush " + dir.string()));
  return {};
}

}  // namespace pyx
