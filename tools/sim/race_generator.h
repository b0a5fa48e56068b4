// The race generator: a whole simulated session as a timeline of updates,
// each the records of one moment (a car at a timing point with the
// classification rows that changed, a flag with its race-control message,
// ...), in time order. Fully determined by its settings: the same seed gives
// the same updates, record for record. The simulator's runner pulls updates
// one at a time and hands each to both feeds; memory stays bounded by the
// field, not by the length of the session. Not for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <queue>
#include <string>
#include <vector>

#include "sim/feed_time_text.h"
#include "sim/race_field.h"
#include "sim/race_settings.h"
#include "sim/sim_random.h"
#include "core/feed/feed_time.h"
#include "core/feed/records.h"

namespace pyx::sim {

struct SimUpdate {
  std::int64_t atMs = 0;  // after the settings' start
  std::vector<TimingRecord> records;

  friend bool operator==(const SimUpdate&, const SimUpdate&) = default;
};

class RaceGenerator {
 public:
  // Settings are taken as given: the caller keeps cars within
  // RaceSettings::kMinCars..kMaxCars and sets exactly one of laps and
  // durationMs (laps wins when both are set; 10 laps when neither is).
  explicit RaceGenerator(RaceSettings settings);

  const RaceSettings& settings() const { return settings_; }
  const RaceField& field() const { return field_; }

  // The next update, never earlier than the one before. The first holds the
  // session header, the entries, the starting grid and the green flag.
  // Nothing once every car has taken the chequered flag. While the track is
  // quiet (the first sector after the start, a strung-out field) the
  // leader's classification row is repeated as it stands, so no two updates
  // are more than kMostQuietMs apart: a real timing system's feed carries its
  // standings continuously, and a silent one is what the bridge fails over
  // from. The repeated row is unchanged, so the bridge withholds it.
  std::optional<SimUpdate> next();

  static constexpr std::int64_t kMostQuietMs = 2000;

  // Laps completed by the car in the lead, for progress lines.
  std::int64_t leaderLaps() const { return leaderLaps_; }
  // The length of the session in laps, when it is set in laps.
  std::optional<std::int64_t> totalLaps() const { return settings_.laps; }

 private:
  enum class Step { pitOut, pitExitLoop, sector1, trackLoop, sector2, pitIn, pitEntryLoop, finish };

  struct PlannedStep {
    std::int64_t atMs = 0;
    Step step = Step::sector1;
    std::optional<std::int64_t> sectionMs;
    double speedKmh = 0;
  };

  struct CarState {
    std::size_t driver = 0;  // index into the car's drivers
    std::int64_t lap = 1;    // the lap being driven
    std::int64_t lapStartMs = 0;
    std::vector<std::int64_t> crossings;  // crossing time of lap k at [k - 1]
    std::optional<std::int64_t> bestMs;
    std::optional<std::int64_t> bestLap;
    std::optional<std::int64_t> lastMs;
    std::optional<std::int64_t> gapMs;   // to the leader, at the last crossing
    std::optional<std::int64_t> diffMs;  // to the car ahead, at the last crossing
    std::int64_t nextPitLap = 0;
    std::int64_t stintLaps = 0;
    bool pitsThisLap = false;
    std::int64_t stopMs = 0;  // in the box, for the out-lap after a pit stop
    bool finished = false;
    std::vector<PlannedStep> plan;  // the rest of the current lap, in time order
    std::size_t planned = 0;        // index of the next step in plan
    std::optional<Result> shownRow;
  };

  struct Window {
    std::int64_t fromMs = 0;
    std::int64_t toMs = 0;
  };

  // A flag change with its race-control message, planned before the start;
  // ids and timestamps are given when it is shown.
  struct GlobalEvent {
    std::int64_t atMs = 0;
    std::string flagCode;
    std::string level;
    std::optional<std::string> sector;
    std::string text;
  };

  struct Pending {
    std::int64_t atMs = 0;
    std::uint64_t sequence = 0;  // ties are served in the order they were queued
    std::optional<std::size_t> car;
    std::size_t global = 0;
    bool operator>(const Pending& other) const {
      return atMs != other.atMs ? atMs > other.atMs : sequence > other.sequence;
    }
  };

  void queueCar(std::size_t car);
  void planLap(std::size_t car);
  void scheduleRaceControl();
  SimUpdate opening();
  SimUpdate standings(std::int64_t atMs) const;
  void carStep(std::size_t car, SimUpdate& update);
  void finishCrossing(std::size_t car, std::int64_t atMs, SimUpdate& update);
  // Orders the field, adds the rows that changed to `update` and returns
  // the car indices in classification order. `crossing` is the car that has
  // just completed a lap, if any.
  std::vector<std::size_t> classify(SimUpdate& update, std::optional<std::size_t> crossing);

  bool underFullCourseYellow(std::int64_t atMs) const;
  Pass pass(std::size_t car, const PlannedStep& step, Split split, std::int64_t lap);
  LoopCrossing loop(std::size_t car, std::int64_t atMs, const char* loopId, const char* group);
  Flag flag(std::int64_t atMs, std::string code, std::string level, std::optional<std::string> sector);
  RaceMessage message(std::int64_t atMs, std::string text, std::string type);
  void stamp(std::int64_t atMs, std::string& rawDate, std::optional<Instant>& date) const;

  RaceSettings settings_;
  SimRandom random_;
  RaceField field_;
  FeedTimeFormatter formatter_;
  FeedDateParser dates_;

  std::vector<CarState> cars_;
  std::vector<GlobalEvent> globals_;
  std::vector<Window> fullCourseYellows_;
  std::vector<std::int64_t> firstCrossings_;  // lap k first completed at [k - 1]
  std::priority_queue<Pending, std::vector<Pending>, std::greater<>> queue_;
  std::uint64_t sequence_ = 0;
  std::int64_t estimatedMs_ = 0;

  bool started_ = false;
  bool chequered_ = false;
  bool over_ = false;
  std::int64_t lastAtMs_ = 0;  // of the latest update
  std::int64_t leaderLaps_ = 0;
  std::int64_t passIds_ = 0;
  std::int64_t loopIds_ = 0;
  std::int64_t flagIds_ = 0;
  std::int64_t messageIds_ = 0;
};

}  // namespace pyx::sim
