// Feed timestamps written the way both feeds carry them: an instant as the
// wall-clock text "dd.MM.yyyy HH:mm:ss.SSS" in a named time zone. The race
// generator stamps every record with it. Not for concurrent use (each
// formatter owns its zone object).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/feed/records.h"

#include <unicode/uversion.h>

U_NAMESPACE_BEGIN
class TimeZone;
U_NAMESPACE_END

namespace pyx::sim {

class FeedTimeFormatter {
 public:
  // zoneId is an IANA zone such as "Europe/Brussels"; an unknown zone
  // writes UTC wall time.
  explicit FeedTimeFormatter(std::string_view zoneId);
  ~FeedTimeFormatter();
  FeedTimeFormatter(const FeedTimeFormatter&) = delete;
  FeedTimeFormatter& operator=(const FeedTimeFormatter&) = delete;

  // The wall-clock text of `instant` in the zone. Years outside 0..9999 are
  // clamped into range: the feed's pattern has four year digits.
  std::string format(Instant instant) const;

 private:
  std::unique_ptr<icu::TimeZone> zone_;
};

}  // namespace pyx::sim
