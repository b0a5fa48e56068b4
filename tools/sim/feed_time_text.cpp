// Feed timestamp text over ICU's zone rules and std::chrono's civil dates.
#include "sim/feed_time_text.h"

#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace pyx::sim {

// ICU answers an unknown ID with a zone of zero offset, so the formatter still works and writes
// UTC wall time.
FeedTimeFormatter::FeedTimeFormatter(std::string_view zoneId)
    : zone_(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(
          icu::StringPiece(zoneId.data(), static_cast<std::int32_t>(zoneId.size()))))) {}

FeedTimeFormatter::~FeedTimeFormatter() = default;

std::string FeedTimeFormatter::format(Instant instant) const {
  using namespace std::chrono;
  std::int32_t rawOffset = 0;
  std::int32_t dstOffset = 0;
  UErrorCode status = U_ZERO_ERROR;
  const auto utcMs = instant.time_since_epoch().count();
  // local=false reads the date as UTC; ICU returns the standard and daylight offsets separately
  // and they are summed below, e.g. 3,600,000 + 3,600,000 ms puts the wall clock two hours ahead.
  zone_->getOffset(static_cast<UDate>(utcMs), false, rawOffset, dstOffset, status);
  // On an ICU failure both offsets fall back to zero, which gives UTC.
  if (U_FAILURE(status)) rawOffset = dstOffset = 0;

  // Year 0 and 9999 bound what four digits can say.
  constexpr std::int64_t kMinMs = -62'167'219'200'000;  // 0000-01-01T00:00:00
  constexpr std::int64_t kMaxMs = 253'402'300'799'999;  // 9999-12-31T23:59:59.999
  const std::int64_t localMs = std::clamp<std::int64_t>(utcMs + rawOffset + dstOffset, kMinMs, kMaxMs);
  const sys_time<milliseconds> local{milliseconds(localMs)};
  // floor rather than truncation, so an instant before the epoch lands on its own day with a
  // non-negative time of day.
  const auto day = floor<days>(local);
  const year_month_day date{day};
  const hh_mm_ss<milliseconds> time{local - day};

  // Room for the pattern's 23 characters.
  char text[32];
  std::snprintf(text, sizeof text, "%02u.%02u.%04d %02d:%02d:%02d.%03d", static_cast<unsigned>(date.day()),
                static_cast<unsigned>(date.month()), static_cast<int>(date.year()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
  return text;
}

}  // namespace pyx::sim
