// Both encodings of the simulator against the bridge's own decoders: every
// record of whole sessions, and records with the awkward values a generator
// rarely makes, come back equal from the XML document (inside its archive)
// and from the Kafka envelope. Also the feed's wall-clock text around the
// changes of summer time.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "archive/update_archive.h"
#include "sim/archive_writer.h"
#include "sim/envelope.h"
#include "sim/feed_time_text.h"
#include "sim/race_generator.h"
#include "sim/update_document.h"
#include "core/feed/feed_time.h"
#include "core/feed/kafka_envelope_decoder.h"
#include "core/feed/swiss_timing_parser.h"

namespace pyx::sim {
namespace {

using namespace std::chrono;

// Builds one parser and one decoder per process, both in the feed's zone, and checks two paths:
// the whole list as a single XML document, then each record alone as its own Kafka envelope. An
// ASSERT failing here returns from this helper only, not from the calling test, so callers that
// loop must check for failure themselves.
void expectBothDecodeTo(const std::vector<TimingRecord>& records) {
  static const SwissTimingParser parser(kFeedZone);
  static const KafkaEnvelopeDecoder decoder(kFeedZone);
  const auto parsed = parser.parse(encodeUpdateDocument(records));
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(*parsed, records);
  for (const TimingRecord& record : records) {
    const std::string envelope = encodeEnvelope(record);
    const auto decoded = decoder.decode(envelope);
    ASSERT_TRUE(decoded) << envelope;
    EXPECT_EQ(*decoded, record) << envelope;
  }
}

// Two sessions from the same seed: one that ends after 5 laps and one with no lap count, which
// ends by its 25 minutes. The session name carries non-ASCII letters and an en dash to exercise
// UTF-8 in both encodings.
TEST(FeedEncoding, WholeSessionsDecodeAlikeFromBothFeeds) {
  for (const auto& laps : {std::optional<std::int64_t>(5), std::optional<std::int64_t>()}) {
    RaceGenerator generator(RaceSettings{.seed = 11,
                                         .cars = 40,
                                         .laps = laps,
                                         .durationMs = 25 * 60'000,
                                         .session = "Free Practice 2 – Ümraniye",
                                         .start = Instant(milliseconds(1'700'000'000'123))});
    while (auto update = generator.next()) {
      expectBothDecodeTo(update->records);
      // Stops at the first failing update, since a session has many updates and a broken encoding
      // would otherwise repeat the same failure for each of them.
      if (testing::Test::HasFailure()) return;
    }
  }
}

TEST(FeedEncoding, AwkwardValuesDecodeAlike) {
  const FeedDateParser dates(kFeedZone);
  // Records with every optional left empty (SessionInfo{}, Pass{}), with XML-special characters,
  // quotes, a tab and CR LF in text, a negative driver id, a rank of 0, negative and INT64_MAX
  // times, and speeds as small as 1e-7. All must round-trip exactly through both encodings.
  const std::vector<TimingRecord> records = {
      SessionInfo{},
      SessionInfo{.session = "Race <1> & \"2\" / 'main'", .rawStartTime = "not a time"},
      Entry{
          .bib = "12/A",
          .drivers = {Driver{.first = "Zoé"}, Driver{.last = "O'Neil & Søn"}, Driver{.short_ = "X", .id = -3},
                      Driver{.country = "BEL", .first = "A", .last = "B", .short_ = "C", .id = 4}}},
      Result{.bib = "7"},
      Result{.bib = "8", .rank = 0, .gapMs = -1, .diffMs = INT64_MAX},
      Pass{},
      Pass{.id = "P1",
           .date = dates.parse("26.03.2023 03:00:00.000"),
           .rawDate = "26.03.2023 03:00:00.000",
           .bib = "99",
           .lap = 1,
           .driver = 4,
           .split = Split::pitIn,
           .sectionMs = 0,
           .speedKmh = 245.12349,
           .lapMs = 1},
      Pass{.bib = "5", .speedKmh = 1e-7},
      Pass{.bib = "5", .speedKmh = 300},
      Flag{.id = "F9", .flag = "YELLOW", .level = "SECTOR", .sector = "S2"},
      RaceMessage{.text = "Car 12/A: track limits at turn 4 <warning>\ttab\r\nnext line",
                  .type = "RACE_CONTROL"},
      LoopCrossing{.bib = "12/A", .loopId = "PIT-IN", .group = "PIT"},
  };
  expectBothDecodeTo(records);
}

// The document goes into an archive under an entry name of its own. readUpdateArchive must give
// back exactly the same text.
TEST(FeedEncoding, DocumentSurvivesItsArchive) {
  const std::string document = encodeUpdateDocument(std::vector<TimingRecord>{Pass{.bib = "7"}});
  const auto archive = zipDocument("X_UPDATE_V_000001.XML", document);
  ASSERT_TRUE(archive) << archive.error();
  const auto read = readUpdateArchive(*archive);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, document);
}

TEST(FeedTimeFormatter, WallClockInTheFeedZone) {
  struct Case {
    std::int64_t utcMs;
    const char* text;
  };
  // 2023: summer time from 26 March 01:00 UTC to 29 October 01:00 UTC.
  const std::vector<Case> cases = {
      {1687617005120, "24.06.2023 16:30:05.120"},  // summer, +2
      {1672531200000, "01.01.2023 01:00:00.000"},  // winter, +1, across the year end
      {1679792399999, "26.03.2023 01:59:59.999"},  // last instant before summer time
      {1679792400000, "26.03.2023 03:00:00.000"},  // 02:00 to 02:59 never happens
      {1698539400000, "29.10.2023 02:30:00.000"},  // first 02:30
      {1698543000000, "29.10.2023 02:30:00.000"},  // and the repeated one
      {0, "01.01.1970 01:00:00.000"},
  };
  // Worked case: 1687617005120 ms is 14:30:05.120 UTC, which shows as 16:30:05.120 at +2. The two
  // 29 October cases are 3,600,000 ms apart but print the same text: the first falls before the
  // change (+2) and the second after it (+1).
  const FeedTimeFormatter formatter(kFeedZone);
  for (const auto& c : cases) {
    EXPECT_EQ(formatter.format(Instant(milliseconds(c.utcMs))), c.text) << c.utcMs;
  }
}

}  // namespace
}  // namespace pyx::sim
