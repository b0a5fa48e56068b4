// Kafka envelope decoder: every record kind, the value readers on strings,
// numbers and booleans, driver slots, and the envelopes that give nothing.
#include "core/feed/kafka_envelope_decoder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace pyx {
namespace {

using namespace std::chrono;

// A single static decoder, built on first use, serves every test through its const decode.
const KafkaEnvelopeDecoder& decoder() {
  static const KafkaEnvelopeDecoder instance("Europe/Brussels");
  return instance;
}

std::string envelope(std::string_view type, std::string_view data) {
  // Nothing is escaped, so `type` must be plain text and `data` must already be JSON text.
  return std::string(R"({"type":")") + std::string(type) + R"(","data":)" + std::string(data) + "}";
}

// The pass decoded from `data`; a failed test when the envelope gives nothing
// or another kind of record.
Pass passOf(std::string_view data) {
  // On failure the test is marked failed and a default Pass is returned, so the caller's field
  // check still runs and shows the difference.
  const auto record = decoder().decode(envelope("pass", data));
  if (!record || !std::holds_alternative<Pass>(*record)) {
    ADD_FAILURE() << "no pass from " << data;
    return Pass{};
  }
  return std::get<Pass>(*record);
}

// 24.06.2023 16:30:05.120 in Brussels (summer time, UTC+2).
const Instant kDate = sys_days{2023y / June / 24} + 14h + 30min + 5s + 120ms;

TEST(KafkaEnvelopeDecoder, DecodesEveryRecordKind) {
  // One case for each envelope type string: pass, flag, msge, tlw, session, entry, result. Numbers
  // are read from JSON strings and numbers alike ("LP":"12", "DR":2, a driver Id of "11" or 12),
  // and "I2" maps to Split::sector2.
  const std::vector<std::pair<std::string, TimingRecord>> cases = {
      {envelope("pass", R"({"ID":"p1","DT":"24.06.2023 16:30:05.120","BB":"7","LP":"12","DR":2,"ST":"I2",
                            "IT":"31456","VE":"245.5","LT":"93456"})"),
       Pass{.id = "p1",
            .date = kDate,
            .rawDate = "24.06.2023 16:30:05.120",
            .bib = "7",
            .lap = 12,
            .driver = 2,
            .split = Split::sector2,
            .sectionMs = 31456,
            .speedKmh = 245.5,
            .lapMs = 93456}},
      {envelope("flag", R"({"ID":"f1","DT":"24.06.2023 16:30:05.120","FL":"YELLOW","LV":"2","FI":"S3"})"),
       Flag{.id = "f1",
            .date = kDate,
            .rawDate = "24.06.2023 16:30:05.120",
            .flag = "YELLOW",
            .level = "2",
            .sector = "S3"}},
      {envelope("msge",
                R"({"ID":"m1","DT":"24.06.2023 16:30:05.120","ME":"Car 7 / track limits","MT":"INFO"})"),
       RaceMessage{.id = "m1",
                   .date = kDate,
                   .rawDate = "24.06.2023 16:30:05.120",
                   .text = "Car 7 / track limits",
                   .type = "INFO"}},
      {envelope("tlw", R"({"ID":"t1","DT":"24.06.2023 16:30:05.120","BB":"7","TID":"L12","TSG":"PIT"})"),
       LoopCrossing{.id = "t1",
                    .date = kDate,
                    .rawDate = "24.06.2023 16:30:05.120",
                    .bib = "7",
                    .loopId = "L12",
                    .group = "PIT"}},
      {envelope("session", R"({"Competition":"Endurance Cup","Meeting":"Summer 24h","Session":"Race",
                               "Track":"Circuit","StartTime":"24.06.2023 16:30:05.120"})"),
       SessionInfo{.competition = "Endurance Cup",
                   .meeting = "Summer 24h",
                   .session = "Race",
                   .track = "Circuit",
                   .startDate = kDate,
                   .rawStartTime = "24.06.2023 16:30:05.120"}},
      {envelope("entry", R"({"Bib":"7","Car":"GT3","Class":"PRO","Team":"Blue",
                             "Driver1":{"Country":"BEL","First":"Ann","Last":"Peeters","Short":"PEE","Id":"11"},
                             "Driver2":{"Last":"Jansen","Id":12}})"),
       Entry{
           .bib = "7",
           .car = "GT3",
           .klass = "PRO",
           .team = "Blue",
           .drivers = {Driver{.country = "BEL", .first = "Ann", .last = "Peeters", .short_ = "PEE", .id = 11},
                       Driver{.last = "Jansen", .id = 12}}}},
      {envelope("result", R"({"Bib":"7","Rank":1,"Pos":"1","StartPos":3,"Laps":"54","Time":5012345,
                              "BestTime":"92001","BestLap":17,"LastTime":93456,"LastLap":54,"Gap":0,"Diff":"-1200"})"),
       Result{.bib = "7",
              .rank = 1,
              .pos = 1,
              .startPos = 3,
              .laps = 54,
              .timeMs = 5012345,
              .bestTimeMs = 92001,
              .bestLap = 17,
              .lastTimeMs = 93456,
              .lastLap = 54,
              .gapMs = 0,
              .diffMs = -1200}},
  };
  for (const auto& [bytes, expected] : cases) {
    EXPECT_EQ(decoder().decode(bytes), expected) << bytes;
  }
}

