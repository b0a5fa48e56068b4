// Topic mapper: session slugs, the topic, flags and exact payload of every
// record kind, the finish-pass second message, timestamps and odd bibs.
#include "core/publish/topic_mapper.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace pyx {
namespace {

// kAt and kRaw are always passed in together, and the mapper copies them out as given: ts as epoch
// milliseconds and tsRaw as the text. The mapper never checks one against the other.
const Instant kAt{std::chrono::milliseconds{1718445600123}};
constexpr const char* kRaw = "15.06.2024 12:00:00.123";

// Every expected topic below therefore starts with pyx/zelt/race-1: the root, followed by the slug
// of "Race 1".
TopicMapper mapper() { return TopicMapper("pyx/zelt", "Race 1"); }

// Slugs lower-case the text in full and turn each run of characters that are neither letters nor
// numbers into one hyphen, stripping hyphens at both ends. So "Free  Practice -- 2" collapses its
// blanks and dashes into single hyphens, and underscores and dots separate as well.
TEST(TopicMapperSlug, Examples) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Race 1 (Main)", "race-1-main"},
      {"Free  Practice -- 2", "free-practice-2"},
      {"!!!", ""},
      {"", ""},
      {"  --Qualifying--  ", "qualifying"},
      {"Ölring Straße", "ölring-straße"},
      {"İstanbul", "i\xcc\x87stanbul"},  // full lower-casing: i + combining dot above
      {"ΣΊΣΥΦΟΣ", "σίσυφος"},            // final sigma
      {"e\xcc\x81t\xc3\xa9 \xcc\x81x", "e\xcc\x81t\xc3\xa9-x"},  // accent stays with its letter
      {"Ⅻ ½ ²", "ⅻ-½-²"},                                        // numbers of every type
      {"日本 GP", "日本-gp"},
      {"Race_1.Final", "race-1-final"},
      {"\xff Night \xc3", "night"},  // invalid bytes are separators
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(TopicMapper::slug(text), expected) << text;
  }
}

TEST(TopicMapper, KeepsRootVerbatimAndSlugsTheSession) {
  // The root goes into topics exactly as given, spaces and capitals included; only the session is
  // slugged.
  const TopicMapper m("pyx/Zelt Root", "Race 1 (Main)");
  EXPECT_EQ(m.root(), "pyx/Zelt Root");
  EXPECT_EQ(m.session(), "race-1-main");
  EXPECT_EQ(m.messages(Flag{.flag = "GREEN"}).at(0).topic, "pyx/Zelt Root/race-1-main/flag");

  // A punctuation-only session leaves an empty topic level.
  EXPECT_EQ(TopicMapper("pyx/zelt", "***").messages(Flag{}).at(0).topic, "pyx/zelt//flag");
}

