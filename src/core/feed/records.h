// Timing records: the typed values both feed decoders produce and every later
// stage (throttle, mapper, engine) consumes. Plain values, compared field by
// field; safe to copy between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pyx {

// An absolute point in time. Feed timestamps carry milliseconds, so that is
// the resolution kept.
using Instant = std::chrono::sys_time<std::chrono::milliseconds>;

// Where on the lap a pass was timed. Only the five exact raw texts map to a
// split; anything else (other case, blanks, other codes) is no split at all.
enum class Split { sector1, sector2, finish, pitOut, pitIn };

std::optional<Split> splitFromRaw(std::string_view raw);
std::string_view rawValue(Split split);

struct Pass {
  std::string id;
  std::optional<Instant> date;
  std::string rawDate;
  std::string bib;
  std::optional<std::int64_t> lap;
  std::optional<std::int64_t> driver;
  std::optional<Split> split;
  std::optional<std::int64_t> sectionMs;
  std::optional<double> speedKmh;
  std::optional<std::int64_t> lapMs;

  friend bool operator==(const Pass&, const Pass&) = default;
};

struct Flag {
  std::string id;
  std::optional<Instant> date;
  std::string rawDate;
  std::string flag;
  std::optional<std::string> level;
  std::optional<std::string> sector;

  friend bool operator==(const Flag&, const Flag&) = default;
};

struct RaceMessage {
  std::string id;
  std::optional<Instant> date;
  std::string rawDate;
  std::string text;
  std::optional<std::string> type;

  friend bool operator==(const RaceMessage&, const RaceMessage&) = default;
};

struct LoopCrossing {
  std::string id;
  std::optional<Instant> date;
  std::string rawDate;
  std::string bib;
  std::optional<std::string> loopId;
  std::optional<std::string> group;

  friend bool operator==(const LoopCrossing&, const LoopCrossing&) = default;
};

struct Driver {
  std::optional<std::string> country;
  std::optional<std::string> first;
  std::optional<std::string> last;
  std::optional<std::string> short_;  // "short" is a keyword
  std::optional<std::int64_t> id;

  // A driver without any name is no driver: country and id alone do not count.
  bool isEmpty() const;

  friend bool operator==(const Driver&, const Driver&) = default;
};

struct Entry {
  std::string bib;
  std::optional<std::string> car;
  std::optional<std::string> klass;
  std::optional<std::string> team;
  std::vector<Driver> drivers;  // zero to four, never an empty one

  friend bool operator==(const Entry&, const Entry&) = default;
};

struct Result {
  std::string bib;
  std::optional<std::int64_t> rank;
  std::optional<std::int64_t> pos;
  std::optional<std::int64_t> startPos;
  std::optional<std::int64_t> laps;
  std::optional<std::int64_t> timeMs;
  std::optional<std::int64_t> bestTimeMs;
  std::optional<std::int64_t> bestLap;
  std::optional<std::int64_t> lastTimeMs;
  std::optional<std::int64_t> lastLap;
  std::optional<std::int64_t> gapMs;
  std::optional<std::int64_t> diffMs;

  friend bool operator==(const Result&, const Result&) = default;
};

struct SessionInfo {
  std::optional<std::string> competition;
  std::optional<std::string> meeting;
  std::optional<std::string> session;
  std::optional<std::string> track;
  std::optional<Instant> startDate;
  std::optional<std::string> rawStartTime;

  friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
};

// One record of either feed. The alternatives are in the fixed case order
// session, entry, result, pass, flag, message, loop; two records are equal
// only when they hold the same case with equal fields.
using TimingRecord =
    std::variant<SessionInfo, Entry, Result, Pass, Flag, RaceMessage, LoopCrossing>;

}  // namespace pyx
