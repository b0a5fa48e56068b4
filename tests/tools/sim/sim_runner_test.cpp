// The runner with a fake clock and an in-memory Kafka producer: every update
// reaches both feeds and the stamp log, pacing follows the speed, the Kafka
// side pauses and resumes while archives go on, a stop ends the run, Kafka
// trouble is reported once, a failed archive write ends the run, and
// injected files join the feeds in sequence with an answer each.
#include "sim/sim_runner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "archive/update_archive.h"
#include "peers/process.h"
#include "sim/envelope.h"
#include "core/feed/feed_time.h"
#include "core/feed/kafka_envelope_decoder.h"
#include "core/feed/swiss_timing_parser.h"

namespace pyx::sim {
namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

// Waits return at once; `onUpdate` runs as each update is stamped, which is
// once per update, before it is sent.
class FakeClock final : public SimClock {
 public:
  Steady::time_point now() override { return now_; }
  std::int64_t wallMicros() override {
    // The hook gets the 0-based index of the update being stamped, so a test can act just before
    // that update is sent.
    if (onUpdate) onUpdate(stamped_);
    // Stamps count up by one per call: 1'000'000 for update 0, 1'000'001 for update 1, and so on.
    return 1'000'000 + stamped_++;
  }
  bool sleepUntil(Steady::time_point deadline, SimControl& control) override {
    // Each deadline is kept as its offset from the steady clock's epoch. Because now_ starts at
    // that epoch, the offset is the time since the run began, which the pacing test compares with
    // atMs / speed.
    waits.push_back(deadline - Steady::time_point());
    // Time jumps straight to the deadline, so no real time passes.
    now_ = deadline;
    // A stop asked for meanwhile makes the wait report false.
    return !control.stopRequested();
  }

  std::function<void(int update)> onUpdate;
  std::vector<Steady::duration> waits;

 private:
  Steady::time_point now_{};
  int stamped_ = 0;
};

// Keeps each accepted envelope in order. While refuseWith is set, every send fails with that text
// and nothing is kept.
class FakeProducer final : public EnvelopeProducer {
 public:
  std::expected<void, std::string> send(std::string_view envelope) override {
    if (refuseWith) return std::unexpected(*refuseWith);
    envelopes.emplace_back(envelope);
    return {};
  }
  std::optional<std::string> poll() override { return std::nullopt; }
  std::int64_t flush(std::chrono::milliseconds) override { return 0; }
  // Delivered is the number of kept envelopes. Poll and flush have nothing to report.
  std::int64_t delivered() const override { return static_cast<std::int64_t>(envelopes.size()); }
  std::int64_t failed() const override { return 0; }

  std::optional<std::string> refuseWith;
  std::vector<std::string> envelopes;
};

// A small fixed race: 20 cars, 2 laps, seed 5. The tests build a second generator from these same
// settings to know what to expect, so equal settings must give equal updates.
RaceSettings race() {
  return RaceSettings{
      .seed = 5, .cars = 20, .laps = 2, .start = *FeedDateParser(kFeedZone).parse("01.07.2023 14:00:00.000")};
}

// Drains a fresh generator to its end.
std::vector<SimUpdate> updatesOf(const RaceSettings& settings) {
  RaceGenerator generator(settings);
  std::vector<SimUpdate> updates;
  while (auto u = generator.next()) updates.push_back(std::move(*u));
  return updates;
}

// Wires a runner to real archive and stamp-log files in a temporary folder, plus the fake Kafka
// and the fake clock. The control's announcements and the runner's info and error lines are
// captured for checks.
struct Harness {
  test::TempDir temp;
  RaceGenerator generator{race()};
  UpdateArchiveWriter archives = *UpdateArchiveWriter::open(temp.path() / "changes");
  StampLog stamps = *StampLog::open(temp.path() / "stamps.log");
  FakeProducer kafka;
  FakeClock clock;
  std::vector<std::string> announced;
  SimControl control{[this](std::string_view line) { announced.emplace_back(line); }};
  std::vector<std::string> info;
  std::vector<std::string> errors;