// Payload keys come out in alphabetical order, and absent optionals are left out. Session, entry,
// classification, flag and lap messages are retained with a last field of 1. msg is not retained
// but still carries 1, and pass and loop carry false and 0.
TEST(TopicMapper, EveryRecordKind) {
  struct Case {
    const char* name;
    TimingRecord record;
    std::vector<MqttMessage> expected;
  };
  const std::vector<Case> cases = {
      {"full session",
       SessionInfo{.competition = "Endurance Cup",
                   .meeting = "Summer Meeting",
                   .session = "Race 1",
                   .track = "Circuit Nord",
                   .startDate = kAt,
                   .rawStartTime = kRaw},
       {{"pyx/zelt/race-1/session",
         R"({"competition":"Endurance Cup","meeting":"Summer Meeting","session":"Race 1",)"
         R"("startTimeRaw":"15.06.2024 12:00:00.123","startTs":1718445600123,"track":"Circuit Nord"})",
         true, 1}}},
      // An empty object, not a failed write.
      {"empty session", SessionInfo{}, {{"pyx/zelt/race-1/session", "{}", true, 1}}},
      {"entry with drivers",
       Entry{.bib = "7",
             .car = "GT3 Coupé",
             .klass = "Pro",
             .team = "Team Blue",
             .drivers = {Driver{.country = "BEL", .first = "Anna", .last = "Lindqvist", .short_ = "LIN", .id = 12},
                         Driver{.last = "Moreau"}}},
       {{"pyx/zelt/race-1/entry/7",
         R"({"bib":"7","car":"GT3 Coupé","class":"Pro","drivers":[{"country":"BEL","first":"Anna",)"
         R"("id":12,"last":"Lindqvist","short":"LIN"},{"last":"Moreau"}],"team":"Team Blue"})",
         true, 1}}},
      {"entry without drivers or team",
       Entry{.bib = "8", .car = "Proto"},
       {{"pyx/zelt/race-1/entry/8", R"({"bib":"8","car":"Proto","drivers":[]})", true, 1}}},
      {"result, three fields",
       Result{.bib = "7", .rank = 1, .laps = 12},
       {{"pyx/zelt/race-1/classification/7", R"({"bib":"7","laps":12,"rank":1})", true, 1}}},
      {"result, every field",
       Result{.bib = "7",
              .rank = 1,
              .pos = 2,
              .startPos = 3,
              .laps = 12,
              .timeMs = 1234567,
              .bestTimeMs = 98765,
              .bestLap = 5,
              .lastTimeMs = 99001,
              .lastLap = 12,
              .gapMs = 0,
              .diffMs = -1},
       {{"pyx/zelt/race-1/classification/7",
         R"({"bestLap":5,"bestTimeMs":98765,"bib":"7","diffMs":-1,"gapMs":0,"laps":12,"lastLap":12,)"
         R"("lastTimeMs":99001,"pos":2,"rank":1,"startPos":3,"timeMs":1234567})",
         true, 1}}},
      {"finish pass with lap time",
       Pass{.id = "p1",
            .date = kAt,
            .rawDate = kRaw,
            .bib = "7",
            .lap = 12,
            .driver = 2,
            .split = Split::finish,
            .sectionMs = 31234,
            .speedKmh = 245.1,
            .lapMs = 98765},
       {{"pyx/zelt/race-1/car/7/pass",
         R"({"bib":"7","driver":2,"lap":12,"lapMs":98765,"sectionMs":31234,"speedKmh":245.1,"split":"F",)"
         R"("ts":1718445600123,"tsRaw":"15.06.2024 12:00:00.123"})",
         false, 0},
        {"pyx/zelt/race-1/car/7/lap",
         R"({"bib":"7","driver":2,"lap":12,"lapMs":98765,"ts":1718445600123,"tsRaw":"15.06.2024 12:00:00.123"})",
         true, 1}}},
      {"sector pass", Pass{.id = "p2", .bib = "7", .split = Split::pitIn, .speedKmh = 80.0},
       {{"pyx/zelt/race-1/car/7/pass", R"({"bib":"7","speedKmh":80,"split":"PI"})", false, 0}}},
      {"flag",
       Flag{.id = "f1", .date = kAt, .rawDate = kRaw, .flag = "YELLOW", .level = "double", .sector = "3"},
       {{"pyx/zelt/race-1/flag",
         R"({"flag":"YELLOW","level":"double","sector":"3","ts":1718445600123,"tsRaw":"15.06.2024 12:00:00.123"})",
         true, 1}}},
      {"bare flag", Flag{}, {{"pyx/zelt/race-1/flag", R"({"flag":""})", true, 1}}},
      {"message",
       RaceMessage{.id = "m1", .date = kAt, .rawDate = kRaw, .text = "Car 7 / drive-through", .type = "penalty"},
       {{"pyx/zelt/race-1/msg",
         R"({"text":"Car 7 \/ drive-through","ts":1718445600123,"tsRaw":"15.06.2024 12:00:00.123","type":"penalty"})",
         false, 1}}},
      {"loop",
       LoopCrossing{.id = "l1", .date = kAt, .rawDate = kRaw, .bib = "7", .loopId = "L3", .group = "pit"},
       {{"pyx/zelt/race-1/car/7/loop",
         R"({"bib":"7","group":"pit","loopId":"L3","ts":1718445600123,"tsRaw":"15.06.2024 12:00:00.123"})",
         false, 0}}},
  };
  // The expectations also show the following. An entry always has a drivers array, even []. A flag
  // always has its flag key, even when empty. A forward slash inside a string is written as \/,
  // and a speed of 80.0 prints as 80.
  const TopicMapper m = mapper();
  for (const auto& c : cases) {
    EXPECT_EQ(m.messages(c.record), c.expected) << c.name;
  }
}