TEST(KafkaEnvelopeDecoder, MissingMembersLeaveFieldsEmptyOrAbsent) {
  // Missing or unknown members still yield a record of the right kind, equal to its default.
  EXPECT_EQ(decoder().decode(envelope("pass", "{}")), TimingRecord(Pass{}));
  EXPECT_EQ(decoder().decode(envelope("session", "{}")), TimingRecord(SessionInfo{}));
  EXPECT_EQ(decoder().decode(envelope("entry", R"({"Unknown":1})")), TimingRecord(Entry{}));
}

TEST(KafkaEnvelopeDecoder, TextReader) {
  // Read through the bib (empty text when absent) and the flag level
  // (absent stays absent).
  const std::vector<std::pair<std::string, std::string>> bibs = {
      {"12", "12"},
      {"12.0", "12"},
      {"-3", "-3"},
      {"1e20", "100000000000000000000"},
      {"18446744073709551615", "18446744073709551615"},
      {"-0.0", "0"},
      {"245.5", "245.5"},
      {"0.1", "0.1"},
      {"1e400", ""},  // overflows to infinity: no digits to give
      {"0e400", "0"},  // zero, whatever the exponent
      {"true", "1"},
      {"false", "0"},
      {R"(" 12 ")", " 12 "},
      {R"("\n12\t")", "\n12\t"},
      {R"("")", ""},
      {"null", ""},
      {"[12]", ""},
      {R"({"v":12})", ""},
  };
  for (const auto& [json, bib] : bibs) {
    EXPECT_EQ(passOf(R"({"BB":)" + json + "}").bib, bib) << json;
  }

  const auto level = [](std::string_view json) -> std::optional<std::string> {
    const auto record = decoder().decode(envelope("flag", R"({"LV":)" + std::string(json) + "}"));
    // A failed decode maps to "<no record>", so it cannot pass for an expected nullopt.
    return record ? std::get<Flag>(*record).level : std::optional<std::string>("<no record>");
  };
  // Empty text and null both leave the level absent, but a single space is kept.
  EXPECT_EQ(level(R"("")"), std::nullopt);
  EXPECT_EQ(level("null"), std::nullopt);
  EXPECT_EQ(level(R"(" ")"), " ");
  EXPECT_EQ(level("3"), "3");
}

TEST(KafkaEnvelopeDecoder, IntegerReader) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // JSON numbers are truncated toward zero (5.9 gives 5, -5.9 gives -5) and must fit int64. -2^63
  // is exact as a double and passes, while 2^63 does not. String values follow the strict text
  // rule instead, so "5.0" and padded strings fail even though 5.9 as a number passes.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> laps = {
      {"5", 5},
      {R"("5")", 5},
      {R"("+5")", 5},
      {R"("-5")", -5},
      {"5.9", 5},
      {"-5.9", -5},
      {"1e3", 1000},
      {"true", 1},
      {"false", 0},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", std::nullopt},  // fits only unsigned
      {"18446744073709551615", std::nullopt},
      {"-9.223372036854775808e18", kMin},         // -2^63 as a double
      {"9.223372036854775808e18", std::nullopt},  // 2^63 as a double
      {"1e19", std::nullopt},
      {"-1e19", std::nullopt},
      {"1e400", std::nullopt},
      {"0e400", 0},
      {R"(" 5")", std::nullopt},
      {R"("5 ")", std::nullopt},
      {R"("5.0")", std::nullopt},
      {R"("1:23.456")", std::nullopt},
      {R"("9223372036854775808")", std::nullopt},
      {R"("")", std::nullopt},
      {"null", std::nullopt},
      {"[5]", std::nullopt},
  };
  for (const auto& [json, lap] : laps) {
    EXPECT_EQ(passOf(R"({"LP":)" + json + "}").lap, lap) << json;
  }
}

