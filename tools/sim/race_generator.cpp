// The session model: cars lap with sector times scattered around their pace,
// pit every few laps (slower in-lap, stop, driver change, out-lap), slow down
// under a full-course yellow, and are classified by laps and crossing time
// after every finish-line crossing. Race control shows local yellows, one
// full-course yellow in longer sessions, track-limit notes and the flags.
#include "sim/race_generator.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>
#include <utility>

namespace pyx::sim {
namespace {

// Used only when the settings give neither a lap count nor a duration.
constexpr std::int64_t kDefaultLaps = 10;
// Multiplies a sector's time when that sector starts inside a full-course yellow window.
constexpr double kFullCourseYellowPace = 1.45;  // lap time factor
// Multiplies the speed at a timing point when its sector starts under a full-course yellow.
constexpr double kFullCourseYellowSpeed = 0.55;
// On lap 1, sector 1 is longer by the standing start plus this per grid slot behind pole: grid 5
// adds 2500 + 4 × 250 = 3500 ms.
constexpr std::int64_t kGridStaggerMs = 250;
constexpr std::int64_t kStandingStartMs = 2500;
// These two and the stop time make up the pit part of an out-lap's sector 1.
constexpr std::int64_t kToBoxMs = 3000;
constexpr std::int64_t kFromBoxMs = 6000;
// Drawn once per finish-line crossing.
constexpr double kTrackLimitsChance = 0.02;

// Rounds to three decimals, e.g. 287.12345 becomes 287.123.
double kmh(double value) { return std::round(value * 1000.0) / 1000.0; }

// Rounds to the nearest whole millisecond, with halves away from zero.
std::int64_t ms(double value) { return static_cast<std::int64_t>(std::llround(value)); }

}  // namespace

// The initialisers run in declaration order, so random_ is seeded before makeRaceField draws the
// field from it. The field's draws therefore come first in the seed's sequence, and moving any
// draw changes every later one.
RaceGenerator::RaceGenerator(RaceSettings settings)
    : settings_(std::move(settings)),
      random_(settings_.seed),
      field_(makeRaceField(random_, settings_.cars)),
      formatter_(kFeedZone),
      dates_(kFeedZone) {
  // Laps win when both are set: the duration is dropped, so later checks see only one of the two.
  if (settings_.laps) {
    settings_.durationMs.reset();
  } else if (!settings_.durationMs) {
    settings_.laps = kDefaultLaps;
  }
  // Laps mode estimates laps × reference lap × 1.1, e.g. 10 × 90,000 × 1.1 = 990,000 ms. This
  // figure only places race-control events.
  estimatedMs_ = settings_.laps ? ms(static_cast<double>(*settings_.laps) * field_.track.referenceLapMs * 1.1)
                                : *settings_.durationMs;

  cars_.resize(field_.cars.size());
  for (std::size_t i = 0; i < cars_.size(); ++i) {
    CarState& car = cars_[i];
    // In duration mode, this is how many of this car's base laps fit the duration, but at least
    // one.
    const std::int64_t expectedLaps =
        settings_.laps ? *settings_.laps
                       : std::max<std::int64_t>(1, *settings_.durationMs / ms(field_.cars[i].baseLapMs));
    // Short sessions still show pit stops; long ones stop every 25 laps or so.
    car.stintLaps = std::clamp<std::int64_t>(expectedLaps / 3, 2, 25) + random_.pick(0, 2);
    // The first stop is shifted by a draw from pick(-1, 1). It is never before lap 2, so no car
    // pits on the opening lap.
    car.nextPitLap = std::max<std::int64_t>(2, car.stintLaps + random_.pick(-1, 1));
  }
  // Runs after every car has drawn its stint, which keeps the order of random draws fixed for a
  // seed.
  scheduleRaceControl();
}

void RaceGenerator::scheduleRaceControl() {
  const auto add = [this](std::int64_t atMs, std::string code, std::string level,
                          std::optional<std::string> sector, std::string text) {
    globals_.push_back(GlobalEvent{.atMs = atMs,
                                   .flagCode = std::move(code),
                                   .level = std::move(level),
                                   .sector = std::move(sector),
                                   .text = std::move(text)});
  };
  // One local yellow plus one more per 12 minutes of estimated session, capped at 20. For 990,000
  // ms that is 1 + 1 = 2. Windows may overlap and are not merged.
  const std::int64_t yellows = std::clamp<std::int64_t>(1 + estimatedMs_ / 720'000, 1, 20);
  for (std::int64_t i = 0; i < yellows; ++i) {
    // Placed between 10% and 85% of the estimate. Each yellow gets a matching sector GREEN 15 to
    // 45 s later.
    const std::int64_t at = ms(static_cast<double>(estimatedMs_) * random_.between(0.1, 0.85));
    const std::int64_t sector = random_.pick(1, 3);
    const std::int64_t lasts = random_.pick(15'000, 45'000);
    const std::string name = "S" + std::to_string(sector);
    add(at, "YELLOW", "SECTOR", name, "Yellow flag in sector " + std::to_string(sector));
    add(at + lasts, "GREEN", "SECTOR", name, "Sector " + std::to_string(sector) + " clear");
  }
  // Only sessions estimated at 20 minutes or more get a full-course yellow. It falls between 35%
  // and 60% of the estimate and lasts 90 to 150 s. Its window is what planLap consults to slow
  // laps down.
  if (estimatedMs_ >= 20 * 60'000) {
    const std::int64_t at = ms(static_cast<double>(estimatedMs_) * random_.between(0.35, 0.6));
    const std::int64_t lasts = random_.pick(90'000, 150'000);
    fullCourseYellows_.push_back(Window{at, at + lasts});
    add(at, "FCY", "TRACK", std::nullopt, "Full course yellow");
    add(at + lasts, "GREEN", "TRACK", std::nullopt, "Green flag, racing resumes");
  }
  // These are queued before any car step, so they hold lower sequence numbers. When a car step
  // falls at the same millisecond as a flag, the flag is served first.
  for (std::size_t i = 0; i < globals_.size(); ++i) {
    queue_.push(Pending{.atMs = globals_[i].atMs, .sequence = sequence_++, .global = i});
  }
}

std::optional<SimUpdate> RaceGenerator::next() {
  // Once over_ is set, every later call returns nothing as well.
  if (over_) return std::nullopt;
  // The first call emits the opening at 0 and plans and queues every car's first lap. The queue
  // holds one pending step per car from then on.
  if (!started_) {
    started_ = true;
    SimUpdate update = opening();
    for (std::size_t car = 0; car < cars_.size(); ++car) {
      planLap(car);
      queueCar(car);
    }
    return update;
  }
  while (!queue_.empty()) {
    const Pending pending = queue_.top();
    // When the next event is more than kMostQuietMs past the last update, the clock steps forward
    // without popping. With the last update at 0 and the next event at 5,300, the calls return
    // standings at 2,000 and 4,000, then the event.
    if (pending.atMs - lastAtMs_ > kMostQuietMs) {
      lastAtMs_ += kMostQuietMs;
      return standings(lastAtMs_);
    }
    queue_.pop();
    SimUpdate update{.atMs = pending.atMs};
    if (pending.car) {
      carStep(*pending.car, update);
    } else {
      // Once the chequered flag is out, race control has nothing more to say
      // about the running.
      if (chequered_) continue;
      const GlobalEvent& event = globals_[pending.global];
      update.records.emplace_back(flag(pending.atMs, event.flagCode, event.level, event.sector));
      update.records.emplace_back(message(pending.atMs, event.text, "RACE_CONTROL"));
    }
    // The update that finishes the last car is still returned. Only the following call returns
    // nothing.
    over_ = std::ranges::all_of(cars_, &CarState::finished);
    lastAtMs_ = update.atMs;
    return update;
  }
  over_ = true;
  return std::nullopt;
}

// Repeats only the row last shown in position 1; opening() has already shown a row for every car.
// Nothing is recomputed, so the repeat equals what was sent.
SimUpdate RaceGenerator::standings(std::int64_t atMs) const {
  SimUpdate update{.atMs = atMs};
  for (const CarState& car : cars_) {
    if (car.shownRow && car.shownRow->pos == 1) update.records.emplace_back(*car.shownRow);
  }
  return update;
}

SimUpdate RaceGenerator::opening() {
  SimUpdate update{.atMs = 0};
  SessionInfo session{
      .competition = field_.track.competition,
      .meeting = field_.track.meeting,
      .session = settings_.session.empty() ? std::nullopt : std::optional<std::string>(settings_.session),
      .track = field_.track.name,
  };
  std::string rawStart;
  stamp(0, rawStart, session.startDate);
  session.rawStartTime = std::move(rawStart);
  update.records.emplace_back(std::move(session));

  // Entries follow the field's grid order.
  for (const SimCar& car : field_.cars) {
    Entry entry{.bib = car.bib, .car = car.model, .klass = car.klass, .team = car.team};
    for (const SimDriver& d : car.drivers) {
      entry.drivers.push_back(
          Driver{.country = d.country, .first = d.first, .last = d.last, .short_ = d.shortName, .id = d.id});
    }
    update.records.emplace_back(std::move(entry));
  }
  // No car has crossed yet, so the order is the grid and every row has zero laps and no times.
  classify(update, std::nullopt);
  update.records.emplace_back(flag(0, "GREEN", "TRACK", std::nullopt));
  update.records.emplace_back(message(0, "Green flag, the session has started", "RACE_CONTROL"));
  return update;
}

bool RaceGenerator::underFullCourseYellow(std::int64_t atMs) const {
  // Half-open window: a sector starting exactly at toMs is already at green pace.
  return std::ranges::any_of(fullCourseYellows_,
                             [atMs](const Window& w) { return atMs >= w.fromMs && atMs < w.toMs; });
}

// Lays out the whole of the car's current lap from lapStartMs as timed steps, so carStep only
// replays them. The current driver's pace scales the car's base lap.
void RaceGenerator::planLap(std::size_t index) {
  CarState& car = cars_[index];
  const SimCar& entrant = field_.cars[index];
  car.plan.clear();
  car.planned = 0;

  const double pace = entrant.baseLapMs * entrant.drivers[car.driver].pace;
  const std::int64_t start = car.lapStartMs;
  // The car stops when this is its pit lap and the chequered flag is not out. In laps mode the lap
  // must not be the last. In duration mode two paces must fit before the end: from 3,450,000 with
  // a 90,000 pace, 3,630,000 is not below 3,600,000, so there is no stop.
  car.pitsThisLap = !chequered_ && car.lap == car.nextPitLap &&
                    (!settings_.laps || car.lap < *settings_.laps) &&
                    (!settings_.durationMs || start + ms(2 * pace) < *settings_.durationMs);

  // Each sector is timed from where the previous one ended, so the sections
  // of a lap add up to its lap time exactly.
  std::int64_t at = start;
  // `at` is captured by reference. The full-course yellow check therefore uses the start of the
  // sector being timed, and `at` must be advanced only after the sector's time and speed are
  // drawn.
  const auto sector = [&](int k) {
    double t = pace * field_.track.sectorShare[k] * (1.0 + random_.jitter(0.006));
    if (underFullCourseYellow(at)) t *= kFullCourseYellowPace;
    return ms(t);
  };
  const auto speed = [&](double share) {
    const double v = entrant.topSpeedKmh * share * (1.0 + random_.jitter(0.01));
    return kmh(underFullCourseYellow(at) ? v * kFullCourseYellowSpeed : v);
  };

  std::int64_t s1 = sector(0);
  if (car.lap == 1) s1 += kStandingStartMs + (entrant.gridPosition - 1) * kGridStaggerMs;
  // stopMs is set by finishCrossing after an in-lap, so this lap is the out-lap. With a 30,000
  // stop, exit = 3,000 + 30,000 + 6,000 = 39,000. A normal s1 of 28,000 becomes 39,000 + 23,800 =
  // 62,800.
  if (car.stopMs > 0) {
    // The out-lap: from the line in the pit lane to the box, the stop, out to
    // the pit exit, then the rest of sector 1.
    const std::int64_t exit = kToBoxMs + car.stopMs + kFromBoxMs;
    car.plan.push_back(
        PlannedStep{.atMs = at + exit, .step = Step::pitOut, .speedKmh = kmh(60 + random_.jitter(0.4))});
    car.plan.push_back(PlannedStep{.atMs = at + exit + 200, .step = Step::pitExitLoop});
    s1 = exit + ms(0.85 * static_cast<double>(s1));
    // Clearing the stop limits the pit time to a single out-lap.
    car.stopMs = 0;
  }
  const double v1 = speed(0.78);
  at += s1;
  car.plan.push_back(PlannedStep{.atMs = at, .step = Step::sector1, .sectionMs = s1, .speedKmh = v1});

  const std::int64_t s2 = sector(1);
  const double v2 = speed(0.86);
  // The loop sits halfway through sector 2 and carries no section time.
  car.plan.push_back(PlannedStep{.atMs = at + s2 / 2, .step = Step::trackLoop});
  at += s2;
  car.plan.push_back(PlannedStep{.atMs = at, .step = Step::sector2, .sectionMs = s2, .speedKmh = v2});

  std::int64_t s3 = sector(2);
  double v3 = speed(0.93);
  if (car.pitsThisLap) {
    // Pit entry comes at 80% of sector 3, and the entry loop follows 300 ms later.
    const std::int64_t pitEntry = at + ms(0.8 * static_cast<double>(s3));
    car.plan.push_back(
        PlannedStep{.atMs = pitEntry, .step = Step::pitIn, .speedKmh = kmh(82 + random_.jitter(4))});
    car.plan.push_back(PlannedStep{.atMs = pitEntry + 300, .step = Step::pitEntryLoop});
    s3 = ms(1.12 * static_cast<double>(s3));  // the pit lane is slower to the line
    v3 = kmh(60 + random_.jitter(0.4));
  }
  at += s3;
  // The finish step is always last in the plan, which carStep relies on to start the next lap.
  car.plan.push_back(PlannedStep{.atMs = at, .step = Step::finish, .sectionMs = s3, .speedKmh = v3});
}

void RaceGenerator::queueCar(std::size_t car) {
  // Precondition: the plan still has a step left. Each car has at most one pending entry at a
  // time.
  queue_.push(Pending{.atMs = cars_[car].plan[cars_[car].planned].atMs, .sequence = sequence_++, .car = car});
}

void RaceGenerator::carStep(std::size_t index, SimUpdate& update) {
  CarState& car = cars_[index];
  // A copy is taken, so the plan can be rebuilt below while the step is still in use.
  const PlannedStep step = car.plan[car.planned++];
  switch (step.step) {
    case Step::pitOut:
      update.records.emplace_back(pass(index, step, Split::pitOut, car.lap));
      break;
    case Step::pitExitLoop:
      update.records.emplace_back(loop(index, step.atMs, "PIT-EXIT", "PIT"));
      break;
    case Step::sector1:
      update.records.emplace_back(pass(index, step, Split::sector1, car.lap));
      break;
    case Step::trackLoop:
      update.records.emplace_back(loop(index, step.atMs, "LOOP-S2", "TRACK"));
      break;
    case Step::sector2:
      update.records.emplace_back(pass(index, step, Split::sector2, car.lap));
      break;
    case Step::pitIn:
      update.records.emplace_back(pass(index, step, Split::pitIn, car.lap));
      break;
    case Step::pitEntryLoop:
      update.records.emplace_back(loop(index, step.atMs, "PIT-ENTRY", "PIT"));
      break;
    case Step::finish: {
      Pass crossing = pass(index, step, Split::finish, car.lap);
      // Measured from the lap's start, which includes any standing start or out-lap pit time.
      crossing.lapMs = step.atMs - car.lapStartMs;
      update.records.emplace_back(std::move(crossing));
      // This must run before the lap advances below: it reads the finished lap's number and sets
      // stopMs, which the next planLap consumes.
      finishCrossing(index, step.atMs, update);
      break;
    }
  }
  // A finished car is never queued again, so it drops out of the timeline.
  if (car.finished) return;
  // The finish was the plan's last step. The next lap starts at that crossing time.
  if (car.planned == car.plan.size()) {
    car.lapStartMs = step.atMs;
    ++car.lap;
    planLap(index);
  }
  queueCar(index);
}

void RaceGenerator::finishCrossing(std::size_t index, std::int64_t atMs, SimUpdate& update) {
  CarState& car = cars_[index];
  const SimCar& entrant = field_.cars[index];
  const std::int64_t lapMs = atMs - car.lapStartMs;
  car.crossings.push_back(atMs);
  car.lastMs = lapMs;
  if (!car.bestMs || lapMs < *car.bestMs) {
    car.bestMs = lapMs;
    car.bestLap = car.lap;
  }
  // The queue runs in time order, so the first car to complete lap k appends its time at index k -
  // 1.
  if (static_cast<std::int64_t>(firstCrossings_.size()) < car.lap) firstCrossings_.push_back(atMs);
  leaderLaps_ = std::max(leaderLaps_, car.lap);
  // A pit stop resolves here. The stop lasts 22 to 48 s, and the next driver takes over in
  // rotation: with three drivers, index 2 goes back to 0. The next stop comes one stint later.
  if (car.pitsThisLap) {
    car.stopMs = random_.pick(22'000, 48'000);
    car.driver = (car.driver + 1) % entrant.drivers.size();
    car.nextPitLap += car.stintLaps;
    car.pitsThisLap = false;
  }

  const std::vector<std::size_t> order = classify(update, index);
  if (random_.chance(kTrackLimitsChance)) {
    update.records.emplace_back(message(atMs,
                                        "Car " + entrant.bib + " (" + entrant.drivers[car.driver].shortName +
                                            "): track limits at turn " + std::to_string(random_.pick(1, 14)) +
                                            ", lap " + std::to_string(car.lap),
                                        "TRACK_LIMITS"));
  }

  // Once the flag is out, each car finishes at its own next crossing, with no further laps.
  if (chequered_) {
    car.finished = true;
  } else if ((settings_.laps && car.lap >= *settings_.laps) ||
             (settings_.durationMs && atMs >= *settings_.durationMs && order.front() == index)) {
    chequered_ = true;
    car.finished = true;
    update.records.emplace_back(flag(atMs, "CHEQUERED", "TRACK", std::nullopt));
    update.records.emplace_back(message(atMs, "Chequered flag", "RACE_CONTROL"));
  }
  // Emitted only with the crossing that finishes the last car.
  if (std::ranges::all_of(cars_, &CarState::finished)) {
    update.records.emplace_back(message(atMs, "Session finished, results are provisional", "INFO"));
  }
}

std::vector<std::size_t> RaceGenerator::classify(SimUpdate& update, std::optional<std::size_t> crossing) {
  std::vector<std::size_t> order(cars_.size());
  std::iota(order.begin(), order.end(), 0);
  // More completed laps first, then the earlier last crossing, then grid order. Cars with no
  // crossings keep the grid.
  std::ranges::sort(order, [this](std::size_t a, std::size_t b) {
    const CarState& x = cars_[a];
    const CarState& y = cars_[b];
    if (x.crossings.size() != y.crossings.size()) return x.crossings.size() > y.crossings.size();
    if (!x.crossings.empty() && x.crossings.back() != y.crossings.back())
      return x.crossings.back() < y.crossings.back();
    return field_.cars[a].gridPosition < field_.cars[b].gridPosition;
  });

  if (crossing) {
    // Gap and difference are taken at the line and kept until the next
    // crossing: every car ahead has completed this lap by now, so neither
    // is ever negative, and rows of other cars change only in position.
    CarState& car = cars_[*crossing];
    const std::size_t p = static_cast<std::size_t>(std::ranges::find(order, *crossing) - order.begin());
    const std::size_t lap = car.crossings.size() - 1;
    car.gapMs.reset();
    car.diffMs.reset();
    // Only the crossing car's gap and diff change. If the leader crossed lap 5 at 450,000, the car
    // ahead at 452,300 and this car at 453,100, the gap is 3,100 and the diff is 800. A car in the
    // lead gets neither.
    if (p > 0) {
      car.gapMs = car.crossings.back() - firstCrossings_[lap];
      // A car classified ahead has completed at least as many laps, so it has an entry at this
      // index.
      car.diffMs = car.crossings.back() - cars_[order[p - 1]].crossings[lap];
    }
  }

  // Views point into field_'s strings, which outlive the vector. Classes are few, so a linear
  // search suffices.
  std::vector<std::pair<std::string_view, std::int64_t>> ranks;  // cars so far per class
  for (std::size_t p = 0; p < order.size(); ++p) {
    const std::size_t index = order[p];
    CarState& car = cars_[index];
    const SimCar& entrant = field_.cars[index];
    auto rank = std::ranges::find(ranks, std::string_view(entrant.klass),
                                  &std::pair<std::string_view, std::int64_t>::first);
    if (rank == ranks.end()) rank = ranks.insert(ranks.end(), {entrant.klass, 0});
    ++rank->second;

    const auto laps = static_cast<std::int64_t>(car.crossings.size());
    Result row{.bib = entrant.bib,
               .rank = rank->second,
               .pos = static_cast<std::int64_t>(p + 1),
               .startPos = entrant.gridPosition,
               .laps = laps};
    if (laps > 0) {
      row.timeMs = car.crossings.back();
      row.bestTimeMs = car.bestMs;
      row.bestLap = car.bestLap;
      row.lastTimeMs = car.lastMs;
      row.lastLap = laps;
      row.gapMs = car.gapMs;
      row.diffMs = car.diffMs;
    }
    // Only rows that differ from the last one shown are emitted. The kept row also feeds
    // standings().
    if (car.shownRow != row) {
      update.records.emplace_back(row);
      car.shownRow = std::move(row);
    }
  }
  return order;
}

Pass RaceGenerator::pass(std::size_t index, const PlannedStep& step, Split split, std::int64_t lap) {
  const CarState& car = cars_[index];
  // Each record kind counts its own ids, e.g. P1, P2, and the driver number is 1-based.
  Pass p{.id = "P" + std::to_string(++passIds_),
         .bib = field_.cars[index].bib,
         .lap = lap,
         .driver = static_cast<std::int64_t>(car.driver + 1),
         .split = split,
         .sectionMs = step.sectionMs,
         .speedKmh = step.speedKmh};
  stamp(step.atMs, p.rawDate, p.date);
  return p;
}

LoopCrossing RaceGenerator::loop(std::size_t index, std::int64_t atMs, const char* loopId,
                                 const char* group) {
  LoopCrossing l{.id = "L" + std::to_string(++loopIds_),
                 .bib = field_.cars[index].bib,
                 .loopId = loopId,
                 .group = group};
  stamp(atMs, l.rawDate, l.date);
  return l;
}

Flag RaceGenerator::flag(std::int64_t atMs, std::string code, std::string level,
                         std::optional<std::string> sector) {
  Flag f{.id = "F" + std::to_string(++flagIds_),
         .flag = std::move(code),
         .level = std::move(level),
         .sector = std::move(sector)};
  stamp(atMs, f.rawDate, f.date);
  return f;
}

RaceMessage RaceGenerator::message(std::int64_t atMs, std::string text, std::string type) {
  RaceMessage m{.id = "M" + std::to_string(++messageIds_), .text = std::move(text), .type = std::move(type)};
  stamp(atMs, m.rawDate, m.date);
  return m;
}

void RaceGenerator::stamp(std::int64_t atMs, std::string& rawDate, std::optional<Instant>& date) const {
  // The settings' start plus the offset is written as the feed's local time text.
  rawDate = formatter_.format(settings_.start + std::chrono::milliseconds(atMs));
  // Read back with the bridge's own parser, so the instant is the one both
  // feeds decode to, also in the hour repeated when summer time ends.
  date = dates_.parse(rawDate);
}

}  // namespace pyx::sim
