// The offset ledger as exact sequences: what settles against which
// confirmed number, in arrival order, with one position per partition.
#include "core/bridge/offset_ledger.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pyx {
namespace {

// One step: a payload arrives (record or not), a record is handed over with
// the number of its last message, or the ledger settles against a confirmed
// number and must give exactly `settled`.
struct Op {
  enum Kind { received, handed, settle } kind;
  KafkaPosition position{};
  bool record = true;
  std::uint64_t number = 0;
  std::vector<KafkaPosition> settled{};
};
Op rec(std::int32_t partition, std::int64_t offset) { return {Op::received, {partition, offset}, true}; }
Op junk(std::int32_t partition, std::int64_t offset) { return {Op::received, {partition, offset}, false}; }
Op handed(std::uint64_t sequence) { return {Op::handed, {}, true, sequence}; }
Op settle(std::uint64_t confirmed, std::vector<KafkaPosition> settled) {
  return {Op::settle, {}, true, confirmed, std::move(settled)};
}

struct Case {
  std::string name;
  std::vector<Op> ops;
  std::size_t pendingAfter = 0;
};

TEST(OffsetLedger, SettlesInArrivalOrderOncePastTheConfirmedNumber) {
  const std::vector<Case> cases = {
      {"a record waits for its last message",
       {rec(0, 0), handed(5), settle(4, {}), settle(5, {{0, 0}})}},
      {"a payload that did not decode is done at once", {junk(0, 0), settle(0, {{0, 0}})}},
      {"a record set aside (nothing sent) is done once handed over",
       {rec(0, 0), settle(9, {}), handed(0), settle(0, {{0, 0}})}},
      {"an unconfirmed record holds back later ones of every partition",
       {rec(0, 0), handed(5), junk(1, 0), rec(0, 1), handed(0), settle(4, {}),
        settle(5, {{0, 1}, {1, 0}})}},
      {"per partition only the latest settled position",
       {rec(0, 0), rec(0, 1), rec(1, 7), rec(0, 2), handed(1), handed(2), handed(3), handed(4),
        settle(3, {{0, 1}, {1, 7}}), settle(4, {{0, 2}})}},
      {"a record not handed over yet holds back the junk after it",
       {rec(0, 0), junk(0, 1), settle(100, {}), handed(1), settle(1, {{0, 1}})}},
      {"hand-overs skip payloads that were no record",
       {rec(0, 0), junk(0, 1), rec(0, 2), handed(1), handed(2), settle(1, {{0, 1}}), settle(2, {{0, 2}})}},
      {"what is still waiting stays counted",
       {rec(0, 0), rec(0, 1), handed(3), settle(3, {{0, 0}})},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OffsetLedger ledger;
    std::vector<KafkaPosition> out = {{9, 9}};  // cleared by every settle
    for (const Op& op : c.ops) {
      switch (op.kind) {
        case Op::received:
          ledger.received(op.position, op.record);
          break;
        case Op::handed:
          EXPECT_TRUE(ledger.handedOver(op.number));
          break;
        case Op::settle:
          ledger.settle(op.number, out);
          EXPECT_EQ(out, op.settled) << "settling at " << op.number;
          break;
      }
    }
    EXPECT_EQ(ledger.pending(), c.pendingAfter);
  }
}

TEST(OffsetLedger, AHandOverWithoutAWaitingRecordIsIgnoredAndClearForgets) {
  OffsetLedger ledger;
  EXPECT_FALSE(ledger.handedOver(1));
  ledger.received({0, 0}, false);
  EXPECT_FALSE(ledger.handedOver(1));  // nothing that was a record waits
  ledger.received({0, 1}, true);
  ledger.clear();
  EXPECT_EQ(ledger.pending(), 0u);
  EXPECT_FALSE(ledger.handedOver(1));
  std::vector<KafkaPosition> out;
  ledger.settle(100, out);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace pyx