TEST(KafkaEnvelopeDecoder, RealReader) {
  // String values follow parseFeedReal: exponents and hex are taken, while padding, a comma or
  // empty text give nothing. A zero mantissa with a huge exponent stays 0 rather than overflowing.
  const std::vector<std::pair<std::string, std::optional<double>>> speeds = {
      {"245.5", 245.5},
      {R"("245.5")", 245.5},
      {"245", 245.0},
      {R"("2.455e2")", 245.5},
      {R"("0x10")", 16.0},
      {"true", 1.0},
      {"0e400", 0.0},
      {"-0E999", 0.0},
      {R"(" 245.5")", std::nullopt},
      {R"("245.5 ")", std::nullopt},
      {R"("245,5")", std::nullopt},
      {R"("")", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& [json, speed] : speeds) {
    EXPECT_EQ(passOf(R"({"VE":)" + json + "}").speedKmh, speed) << json;
  }
}

TEST(KafkaEnvelopeDecoder, SplitTakesOnlyExactCodes) {
  // Codes must match exactly, case and length included. A number is not a code.
  const std::vector<std::pair<std::string, std::optional<Split>>> splits = {
      {R"("F")", Split::finish}, {R"("PO")", Split::pitOut}, {R"("f")", std::nullopt},
      {R"(" F")", std::nullopt}, {R"("FIN")", std::nullopt}, {"1", std::nullopt},
  };
  for (const auto& [json, split] : splits) {
    EXPECT_EQ(passOf(R"({"ST":)" + json + "}").split, split) << json;
  }
}

// rawDate keeps the value as text, a number's digits included. date is set only when that text
// matches the feed pattern exactly; padding is not trimmed.
TEST(KafkaEnvelopeDecoder, TimestampReader) {
  const Pass text = passOf(R"({"DT":"24.06.2023 16:30:05.120"})");
  EXPECT_EQ(text.date, kDate);
  EXPECT_EQ(text.rawDate, "24.06.2023 16:30:05.120");

  const Pass number = passOf(R"({"DT":24062023163005})");
  EXPECT_EQ(number.rawDate, "24062023163005");
  EXPECT_EQ(number.date, std::nullopt);

  const Pass iso = passOf(R"({"DT":"2023-06-24T16:30:05"})");
  EXPECT_EQ(iso.rawDate, "2023-06-24T16:30:05");
  EXPECT_EQ(iso.date, std::nullopt);

  const Pass padded = passOf(R"({"DT":" 24.06.2023 16:30:05.120"})");
  EXPECT_EQ(padded.rawDate, " 24.06.2023 16:30:05.120");
  EXPECT_EQ(padded.date, std::nullopt);

  // An empty StartTime leaves both the raw text and the parsed date absent, so the session equals
  // the default.
  const auto session = decoder().decode(envelope("session", R"({"StartTime":""})"));
  ASSERT_TRUE(session);
  EXPECT_EQ(std::get<SessionInfo>(*session), SessionInfo{});
}

TEST(KafkaEnvelopeDecoder, DriversComeFromObjectSlotsInSlotOrder) {
  const auto driversOf = [](std::string_view data) {
    const auto record = decoder().decode(envelope("entry", data));
    return record ? std::get<Entry>(*record).drivers : std::vector<Driver>{};
  };
  const Driver lindqvist{.last = "Lindqvist"};
  const Driver moreau{.short_ = "MOR"};

  // Only object values count. A string in slot 2 is skipped, leaving just the slot-3 driver.
  EXPECT_EQ(driversOf(R"({"Driver2":"Jansen","Driver3":{"Last":"Lindqvist"}})"), std::vector{lindqvist});
  // Slot 1 holds no name, slot 5 does not exist, members out of slot order.
  EXPECT_EQ(driversOf(R"({"Driver4":{"Short":"MOR"},"Driver5":{"Last":"X"},"Driver1":{"Country":"BEL","Id":3},
                         "Driver3":{"Last":"Lindqvist"},"Driver2":[{"Last":"Y"}],"Driver":{"Last":"Z"},
                         "Driver01":{"Last":"W"}})"),
            (std::vector{lindqvist, moreau}));
  // Empty name strings count as no name, so this slot is dropped too.
  EXPECT_EQ(driversOf(R"({"Driver1":{"First":"","Last":"","Short":""}})"), std::vector<Driver>{});
}

TEST(KafkaEnvelopeDecoder, LastOfRepeatedKeysCounts) {
  // When a key repeats, the last one counts, including "type", which decides the record kind.
  EXPECT_EQ(passOf(R"({"BB":"1","BB":"2"})").bib, "2");
  EXPECT_EQ(decoder().decode(R"({"type":"flag","type":"pass","data":{"BB":"9"}})"),
            TimingRecord(Pass{.bib = "9"}));
}

