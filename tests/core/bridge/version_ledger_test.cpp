// The version ledger as exact sequences: which version settles against
// which confirmed number and how long after it was read.
#include "core/bridge/version_ledger.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pyx {
namespace {

// Seconds a read step must age before it can settle: a step read at time 0 first settles at 10,
// and at 9.9 it still waits.
constexpr double kLag = 10;

// One step: a poll step read through `version` with `records` records, a
// record is handed over with the number of its last message, or the ledger
// settles against a confirmed number at a time and must give `settled`.
struct Op {
  // Each kind uses only some fields: read uses version, records and at; handed uses number; settle
  // uses number, at and settled.
  enum Kind { read, handed, settle } kind;
  std::int64_t version = 0;
  std::size_t records = 0;
  std::uint64_t number = 0;
  double at = 0;
  // Left empty by read and handed; for a settle op, empty means the ledger must report no version
  // yet.
  std::optional<std::int64_t> settled{};
};
Op read(std::int64_t version, std::size_t records, double at) { return {Op::read, version, records, 0, at}; }
// The record's sequence travels in the same number field that settle uses for the confirmed
// number.
Op handed(std::uint64_t sequence) { return {Op::handed, 0, 0, sequence}; }
Op settle(std::uint64_t confirmed, double at, std::optional<std::int64_t> settled) {
  return {Op::settle, 0, 0, confirmed, at, settled};
}

TEST(VersionLedger, SettlesInStepOrderOnceConfirmedAndOldEnough) {
  struct Case {
    std::string name;
    std::vector<Op> ops;
    std::size_t pendingAfter = 0;
  };
  const std::vector<Case> cases = {
      {"a step waits for its last record's message, then for the lag",
       {read(3, 2, 0), handed(4), handed(7), settle(6, 20, std::nullopt), settle(7, 5, std::nullopt),
        settle(7, 10, 3)}},
      {"records held or set aside (number 0) still wait for the lag",
       {read(3, 2, 0), handed(0), handed(0), settle(0, 9.9, std::nullopt), settle(0, 10, 3)}},
      {"a later step never passes an earlier one still waiting",
       {read(3, 1, 0), read(5, 1, 1), handed(9), handed(2), settle(8, 30, std::nullopt), settle(9, 30, 5)},
       0},
      {"the newest of several done steps is told once",
       {read(1, 0, 0), read(2, 1, 1), handed(1), read(4, 0, 2), settle(1, 30, 4), settle(1, 40, std::nullopt)}},
      {"a record not handed over holds its step and those after it",
       {read(1, 2, 0), handed(1), read(2, 0, 1), settle(5, 30, std::nullopt)},
       2},
      {"idle polls of the same version add nothing",
       {read(7, 0, 0), read(7, 0, 1), read(7, 0, 2), settle(0, 5, std::nullopt)},
       1},
      {"a hand-over with no noted record is ignored",
       {handed(3), read(2, 1, 0), handed(1), settle(1, 10, 2)}},
  };
  for (const Case& c : cases) {
    // A fresh ledger per case keeps steps and records noted in one case out of the next.
    VersionLedger ledger(kLag);
    for (std::size_t i = 0; i < c.ops.size(); ++i) {
      const Op& op = c.ops[i];
      switch (op.kind) {
        case Op::read: ledger.stepRead(op.version, op.records, op.at); break;
        case Op::handed: ledger.handedOver(op.number); break;
        // The op index in the failure message shows which settle in the sequence gave the wrong
        // result.
        case Op::settle: EXPECT_EQ(ledger.settle(op.number, op.at), op.settled) << c.name << ", op " << i; break;
      }
    }
    // Steps still waiting after the last op; the idle-polls case expects 1 because three reads of
    // version 7 make a single step.
    EXPECT_EQ(ledger.pending(), c.pendingAfter) << c.name;
  }
}

TEST(VersionLedger, TheStartingPointIsDoneAtOnceButNotPastAWaitingStep) {
  VersionLedger ledger(kLag);
  // A starting point settles at once, here at time 0 with nothing confirmed, unlike a read step,
  // which must wait out the lag.
  ledger.startAt(9);
  EXPECT_EQ(ledger.settle(0, 0), 9);
  ledger.startAt(12);
  ledger.stepRead(14, 1, 0);
  ledger.handedOver(3);
  // Confirmed 2 is below the step's record number 3, so only the starting point 12 comes out;
  // confirming 3 then frees version 14.
  EXPECT_EQ(ledger.settle(2, 100), 12);
  EXPECT_EQ(ledger.settle(3, 100), 14);
}

TEST(VersionLedger, ClearForgetsStepsAndTheirRecords) {
  VersionLedger ledger(kLag);
  ledger.stepRead(1, 3, 0);
  ledger.handedOver(1);
  // After clear, the step for version 1, still two records short, no longer holds anything back,
  // and version 2 settles at exactly the lag, time 10.
  ledger.clear();
  ledger.stepRead(2, 1, 0);
  ledger.handedOver(2);
  EXPECT_EQ(ledger.settle(2, 10), 2);
}

}  // namespace
}  // namespace pyx