  // Builds a runner over the harness's generator, sinks, clock and control, and runs it to its
  // end.
  std::expected<RunSummary, std::string> run(double speed, std::int64_t progressEvery = 0) {
    SimRunner runner(
        generator, SimSinks{.archives = &archives, .kafka = &kafka, .stamps = &stamps}, clock, control,
        RunnerOptions{.speed = speed, .progressEvery = progressEvery},
        [this](std::string_view l) { info.emplace_back(l); },
        [this](std::string_view l) { errors.emplace_back(l); });
    return runner.run();
  }

  // The records of every archive written, in version order.
  std::vector<TimingRecord> archivedRecords() const {
    const SwissTimingParser parser(kFeedZone);
    std::vector<TimingRecord> records;
    // Archives are numbered from 1 without a gap, so counting up to lastVersion visits every one.
    for (std::int64_t v = 1; v <= archives.lastVersion(); ++v) {
      std::ifstream in(archives.directory() / UpdateArchiveWriter::archiveName("PYXSIM", v),
                       std::ios::binary);
      const auto document = readUpdateArchive(std::string(std::istreambuf_iterator<char>(in), {}));
      auto parsed = parser.parse(document.value());
      records.insert(records.end(), parsed->begin(), parsed->end());
    }
    return records;
  }

  std::vector<TimingRecord> kafkaRecords() const {
    const KafkaEnvelopeDecoder decoder(kFeedZone);
    std::vector<TimingRecord> records;
    // Each envelope decodes to a single record, so these line up one for one with the archived
    // records.
    for (const auto& e : kafka.envelopes) records.push_back(decoder.decode(e).value());
    return records;
  }
};

// Records of updates from `from` up to but not including `to`, clipped to the list's end. For
// example, (expected, 30) gives everything from update 30 on.
std::vector<TimingRecord> recordsOf(const std::vector<SimUpdate>& updates, std::size_t from = 0,
                                    std::size_t to = SIZE_MAX) {
  std::vector<TimingRecord> records;
  for (std::size_t i = from; i < std::min(to, updates.size()); ++i) {
    records.insert(records.end(), updates[i].records.begin(), updates[i].records.end());
  }
  return records;
}

TEST(SimRunner, EveryUpdateReachesBothFeedsAndTheStampLog) {
  Harness h;
  const auto expected = updatesOf(race());
  // Speed 0, with an info line every 100 updates.
  const auto summary = h.run(0, 100);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_FALSE(summary->stopped);
  EXPECT_EQ(summary->updates, static_cast<std::int64_t>(expected.size()));
  // One archive is written per update.
  EXPECT_EQ(summary->archives, summary->updates);
  EXPECT_EQ(h.archivedRecords(), recordsOf(expected));
  EXPECT_EQ(h.kafkaRecords(), recordsOf(expected));
  EXPECT_TRUE(h.clock.waits.empty()) << "no waiting at full speed";
  // Integer division: 250 updates would give 2 progress lines.
  EXPECT_EQ(h.info.size(), expected.size() / 100);
  EXPECT_TRUE(h.errors.empty());

  // Update k is stamped 1'000'000 + k.
  std::string want;
  // The throttle carries state from one update to the next, so the expected lines must be built in
  // update order through a single throttle.
  ResultThrottle throttle;
  for (std::size_t k = 0; k < expected.size(); ++k)
    want += StampLog::lines(1'000'000 + k, expected[k].records, throttle);
  std::ifstream in(h.temp.path() / "stamps.log");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), want);
}

TEST(SimRunner, PacesUpdatesBySpeed) {
  // Two speeds check that deadlines scale: at 4.0, an update at 1000 ms is due at 250 ms.
  for (const double speed : {1.0, 4.0}) {
    Harness h;
    ASSERT_TRUE(h.run(speed));
    std::vector<Steady::duration> want;
    for (const SimUpdate& u : updatesOf(race())) {
      const auto due = std::chrono::duration_cast<Steady::duration>(
          std::chrono::duration<double, std::milli>(static_cast<double>(u.atMs) / speed));
      // Only updates later than the clock's present are waited for.
      if (due > (want.empty() ? Steady::duration::zero() : want.back())) want.push_back(due);
    }
    // Equality also shows the runner never waited for an update due at or before its last
    // deadline.
    EXPECT_EQ(h.clock.waits, want) << "speed " << speed;
  }
}

