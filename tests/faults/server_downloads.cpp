// Open files and their read offsets from /proc/PID/fd and /proc/PID/fdinfo.
#include "faults/server_downloads.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "peers/process.h"

namespace pyx::faults {
namespace {

namespace fs = std::filesystem;

// The "pos:" line of an fdinfo file; -1 when it cannot be read.
long long readOffset(const fs::path& fdinfo) {
  std::ifstream in(fdinfo);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("pos:")) continue;
    const std::size_t digits = line.find_first_of("0123456789");
    long long pos = -1;
    if (digits != std::string::npos) std::from_chars(line.data() + digits, line.data() + line.size(), pos);
    return pos;
  }
  return -1;
}

bool sendingPartwayIn(pid_t pid, std::string_view fileName) {
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  // Processes and their files come and go while we look: a vanished one
  // simply is not sending.
  try {
    std::error_code error;
    for (const fs::directory_entry& fd : fs::directory_iterator(proc / "fd", error)) {
      const fs::path target = fs::read_symlink(fd.path(), error);
      if (error || target.filename() != fileName) continue;
      const std::uintmax_t size = fs::file_size(fd.path(), error);
      const long long pos = readOffset(proc / "fdinfo" / fd.path().filename());
      if (!error && pos > 0 && static_cast<std::uintmax_t>(pos) < size) return true;
    }
  } catch (const fs::filesystem_error&) {
  }
  return false;
}

}  // namespace

bool sendingPartway(pid_t server, std::string_view fileName) {
  if (sendingPartwayIn(server, fileName)) return true;
  for (const pid_t pid : test::descendantsOf(server)) {
    if (sendingPartwayIn(pid, fileName)) return true;
  }
  return false;
}

}  // namespace pyx::faults
