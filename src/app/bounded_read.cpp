// Size-limited file and line reading.
#include "app/bounded_read.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <istream>

namespace pyx {
namespace {

// Reads in 64 KiB chunks and fails as soon as the total would pass the limit, so no more than
// limit bytes are ever kept; with limit 100 and a 150-byte stream, the first read yields 150, 0 +
// 150 > 100, and the error returns before anything is appended.
std::expected<std::string, std::string> readStream(std::istream& s, std::size_t limit) {
  std::string data;
  char buf[64 * 1024];
  // The last short chunk makes read() fail, but gcount() still reports its bytes, so this
  // condition takes them before the loop ends.
  while (s.read(buf, sizeof buf) || s.gcount() > 0) {
    const auto n = static_cast<std::size_t>(s.gcount());
    if (data.size() + n > limit) {
      return std::unexpected("larger than the limit of " + std::to_string(limit) + " bytes");
    }
    data.append(buf, n);
  }
  // Only bad() means an I/O error here; eof and fail are the normal end of the stream.
  if (s.bad()) return std::unexpected(std::string("read error"));
  return data;
}

}  // namespace

std::expected<std::string, std::string> readWhole(const std::string& path, std::istream& in,
                                                  std::size_t limit) {
  if (path == "-") return readStream(in, limit);
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::unexpected(std::string("cannot open: ") + std::strerror(errno));
  return readStream(file, limit);
}

std::optional<BoundedLineReader::Line> BoundedLineReader::next() {
  Line line;
  bool any = false;
  // Reading goes on past the limit so the rest of an overlong line is consumed without being
  // stored.
  for (int c; (c = in_.get()) != std::char_traits<char>::eof();) {
    any = true;
    if (c == '\n') break;
    if (line.text.size() < limit_) {
      line.text.push_back(static_cast<char>(c));
    } else {
      line.truncated = true;
    }
  }
  // An empty line ("\n") sets any and comes back as empty text; only a stream with nothing left
  // gives nullopt.
  if (!any) return std::nullopt;
  // A truncated line keeps a final '\r', since its real last byte was discarded.
  if (!line.truncated && !line.text.empty() && line.text.back() == '\r') line.text.pop_back();
  return line;
}

}  // namespace pyx