TEST(SimRunner, PausedKafkaSkipsEnvelopesWhileArchivesGoOn) {
  Harness h;
  const auto expected = updatesOf(race());
  // The toggle at update 10 pauses and the explicit set at 30 resumes. Updates 10 to 29 are
  // therefore archived but never sent.
  h.clock.onUpdate = [&h](int update) {
    if (update == 10) h.control.toggleKafkaPaused();
    if (update == 30) h.control.setKafkaPaused(false);
  };
  const auto summary = h.run(0);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(h.archivedRecords(), recordsOf(expected));
  std::vector<TimingRecord> sent = recordsOf(expected, 0, 10);
  const auto after = recordsOf(expected, 30);
  sent.insert(sent.end(), after.begin(), after.end());
  EXPECT_EQ(h.kafkaRecords(), sent);
  // Skipped counts envelopes, that is records, not updates.
  EXPECT_EQ(summary->envelopesSkipped, static_cast<std::int64_t>(recordsOf(expected, 10, 30).size()));
  // Each change of state is announced once through the control's callback.
  EXPECT_EQ(h.announced,
            (std::vector<std::string>{"kafka: paused (update archives go on)", "kafka: resumed"}));
}

TEST(SimRunner, StopEndsTheRunAfterTheCurrentUpdate) {
  Harness h;
  // The stop is asked for while update 4 is being stamped.
  h.clock.onUpdate = [&h](int update) {
    if (update == 4) h.control.requestStop();
  };
  const auto summary = h.run(1.0);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_TRUE(summary->stopped);
  // Update 4 still completes, so updates 0 to 4 make five updates and five archives.
  EXPECT_EQ(summary->updates, 5);
  EXPECT_EQ(h.archives.lastVersion(), 5);
}

TEST(SimRunner, KafkaRefusalsAreCountedAndReportedOnce) {
  Harness h;
  h.kafka.refuseWith = "not queued: Local: Queue full";
  const auto summary = h.run(0);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->envelopesRefused, summary->records);
  // One refusal per record, yet only a single error line.
  EXPECT_EQ(h.errors, std::vector<std::string>{"kafka: not queued: Local: Queue full"});
  EXPECT_EQ(summary->archives, summary->updates) << "the archives do not depend on Kafka";
}

TEST(SimRunner, AFailedArchiveWriteEndsTheRun) {
  Harness h;
  h.clock.onUpdate = [&h](int update) {
    // Updates 0 to 2 are archives 1 to 3. Removing the folder while update 3 is stamped makes
    // archive 4 fail to write, and the error names that file.
    if (update == 3) fs::remove_all(h.archives.directory());
  };
  const auto summary = h.run(0);
  ASSERT_FALSE(summary);
  EXPECT_NE(summary.error().find("PYXSIM_UPDATE_V_000004.ZIP"), std::string::npos) << summary.error();
}

