// Failover decider: verdicts over exact sequences of arrivals and
// evaluations; feed kind and role raw texts.
#include "core/bridge/failover_decider.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pyx {
namespace {

// Checks the failover decider by replaying named sequences of primary arrivals, backup arrivals
// and evaluations, and checking the active source after every step. Each sequence builds a fresh
// decider from its own start time, timings and initial source, so no state carries over between
// them. Further tests check that one evaluation switches at most once, that the timings are kept
// as given, and that feed kinds and roles round-trip through their exact lowercase raw texts.
constexpr ActiveSource kPrimary = ActiveSource::primary;
constexpr ActiveSource kBackup = ActiveSource::backup;

// One call on the decider and the verdict expected right after it (for an
// arrival, the unchanged active() it must leave).
struct Step {
  enum class Op { kafka, ftp, evaluate };
  Op op;
  double now;
  // For an evaluation this is both the returned verdict and active(); for an arrival it is only
  // the active() that must be left unchanged.
  ActiveSource expected;
};

constexpr Step kafka(double now, ActiveSource expected) { return {Step::Op::kafka, now, expected}; }
constexpr Step ftp(double now, ActiveSource expected) { return {Step::Op::ftp, now, expected}; }
constexpr Step eval(double now, ActiveSource expected) { return {Step::Op::evaluate, now, expected}; }

// Fields after steps are filled by position in the initializers, so a sequence that sets now0 must
// also set initial.
struct Sequence {
  std::string name;
  std::vector<Step> steps;
  ActiveSource initial = kPrimary;
  // When no primary record has arrived yet, silence counts from now0: with now0 at 100, an
  // evaluation at 105 keeps the primary and one at 105.5 fails over.
  double now0 = 0;
  double staleAfter = 5;  // the wired timings
  double recoverWithin = 3;
  double minBackupDwell = 10;
};

TEST(FailoverDecider, Sequences) {
  // Example from the dwell case: failover at 10, so a primary record at 19.9 is 9.9 s into the
  // backup and does not return, while an evaluation at 20 (dwell 10, record 0.1 s old, within 3)
  // does.
  const std::vector<Sequence> sequences = {
      {"grace period up to 5 s inclusive, fail over just after",
       {eval(0, kPrimary), eval(5, kPrimary), eval(5.001, kBackup), eval(5.002, kBackup)}},
      {"grace period counts from now0", {eval(105, kPrimary), eval(105.5, kBackup)}, kPrimary, 100},
      {"a live primary is kept",
       {kafka(4, kPrimary), eval(9, kPrimary), kafka(9, kPrimary), eval(14, kPrimary), eval(14.25, kBackup)}},
      {"dwell: a record 9.9 s into the backup is not enough, exactly 10 s is",
       {eval(10, kBackup), kafka(19.9, kBackup), eval(19.9, kBackup), eval(20, kPrimary)}},
      {"dwell passed but the primary's record is 4 s old",
       {eval(10, kBackup), kafka(16, kBackup), eval(16, kBackup), eval(20, kBackup), eval(100, kBackup),
        kafka(101, kBackup), eval(101, kPrimary)}},
      {"freshness is inclusive: a record exactly 3 s old brings the primary back",
       {eval(10, kBackup), kafka(17, kBackup), eval(20, kPrimary)}},
      {"the dwell counts from the failover, and the next failover restarts it",
       {eval(5.5, kBackup), kafka(15.25, kBackup), eval(15.25, kBackup), eval(15.5, kPrimary),
        eval(20.25, kPrimary), eval(20.5, kBackup), kafka(30, kBackup), eval(30, kBackup),
        eval(30.5, kPrimary)}},
      {"backup arrivals neither decide nor keep the backup alive",
       {ftp(4, kPrimary), eval(5, kPrimary), ftp(6, kPrimary), eval(6, kBackup), eval(1000, kBackup)}},
      {"an earlier primary time is stored as given",
       {kafka(10, kPrimary), kafka(2, kPrimary), eval(7.5, kBackup)}},
      {"a negative silence is never stale",
       {kafka(100, kPrimary), eval(50, kPrimary), eval(105, kPrimary), eval(105.5, kBackup)}},
      {"a negative dwell blocks the return until enough time has passed",
       {eval(6, kBackup), kafka(3, kBackup), eval(3, kBackup), kafka(15.5, kBackup), eval(15.5, kBackup),
        kafka(16, kBackup), eval(16, kPrimary)}},
      {"start on backup: no grace period to lose, and no return without the primary",
       {eval(0, kBackup), ftp(0.25, kBackup), eval(5.5, kBackup), eval(1000, kBackup)},
       kBackup},
      {"start on backup: a primary that appears takes over after the dwell",
       {kafka(2, kBackup), eval(2, kBackup), kafka(10, kBackup), eval(10, kPrimary), eval(15.5, kBackup)},
       kBackup},
  };

  for (const Sequence& sequence : sequences) {
    SCOPED_TRACE(sequence.name);
    // Argument order is start time, stale-after, recover-within, minimum backup dwell, then the
    // initial source.
    FailoverDecider decider(sequence.now0, sequence.staleAfter, sequence.recoverWithin,
                            sequence.minBackupDwell, sequence.initial);
    EXPECT_EQ(decider.active(), sequence.initial);
    for (std::size_t i = 0; i < sequence.steps.size(); ++i) {
      const Step& step = sequence.steps[i];
      SCOPED_TRACE("step " + std::to_string(i) + " at " + std::to_string(step.now));
      // Arrivals return nothing to check, so only evaluations compare a return value; backup
      // arrivals still pass through to prove they change nothing.
      switch (step.op) {
        case Step::Op::kafka:
          decider.recordReceived(FeedKind::kafka, step.now);
          break;
        case Step::Op::ftp:
          decider.recordReceived(FeedKind::ftp, step.now);
          break;
        case Step::Op::evaluate:
          EXPECT_EQ(decider.evaluate(step.now), step.expected);
          break;
      }
      // Checking after arrivals too catches any arrival that would switch the source on its own.
      EXPECT_EQ(decider.active(), step.expected);
    }
  }
}

TEST(FailoverDecider, SwitchesAtMostOncePerEvaluation) {
  // Timings under which the stale primary would also pass the return test at
  // once: only the next evaluation may act on that.
  FailoverDecider decider(0, 1, 5, 0);
  // Silence 2 exceeds the 1 s stale limit, so the first evaluation fails over; with a 0 s dwell
  // and a 5 s return window the same instant then passes the return test, so verdicts alternate.
  EXPECT_EQ(decider.evaluate(2), kBackup);
  EXPECT_EQ(decider.evaluate(2), kPrimary);
  EXPECT_EQ(decider.evaluate(2), kBackup);
}

TEST(FailoverDecider, KeepsItsTimings) {
  // Built with four arguments, the decider starts on the primary.
  const FailoverDecider decider(0, 5, 3, 10);
  EXPECT_EQ(decider.staleAfter(), 5);
  EXPECT_EQ(decider.recoverWithin(), 3);
  EXPECT_EQ(decider.minBackupDwell(), 10);
  EXPECT_EQ(decider.active(), kPrimary);
}

TEST(FeedKind, RawTexts) {
  EXPECT_EQ(rawValue(FeedKind::kafka), "kafka");
  EXPECT_EQ(rawValue(FeedKind::ftp), "ftp");
  EXPECT_EQ(rawValue(ActiveSource::primary), "primary");
  EXPECT_EQ(rawValue(ActiveSource::backup), "backup");

  for (const FeedKind kind : {FeedKind::kafka, FeedKind::ftp})
    EXPECT_EQ(feedKindFromRaw(rawValue(kind)), kind);
  for (const ActiveSource source : {kPrimary, kBackup}) {
    EXPECT_EQ(activeSourceFromRaw(rawValue(source)), source);
  }

  // Matching is exact: case, surrounding spaces, the empty text and the other enum's names are all
  // rejected.
  for (const char* raw : {"FTP", "Kafka", "ftp ", "", "sftp", "primary"}) {
    EXPECT_EQ(feedKindFromRaw(raw), std::nullopt) << raw;
  }
  for (const char* raw : {"Primary", "BACKUP", " backup", "", "kafka"}) {
    EXPECT_EQ(activeSourceFromRaw(raw), std::nullopt) << raw;
  }
}

}  // namespace
}  // namespace pyx
