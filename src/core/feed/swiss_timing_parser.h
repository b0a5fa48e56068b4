// The Swiss Timing XML update document decoder: the bytes of one document in,
// its timing records out, in document order. The poller calls it once per new
// update document; one call at a time per parser (the date parser inside
// keeps a small cache), any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/feed/feed_time.h"
#include "core/feed/records.h"

namespace pyx {

// Why a document gave no records. Its message is its whole description.
struct ParseError {
  enum class Kind { malformed };

  Kind kind = Kind::malformed;
  std::string message;

  static ParseError malformed(std::string message) { return ParseError{Kind::malformed, std::move(message)}; }
  const std::string& description() const { return message; }

  friend bool operator==(const ParseError&, const ParseError&) = default;
};

class SwissTimingParser {
 public:
  // Larger documents are refused before parsing: an update document is a few
  // hundred kilobytes, and the tree of a document costs a multiple of its size.
  static constexpr std::size_t kMaxDocumentBytes = std::size_t{64} << 20;
  // More elements are refused too, which caps the tree at about 160 MB.
  static constexpr std::size_t kMaxElements = 2'000'000;

  // Feed timestamps are read as wall-clock times in `zoneId` (an IANA zone
  // such as "Europe/Brussels"; the process's default zone when unknown).
  explicit SwissTimingParser(std::string_view zoneId);

  // The zone timestamps are read in (the fallback's id when the requested
  // zone was unknown).
  const std::string& timeZone() const { return dates_.timeZone(); }

  // The records of one document (UTF-8 unless its XML declaration says
  // otherwise). A document that is not well-formed, is too large or whose
  // document element is not FILE gives ParseError::Kind::malformed and no
  // records at all. Unknown elements and unreadable values are skipped.
  std::expected<std::vector<TimingRecord>, ParseError> parse(std::string_view bytes) const;

 private:
  // Used by const parse(): its only state is an offset cache, which never
  // changes a result.
  FeedDateParser dates_;
};

}  // namespace pyx