TEST(SimRunner, InjectionsJoinTheFeedsInSequenceAndEachIsAnswered) {
  Harness h;
  const auto expected = updatesOf(race());
  const fs::path archive = h.temp.path() / "broken.zip";
  const fs::path envelope = h.temp.path() / "envelope.json";
  const fs::path missing = h.temp.path() / "missing";
  // Arbitrary bytes: the injected archive is written as it is, and the test expects no check that
  // it is a ZIP.
  std::ofstream(archive) << "not a zip";
  // These 11 bytes are the size the answer line reports.
  std::ofstream(envelope) << R"({"type":[]})";
  h.clock.onUpdate = [&](int update) {
    if (update != 3) return;
    // All three are queued while update 3 is stamped and are served after that update's archive
    // and envelopes.
    EXPECT_TRUE(h.control.requestInjection(Injection{.target = Injection::Target::archive, .path = archive}));
    EXPECT_TRUE(h.control.requestInjection(Injection{.target = Injection::Target::envelope, .path = envelope}));
    EXPECT_TRUE(h.control.requestInjection(Injection{.target = Injection::Target::archive, .path = missing}));
  };
  const auto summary = h.run(0);
  ASSERT_TRUE(summary) << summary.error();
  // Two of the three succeed. The missing file is answered with the system's error text.
  EXPECT_EQ(summary->injected, 2);
  EXPECT_EQ(h.errors, (std::vector<std::string>{"injected archive 5", "injected envelope (11 bytes)",
                                                "inject failed: " + missing.string() + ": No such file or directory"}));

  // Updates 0..3 are archives 1..4; the injected bytes are 5, as they are;
  // the generated archives count on from 6, without a gap.
  const fs::path dir = h.archives.directory();
  EXPECT_EQ(test::readFile(dir / UpdateArchiveWriter::archiveName("PYXSIM", 5)), "not a zip");
  // One more archive than updates: the injected one.
  EXPECT_EQ(h.archives.lastVersion(), static_cast<std::int64_t>(expected.size()) + 1);
  const auto sixth = readUpdateArchive(test::readFile(dir / UpdateArchiveWriter::archiveName("PYXSIM", 6)));
  ASSERT_TRUE(sixth);
  // Version 6 holds update 4, the first update after the injection.
  EXPECT_EQ(SwissTimingParser(kFeedZone).parse(*sixth).value(), expected[4].records);

  // The envelope follows update 3's envelopes.
  const std::size_t before = recordsOf(expected, 0, 4).size();
  ASSERT_GT(h.kafka.envelopes.size(), before);
  EXPECT_EQ(h.kafka.envelopes[before], R"({"type":[]})");
}

TEST(SimRunner, AnInjectionIntoAFeedThatIsNotThereIsRefused) {
  test::TempDir temp;
  const fs::path file = temp.path() / "bytes";
  std::ofstream(file) << "x";
  UpdateArchiveWriter archives = *UpdateArchiveWriter::open(temp.path() / "changes");
  FakeProducer kafka;
  struct Case {
    SimSinks sinks;
    Injection::Target target;
    std::string answer;
  };
  // Each case leaves out the sink its injection aims at. The refusal names the options that would
  // provide that sink.
  for (const Case& c : {Case{SimSinks{.kafka = &kafka}, Injection::Target::archive, "no archive folder (--dir)"},
                        Case{SimSinks{.archives = &archives}, Injection::Target::envelope,
                             "no Kafka side (--brokers and --topic)"}}) {
    RaceGenerator generator(race());
    FakeClock clock;
    SimControl control;
    std::vector<std::string> errors;
    clock.onUpdate = [&](int update) {
      // The injection is asked for at update 0 and must be answered before the stop at update 1
      // ends the run.
      if (update == 0) control.requestInjection(Injection{.target = c.target, .path = file});
      if (update == 1) control.requestStop();
    };
    SimRunner runner(generator, c.sinks, clock, control, RunnerOptions{.speed = 0, .progressEvery = 0},
                     [](std::string_view) {}, [&](std::string_view l) { errors.emplace_back(l); });
    const auto summary = runner.run();
    ASSERT_TRUE(summary) << summary.error();
    // Nothing is counted as injected, and the run itself still succeeds.
    EXPECT_EQ(summary->injected, 0);
    EXPECT_EQ(errors, std::vector<std::string>{"inject failed: " + file.string() + ": " + c.answer});
  }
}

TEST(SimControl, AWaitingInjectionCutsAWaitShortAndAFloodIsRefused) {
  SimControl control;
  // Fills the queue exactly to its limit, and each of these requests is accepted.
  for (std::size_t i = 0; i < SimControl::kMaxPendingInjections; ++i) {
    ASSERT_TRUE(control.requestInjection(Injection{.path = "f" + std::to_string(i)}));
  }
  // One past the limit is refused rather than queued.
  EXPECT_FALSE(control.requestInjection(Injection{.path = "one too many"}));
  // Returns at once: an injection waits (a hang here is the failure).
  EXPECT_TRUE(control.waitUntil(Steady::now() + std::chrono::hours(1)));
  EXPECT_EQ(control.takeInjection()->path, "f0") << "served oldest first";
  // Injections f1 onward are still pending, yet after a stop the wait answers false, so a stop
  // outranks waiting injections.
  control.requestStop();
  EXPECT_FALSE(control.waitUntil(Steady::now() + std::chrono::hours(1)));
}

}  // namespace
}  // namespace pyx::sim
