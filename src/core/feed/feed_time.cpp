// Feed timestamp parsing over ICU zone rules.
#include "core/feed/feed_time.h"

#include <unicode/basictz.h>
#include <unicode/timezone.h>
#include <unicode/ucal.h>

#include <chrono>

namespace pyx {
namespace {

// One hour in milliseconds, the size of the span the offset cache covers.
constexpr std::int64_t kHourMs = 3'600'000;

// When ICU answers an unknown id with its Unknown zone, the process default zone is used instead,
// and resolvedId receives the id actually in use.
std::unique_ptr<icu::BasicTimeZone> makeZone(std::string_view id, std::string& resolvedId) {
  std::unique_ptr<icu::TimeZone> zone(
      icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(icu::StringPiece(id.data(), static_cast<int32_t>(id.size())))));
  if (!zone || *zone == icu::TimeZone::getUnknown()) zone.reset(icu::TimeZone::createDefault());
  auto* basic = dynamic_cast<icu::BasicTimeZone*>(zone.get());
  if (basic == nullptr) {
    // Every zone ICU creates from its database is a BasicTimeZone; UTC is a
    // safe last resort should that ever change.
    zone.reset(icu::TimeZone::getGMT()->clone());
    basic = dynamic_cast<icu::BasicTimeZone*>(zone.get());
  }
  icu::UnicodeString uid;
  zone->getID(uid);
  resolvedId.clear();
  uid.toUTF8String(resolvedId);
  // Ownership passes to the returned pointer, since basic points at the same object; without
  // release it would be deleted twice.
  zone.release();
  return std::unique_ptr<icu::BasicTimeZone>(basic);
}

// Reads exactly n ASCII digits at s[pos].
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  // The caller must make sure s holds pos + n characters; parse checks the length is 23 first.
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

FeedDateParser::FeedDateParser(std::string_view zoneId) : zone_(makeZone(zoneId, zoneId_)) {}
FeedDateParser::~FeedDateParser() = default;
FeedDateParser::FeedDateParser(FeedDateParser&&) noexcept = default;
FeedDateParser& FeedDateParser::operator=(FeedDateParser&&) noexcept = default;

// The zone is cloned, so copies share no ICU object, and the copy starts with an empty cache.
FeedDateParser::FeedDateParser(const FeedDateParser& other)
    : zoneId_(other.zoneId_), zone_(other.zone_->clone()) {}

FeedDateParser& FeedDateParser::operator=(const FeedDateParser& other) {
  if (this != &other) *this = FeedDateParser(other);
  return *this;
}

std::int64_t FeedDateParser::offsetMs(std::int64_t localMs) const {
  // Floor division, so a negative time falls in the earlier hour: -1 ms gives (-1 - 3600000 + 1) /
  // 3600000 = -1.
  const std::int64_t hour = localMs >= 0 ? localMs / kHourMs : (localMs - kHourMs + 1) / kHourMs;
  if (hour == cachedHour_) return cachedOffsetMs_;
  const auto lookup = [this](std::int64_t ms) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t raw = 0;
    int32_t dst = 0;
    // FORMER resolves a skipped wall time and LATTER a repeated one; an ICU error gives offset 0.
    zone_->getOffsetFromLocal(static_cast<UDate>(ms), UCAL_TZ_LOCAL_FORMER, UCAL_TZ_LOCAL_LATTER, raw,
                              dst, status);
    return U_SUCCESS(status) ? static_cast<std::int64_t>(raw) + dst : 0;
  };
  const std::int64_t offset = lookup(localMs);
  const std::int64_t start = hour * kHourMs;
  // The hour is cached only when its first and last millisecond share the offset, so an hour
  // holding a clock change is looked up on every call.
  if (lookup(start) == offset && lookup(start + kHourMs - 1) == offset) {
    cachedHour_ = hour;
    cachedOffsetMs_ = offset;
  }
  return offset;
}

std::optional<Instant> FeedDateParser::parse(std::string_view s) const {
  // dd.MM.yyyy HH:mm:ss.SSS
  if (s.size() != 23 || s[2] != '.' || s[5] != '.' || s[10] != ' ' || s[13] != ':' || s[16] != ':' ||
      s[19] != '.')
    return std::nullopt;
  int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0, milli = 0;
  if (!digits(s, 0, 2, day) || !digits(s, 3, 2, month) || !digits(s, 6, 4, year) ||
      !digits(s, 11, 2, hour) || !digits(s, 14, 2, minute) || !digits(s, 17, 2, second) ||
      !digits(s, 20, 3, milli))
    return std::nullopt;
  // Month and day ranges, such as 29.02.2023, are rejected by ymd.ok() below.
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return std::nullopt;
  const std::int64_t days = std::chrono::sys_days(ymd).time_since_epoch().count();
  // Local time counted as if it were UTC; subtracting the offset gives the instant, e.g. 12:00 at
  // +2 h gives 10:00 UTC.
  const std::int64_t localMs =
      ((days * 24 + hour) * 60 + minute) * 60'000 + static_cast<std::int64_t>(second) * 1000 + milli;
  return Instant(std::chrono::milliseconds(localMs - offsetMs(localMs)));
}

}  // namespace pyx