// The lap message follows the pass only when the split is finish and lapMs is present; a lapMs of
// 0 still counts. Any other split, or no split, gives the pass alone.
TEST(TopicMapper, LapMessageOnlyForFinishWithLapTime) {
  struct Case {
    std::optional<Split> split;
    std::optional<std::int64_t> lapMs;
    std::vector<std::string> topics;
  };
  const std::string pass = "pyx/zelt/race-1/car/9/pass";
  const std::string lap = "pyx/zelt/race-1/car/9/lap";
  const std::vector<Case> cases = {
      {Split::finish, 98000, {pass, lap}},
      {Split::finish, 0, {pass, lap}},
      {Split::finish, std::nullopt, {pass}},
      {Split::sector2, 98000, {pass}},
      {Split::sector1, 98000, {pass}},
      {Split::pitOut, 98000, {pass}},
      {std::nullopt, 98000, {pass}},
  };
  const TopicMapper m = mapper();
  for (const auto& c : cases) {
    std::vector<std::string> topics;
    for (const auto& msg : m.messages(Pass{.bib = "9", .lap = 3, .split = c.split, .lapMs = c.lapMs})) {
      topics.push_back(msg.topic);
    }
    // On failure the split prints as its raw text or none, and an absent lapMs prints as -1.
    EXPECT_EQ(topics, c.topics) << (c.split ? rawValue(*c.split) : "none") << " " << c.lapMs.value_or(-1);
  }

  // appendMessages adds to what the caller's vector already holds.
  std::vector<MqttMessage> out(1);
  m.appendMessages(Pass{.bib = "9", .split = Split::finish, .lapMs = 1}, out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1].topic, pass);
  EXPECT_EQ(out[2].topic, lap);
}

// ts appears only when there is an instant, and tsRaw only when the raw text is non-empty. The two
// are independent, and an instant before the epoch prints as -1.
TEST(TopicMapper, TimestampKeys) {
  struct Case {
    std::optional<Instant> date;
    std::string rawDate;
    std::string passPayload;
    std::string lapPayload;
  };
  const std::vector<Case> cases = {
      {kAt, kRaw, R"({"bib":"7","lapMs":1,"split":"F","ts":1718445600123,"tsRaw":"15.06.2024 12:00:00.123"})",
       R"({"bib":"7","lapMs":1,"ts":1718445600123,"tsRaw":"15.06.2024 12:00:00.123"})"},
      // Unparseable text: kept, without an instant.
      {std::nullopt, "31.02.2024 xx", R"({"bib":"7","lapMs":1,"split":"F","tsRaw":"31.02.2024 xx"})",
       R"({"bib":"7","lapMs":1,"tsRaw":"31.02.2024 xx"})"},
      {std::nullopt, "", R"({"bib":"7","lapMs":1,"split":"F"})", R"({"bib":"7","lapMs":1})"},
      {Instant{std::chrono::milliseconds{-1}}, "", R"({"bib":"7","lapMs":1,"split":"F","ts":-1})",
       R"({"bib":"7","lapMs":1,"ts":-1})"},
  };
  const TopicMapper m = mapper();
  for (const auto& c : cases) {
    // The lap payload drops split but keeps the same timestamp keys as the pass.
    const auto msgs = m.messages(Pass{.date = c.date, .rawDate = c.rawDate, .bib = "7", .split = Split::finish, .lapMs = 1});
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].payload, c.passPayload);
    EXPECT_EQ(msgs[1].payload, c.lapPayload);
  }
}

