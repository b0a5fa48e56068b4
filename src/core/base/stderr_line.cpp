// One whole line to standard error.
#include "core/base/stderr_line.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace pyx {

void writeStderrLine(std::string line) {
  line += '\n';
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    // A signal before anything is written retries the call; partial writes resume through p and
    // left.
    if (n < 0 && errno == EINTR) continue;
    // Any other error, or zero bytes written, abandons the rest of the line.
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace pyx
