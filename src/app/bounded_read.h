// Reading operator-supplied files with a size limit, so a wrong or hostile
// file gives a clear error instead of exhausting memory. Used by the decode
// command. Not thread-safe; one reader per stream.
#pragma once

#include <cstddef>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>

namespace pyx {

// The whole content of the file at path ("-" reads `in`), or an error text
// when it cannot be read or holds more than `limit` bytes.
std::expected<std::string, std::string> readWhole(const std::string& path, std::istream& in,
                                                  std::size_t limit);

// Splits a stream into lines ("\n", a "\r" before it dropped). A line longer
// than the limit is returned cut to the limit and marked truncated; the rest
// of it is read and discarded, never held.
class BoundedLineReader {
 public:
  struct Line {
    std::string text;
    bool truncated = false;
  };

  BoundedLineReader(std::istream& in, std::size_t limit) : in_(in), limit_(limit) {}

  // The next line, or absent at the end of the stream.
  std::optional<Line> next();

 private:
  std::istream& in_;
  std::size_t limit_;
};

}  // namespace pyx
