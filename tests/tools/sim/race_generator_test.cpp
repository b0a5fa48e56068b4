// The race generator: a seed fixes the session, and every session, short or
// long, is plausible: time runs forward, sections add up to lap times,
// positions are a permutation, pit stops come in order, the chequered flag
// ends it, the feeds are never quiet for long, and no MQTT message repeats
// (the stamp log relies on that).
#include "sim/race_generator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "sim/stamp_log.h"
#include "core/feed/feed_time.h"

namespace pyx::sim {
namespace {

// Every session starts at 24.06.2023 16:00 feed time. The race ends by `laps` when that is given,
// otherwise by `durationMs`.
RaceSettings settings(std::uint64_t seed, int cars, std::optional<std::int64_t> laps,
                      std::optional<std::int64_t> durationMs = std::nullopt) {
  return RaceSettings{.seed = seed,
                      .cars = cars,
                      .laps = laps,
                      .durationMs = durationMs,
                      .session = "Race 1",
                      .start = *FeedDateParser(kFeedZone).parse("24.06.2023 16:00:00.000")};
}

// Takes the generator by value and calls next() until it returns nothing, so each call runs its
// own copy from the start.
std::vector<SimUpdate> whole(RaceGenerator generator) {
  std::vector<SimUpdate> updates;
  while (auto update = generator.next()) updates.push_back(std::move(*update));
  return updates;
}

// Each stamp-log line without its time: what a benchmark looks messages up by.
std::vector<std::string> stampKeys(const std::string& lines) {
  std::vector<std::string> keys;
  // Each line is read up to its '\n'. The key is everything after the first blank, so the time in
  // front of it is dropped.
  for (std::size_t at = 0; at < lines.size();) {
    const std::size_t end = lines.find('\n', at);
    const std::size_t blank = lines.find(' ', at);
    keys.push_back(lines.substr(blank + 1, end - blank - 1));
    at = end + 1;
  }
  return keys;
}

// Relies on SimUpdate equality over every update of the session. Seed 8 must change at least one
// record.
TEST(RaceGenerator, SameSeedSameSessionOtherSeedAnother) {
  const auto a = whole(RaceGenerator(settings(7, 24, 4)));
  const auto b = whole(RaceGenerator(settings(7, 24, 4)));
  const auto c = whole(RaceGenerator(settings(8, 24, 4)));
  ASSERT_FALSE(a.empty());
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == c);
}

// What the test rebuilds for one bib from its passes alone, to check the order of splits, lap
// counts and lap times.
struct CarTrack {
  std::int64_t laps = 0;      // finish passes seen
  std::int64_t sections = 0;  // section times since the last finish pass
  std::optional<Split> last;  // the previous split
  std::int64_t pitStops = 0;
  bool finished = false;
};

struct PlausibilityCase {
  const char* name;
  RaceSettings race;
};

// Lets gtest print the case name instead of the bytes of RaceSettings.
void PrintTo(const PlausibilityCase& c, std::ostream* out) { *out << c.name; }

class RaceGeneratorPlausibility : public testing::TestWithParam<PlausibilityCase> {};

TEST_P(RaceGeneratorPlausibility, WholeSession) {
  const RaceSettings race = GetParam().race;
  const FeedDateParser dates(kFeedZone);
  const auto updates = whole(RaceGenerator(race));
  ASSERT_FALSE(updates.empty());

  // The opening: header, every entry, the grid, green flag.
  const auto& opening = updates.front().records;
  ASSERT_TRUE(std::holds_alternative<SessionInfo>(opening.front()));
  EXPECT_EQ(std::get<SessionInfo>(opening.front()).session, race.session);
  EXPECT_EQ(std::get<SessionInfo>(opening.front()).startDate, race.start);
  // classOf maps each bib to its class, or "" if it has none; the per-class rank check later
  // depends on it. names holds every driver's first and last name across all entries, so the same
  // pair twice fails as namesakes.
  std::map<std::string, std::string> classOf;
  std::set<std::pair<std::string, std::string>> names;
  for (const auto& record : opening) {
    if (const auto* entry = std::get_if<Entry>(&record)) {
      classOf[entry->bib] = entry->klass.value_or("");
      EXPECT_FALSE(entry->drivers.empty());
      for (const Driver& d : entry->drivers) {
        EXPECT_TRUE(d.first && d.last);
        EXPECT_TRUE(names.emplace(d.first.value_or(""), d.last.value_or("")).second) << "namesakes";
      }
    }
  }
  // The map has one key per distinct bib, so a repeated bib leaves it short of race.cars.
  ASSERT_EQ(classOf.size(), static_cast<std::size_t>(race.cars)) << "distinct bibs";

  std::map<std::string, CarTrack> cars;
  std::map<std::string, Result> rows;
  std::set<std::string> messages;  // stamp-log keys: topic suffix and payload
  // A single throttle is passed to StampLog::lines for every update in session order, so its state
  // carries from one update to the next.
  ResultThrottle throttle;
  std::set<std::size_t> kinds;
  std::set<Split> splits;
  std::int64_t previousAt = 0;
  int chequered = 0;
  bool finishedMessage = false;

  for (const SimUpdate& update : updates) {
    EXPECT_GE(update.atMs, previousAt);
    // A feed quiet for longer would make the bridge fail over on its own.
    EXPECT_LE(update.atMs - previousAt, RaceGenerator::kMostQuietMs);
    EXPECT_FALSE(update.records.empty());
    previousAt = update.atMs;
    // Keys must be unique across the whole session, not only within one update.
    for (const std::string& key : stampKeys(StampLog::lines(0, update.records, throttle))) {
      EXPECT_TRUE(messages.insert(key).second) << "repeated message " << key;
    }

    for (const auto& record : update.records) {
      EXPECT_FALSE(finishedMessage) << "nothing after the session has finished";
      kinds.insert(record.index());
      if (const auto* pass = std::get_if<Pass>(&record)) {
        ASSERT_TRUE(pass->split && pass->lap && pass->driver && pass->speedKmh && pass->date);
        EXPECT_EQ(dates.parse(pass->rawDate), pass->date);
        // The wall-clock date of a pass is the session start plus its update's offset. For
        // example, atMs 90000 gives 16:01:30.000.
        EXPECT_EQ(*pass->date, race.start + std::chrono::milliseconds(update.atMs));
        EXPECT_TRUE(std::isfinite(*pass->speedKmh) && *pass->speedKmh > 40 && *pass->speedKmh < 400);
        CarTrack& car = cars[pass->bib];
        EXPECT_FALSE(car.finished) << pass->bib << " runs on after the flag";
        splits.insert(*pass->split);
        // A pass carries the lap in progress. After 2 finish passes, the car's next sector1 pass
        // must say lap 3.
        EXPECT_EQ(*pass->lap, car.laps + 1) << pass->bib;
        if (pass->sectionMs) {
          EXPECT_GT(*pass->sectionMs, 0);
          car.sections += *pass->sectionMs;
        }
        // Encodes the allowed order of one car's splits: sector1, sector2, then finish, or pitIn
        // and then finish. A pit stop adds pitOut after that finish, before the next sector1.
        switch (*pass->split) {
          case Split::sector1:
            EXPECT_TRUE(!car.last || car.last == Split::finish || car.last == Split::pitOut) << pass->bib;
            break;
          case Split::sector2:
            EXPECT_EQ(car.last, Split::sector1) << pass->bib;
            break;
          case Split::pitIn:
            EXPECT_EQ(car.last, Split::sector2) << pass->bib;
            break;
          case Split::finish:
            EXPECT_TRUE(car.last == Split::sector2 || car.last == Split::pitIn) << pass->bib;
            ASSERT_TRUE(pass->lapMs);
            // Checked only on finish passes. The lap time must equal the sum of the section times
            // since the previous finish, e.g. 30000 + 31000 + 29500 gives a lapMs of 90500.
            EXPECT_EQ(*pass->lapMs, car.sections) << pass->bib << " sections add up to the lap";
            car.sections = 0;
            ++car.laps;
            // Once the chequered flag has been seen, a car's next finish pass ends its race. Any
            // later pass for that car fails the check above.
            if (chequered > 0) car.finished = true;
            break;
          case Split::pitOut:
            EXPECT_EQ(car.last, Split::finish) << pass->bib;
            ++car.pitStops;
            break;
        }
        if (*pass->split != Split::finish) {
          EXPECT_FALSE(pass->lapMs);
        }
        car.last = pass->split;
      } else if (const auto* row = std::get_if<Result>(&record)) {
        ASSERT_TRUE(row->pos && row->rank && row->laps);
        EXPECT_GE(row->gapMs.value_or(0), 0);
        EXPECT_GE(row->diffMs.value_or(0), 0);
        EXPECT_LE(row->bestTimeMs.value_or(0), row->lastTimeMs.value_or(0));
        rows[row->bib] = *row;
      } else if (const auto* flag = std::get_if<Flag>(&record)) {
        if (flag->flag == "CHEQUERED") {
          // The flag must share an update whose first record is the leader's finish pass. The
          // leader's lap count must equal race.laps when one is set, and the update must not come
          // before durationMs.
          ++chequered;
          // It comes with the leader's finish pass, which ends that car's race.
          ASSERT_TRUE(std::holds_alternative<Pass>(update.records.front()));
          CarTrack& leader = cars[std::get<Pass>(update.records.front()).bib];
          leader.finished = true;
          EXPECT_EQ(leader.laps, race.laps.value_or(leader.laps));
          EXPECT_GE(update.atMs, race.durationMs.value_or(0));
        }
      } else if (const auto* message = std::get_if<RaceMessage>(&record)) {
        // From here on, any further record fails, including later records in the same update.
        if (message->text.starts_with("Session finished")) finishedMessage = true;
      }
    }

    // After each update the latest rows are a classification: positions
    // 1..N and, per class, ranks 1..k.
    if (rows.size() == classOf.size()) {
      // Checked once every bib has a row. Positions must be distinct and their largest must equal
      // the car count. Within each class, the largest rank must equal the number of distinct
      // ranks.
      std::set<std::int64_t> positions;
      std::map<std::string, std::set<std::int64_t>> ranks;
      for (const auto& [bib, row] : rows) {
        positions.insert(*row.pos);
        ranks[classOf[bib]].insert(*row.rank);
      }
      EXPECT_EQ(positions.size(), rows.size());
      EXPECT_EQ(*positions.rbegin(), static_cast<std::int64_t>(rows.size()));
      for (const auto& [klass, inClass] : ranks)
        EXPECT_EQ(*inClass.rbegin(), static_cast<std::int64_t>(inClass.size()));
    }
  }

  // Exactly one chequered flag, then the finish message. All 7 record kinds and all 5 splits must
  // appear over the session.
  EXPECT_EQ(chequered, 1);
  EXPECT_TRUE(finishedMessage);
  EXPECT_EQ(kinds.size(), 7u) << "every record kind appears";
  EXPECT_EQ(splits.size(), 5u) << "every split appears";
  std::int64_t stops = 0;
  for (const auto& [bib, car] : cars) {
    // Every car ends on a finish pass, and the whole field must make at least one pit stop.
    EXPECT_TRUE(car.finished || car.laps > 0) << bib;
    EXPECT_EQ(car.last, Split::finish) << bib << " ends at the line";
    stops += car.pitStops;
  }
  EXPECT_GT(stops, 0);
}

// Three sessions: 20 cars over 3 laps, 60 cars over 12, and 30 cars ended by 40 minutes rather
// than laps. Each test is named after its case.
INSTANTIATE_TEST_SUITE_P(Sessions, RaceGeneratorPlausibility,
                         testing::Values(PlausibilityCase{"SmallFieldFewLaps", settings(1, 20, 3)},
                                         PlausibilityCase{"FullFieldLonger", settings(2, 60, 12)},
                                         // Long enough for a full-course yellow.
                                         PlausibilityCase{"ByDuration",
                                                          settings(3, 30, std::nullopt, 40 * 60'000)}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pyx::sim
