// Feed timestamps: "dd.MM.yyyy HH:mm:ss.SSS" wall-clock text in a named time
// zone, turned into an instant. Both decoders own one. The zone rules come
// from ICU's zone database, so summer and winter time are right.
// Not for concurrent use: each parser keeps a small offset cache.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/feed/records.h"

#include <unicode/uversion.h>

U_NAMESPACE_BEGIN
class BasicTimeZone;
U_NAMESPACE_END

namespace pyx {

class FeedDateParser {
 public:
  // zoneId is an IANA zone such as "Europe/Brussels". A zone the database
  // does not know falls back to the process's default zone.
  explicit FeedDateParser(std::string_view zoneId);
  ~FeedDateParser();
  FeedDateParser(const FeedDateParser& other);
  FeedDateParser& operator=(const FeedDateParser& other);
  FeedDateParser(FeedDateParser&&) noexcept;
  FeedDateParser& operator=(FeedDateParser&&) noexcept;

  // The zone actually in use (the fallback's id when zoneId was unknown).
  const std::string& timeZone() const { return zoneId_; }

  // The instant the text names, or absent when the text is not exactly two
  // day digits, ".", two month digits, ".", four year digits, " ", and
  // HH:mm:ss.SSS on a 24-hour clock, or names a day that does not exist.
  // A wall time skipped by a clock change counts with the offset before the
  // change; a repeated one is read as its later occurrence.
  std::optional<Instant> parse(std::string_view text) const;

 private:
  std::int64_t offsetMs(std::int64_t localMs) const;

  std::string zoneId_;
  std::unique_ptr<icu::BasicTimeZone> zone_;
  // Offset of the last local hour looked up, valid when no change of offset
  // falls inside that hour.
  mutable std::int64_t cachedHour_ = INT64_MIN;
  mutable std::int64_t cachedOffsetMs_ = 0;
};

}  // namespace pyx