TEST(TopicMapper, SpeedAsFixedThreeDecimals) {
  char tie[32];
  std::snprintf(tie, sizeof tie, "%.3f", 245.1235);  // whichever way the stored value rounds
  struct Case {
    double speed;
    std::string expected;  // the speedKmh member, or "" when left out
  };
  const std::vector<Case> cases = {
      {245.12349, R"("speedKmh":245.123)"},
      {245.1235, std::string(R"("speedKmh":)") + tie},
      {245.1, R"("speedKmh":245.1)"},
      {245.0, R"("speedKmh":245)"},
      {0.0004, R"("speedKmh":0)"},
      {-0.0, R"("speedKmh":0)"},
      // JSON has no form for these: the speed is dropped, the pass kept.
      {std::numeric_limits<double>::quiet_NaN(), ""},
      {std::numeric_limits<double>::infinity(), ""},
      {-std::numeric_limits<double>::infinity(), ""},
  };
  const TopicMapper m = mapper();
  for (const auto& c : cases) {
    const std::string expected =
        c.expected.empty() ? R"({"bib":"7","lap":4})" : R"({"bib":"7","lap":4,)" + c.expected + "}";
    // The pass has no date, split or lapMs, so only bib, lap and possibly speedKmh appear, and one
    // message comes back.
    EXPECT_EQ(m.messages(Pass{.bib = "7", .lap = 4, .speedKmh = c.speed}).at(0).payload, expected) << c.speed;
  }
}

// Bibs are neither slugged nor escaped in topics. A slash adds a topic level, and + and #, which
// MQTT treats as wildcards in subscriptions, go in as they are. The payload escapes only the
// slash.
TEST(TopicMapper, BibsGoIntoTopicsVerbatim) {
  struct Case {
    std::string bib;
    std::string topic;
    std::string payload;
  };
  const std::vector<Case> cases = {
      {"12/A", "pyx/zelt/race-1/car/12/A/pass", R"({"bib":"12\/A"})"},
      {"", "pyx/zelt/race-1/car//pass", R"({"bib":""})"},
      {"7+", "pyx/zelt/race-1/car/7+/pass", R"({"bib":"7+"})"},
      {"#1", "pyx/zelt/race-1/car/#1/pass", R"({"bib":"#1"})"},
      {"Ø 5", "pyx/zelt/race-1/car/Ø 5/pass", R"({"bib":"Ø 5"})"},
      // Text that is not UTF-8 cannot be written: the payload becomes {}.
      {"7\xff", "pyx/zelt/race-1/car/7\xff/pass", "{}"},
  };
  const TopicMapper m = mapper();
  for (const auto& c : cases) {
    // Without a finish split, each case yields exactly one pass message.
    const auto msgs = m.messages(Pass{.bib = c.bib});
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].topic, c.topic);
    EXPECT_EQ(msgs[0].payload, c.payload);
  }
  // The same verbatim rule holds for entry, classification and loop topics, where 12/A again spans
  // two levels.
  EXPECT_EQ(m.messages(Entry{.bib = "12/A"}).at(0).topic, "pyx/zelt/race-1/entry/12/A");
  EXPECT_EQ(m.messages(Result{.bib = "12/A"}).at(0).topic, "pyx/zelt/race-1/classification/12/A");
  EXPECT_EQ(m.messages(LoopCrossing{.bib = "12/A"}).at(0).topic, "pyx/zelt/race-1/car/12/A/loop");
}

}  // namespace
}  // namespace pyx