TEST(KafkaEnvelopeDecoder, OtherEnvelopeMembersAreIgnored) {
  // Extra members are ignored, and "type" may come after "data".
  EXPECT_EQ(decoder().decode(R"({"v":2,"data":{"BB":"9"},"source":{"x":[1,2]},"type":"pass"})"),
            TimingRecord(Pass{.bib = "9"}));
}

TEST(KafkaEnvelopeDecoder, GivesNothingForWhatIsNotAnEnvelope) {
  // Input must be exactly one strict JSON object whose "type" is a known lowercase string and
  // whose "data" is an object. Trailing bytes, single quotes, trailing commas, comments, leading
  // zeros, NaN or invalid UTF-8 all give nothing.
  const std::vector<std::string> rejected = {
      "",
      "   ",
      "not json",
      R"({"type":"pass","data":{"BB":"7"})",  // truncated
      R"({"type":"pass","data":{"BB":"7"}} x)",
      R"({"type":"pass","data":{"BB":"7"}}{})",
      "[]",
      R"([{"type":"pass","data":{}}])",
      "12",
      R"("pass")",
      "null",
      "{}",
      R"({"data":{}})",
      R"({"type":"pass"})",
      R"({"type":"PASS","data":{}})",
      R"({"type":"Pass","data":{}})",
      R"({"type":" pass","data":{}})",
      R"({"type":"lap","data":{}})",
      R"({"type":"","data":{}})",
      R"({"type":1,"data":{}})",
      R"({"type":null,"data":{}})",
      R"({"type":["pass"],"data":{}})",
      R"({"type":"pass","data":[]})",
      R"({"type":"pass","data":"BB=7"})",
      R"({"type":"pass","data":null})",
      // Not strict JSON.
      R"({'type':'pass','data':{}})",
      R"({"type":"pass","data":{},})",
      R"({"type":"pass",/* c */"data":{}})",
      R"({"type":"pass","data":{"LP":05}})",
      R"({"type":"pass","data":{"LP":NaN}})",
      "{\"type\":\"pass\",\"data\":{\"BB\":\"\xff\"}}",
      std::string(R"({"type":"pass","data":{}})") + '\0',
  };
  for (const auto& bytes : rejected) {
    EXPECT_EQ(decoder().decode(bytes), std::nullopt) << bytes;
  }
}

TEST(KafkaEnvelopeDecoder, RefusesDeepNestingWithoutCrashing) {
  // 100000 levels of nesting are refused with nothing rather than recursing without limit. The
  // same holds under an otherwise ignored member inside data.
  EXPECT_EQ(decoder().decode(std::string(100000, '[')), std::nullopt);
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(decoder().decode(deep), std::nullopt);
  EXPECT_EQ(decoder().decode(envelope("pass", R"({"BB":"7","x":)" + deep + "}")), std::nullopt);
  EXPECT_EQ(decoder().decode(std::string(100000, '{')), std::nullopt);
}

TEST(KafkaEnvelopeDecoder, RefusesEnvelopesAboveTheSizeLimit) {
  // The same envelope just at and just above the limit, padded with an
  // ignored member.
  const auto padded = [](std::size_t size) {
    const std::string head = R"({"type":"pass","data":{"BB":"7"},"pad":")";
    // The 2 covers the closing quote and brace, so the result is exactly `size` bytes. `size` must
    // be at least head.size() + 2.
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
  };
  const std::string atLimit = padded(KafkaEnvelopeDecoder::kMaxEnvelopeBytes);
  ASSERT_EQ(atLimit.size(), KafkaEnvelopeDecoder::kMaxEnvelopeBytes);
  EXPECT_EQ(decoder().decode(atLimit), TimingRecord(Pass{.bib = "7"}));
  EXPECT_EQ(decoder().decode(padded(KafkaEnvelopeDecoder::kMaxEnvelopeBytes + 1)), std::nullopt);
}

TEST(KafkaEnvelopeDecoder, ReadsTimesInItsZone) {
  EXPECT_EQ(decoder().timeZone(), "Europe/Brussels");
  const KafkaEnvelopeDecoder utc("Etc/UTC");
  const auto record = utc.decode(envelope("pass", R"({"DT":"24.06.2023 16:30:05.120"})"));
  ASSERT_TRUE(record);
  // The Etc/UTC decoder reads the same wall text with no offset, so it lands 2 h after the
  // Brussels summer reading.
  EXPECT_EQ(std::get<Pass>(*record).date, kDate + 2h);
}

}  // namespace
}  // namespace pyx
