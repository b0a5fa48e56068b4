// The outbox on its own: order, retained collapse, requeue, the byte budget
// and its overflow episodes. Pure data, no loop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mqtt/outbox.h"

namespace pyx {
namespace {

using ::testing::ElementsAreArray;

// One step of a script: push (topic, retained), take the next, confirm or
// requeue a taken position.
struct Step {
  // Positions come from reserve(). On a fresh outbox the first one is 1, which the scripts use to
  // name the first pushed message.
  enum Kind { push, take, remove, requeue } kind;
  std::string topic = {};
  bool retained = false;
  std::uint64_t position = 0;  // for remove and requeue
};

// budgetInMessages is multiplied by each to get bytes. dropped is the expected droppedTotal()
// after the script.
struct Case {
  std::string name;
  std::size_t budgetInMessages;
  std::vector<Step> steps;
  std::vector<std::string> drained;  // what takeNext() gives afterwards, topic=payload
  std::uint64_t dropped;
};

TEST(Outbox, KeepsOrderCollapsesRetainedAndDropsOldestNonRetainedFirst) {
  // Every scripted topic is three bytes and every payload one digit, so each message has the same
  // size and the budget counts whole messages.
  const std::size_t each = Outbox::sizeOf(MqttMessage{"t/a", "1"});
  const std::vector<Case> cases = {
      {"publishing order", 10, {{Step::push, "t/a"}, {Step::push, "t/b"}, {Step::push, "t/a"}}, {"t/a=1", "t/b=2", "t/a=3"}, 0},
      {"retained keeps its latest",
       10,
       {{Step::push, "t/r", true}, {Step::push, "t/b"}, {Step::push, "t/r", true}},
       {"t/b=2", "t/r=3"},
       0},
      {"requeued goes back to its place",
       10,
       {{Step::push, "t/a"}, {Step::push, "t/b"}, {Step::take}, {Step::push, "t/c"}, {Step::requeue, "", false, 1}},
       {"t/a=1", "t/b=2", "t/c=3"},
       0},
      {"confirmed leaves", 10, {{Step::push, "t/a"}, {Step::take}, {Step::remove, "", false, 1}, {Step::push, "t/b"}}, {"t/b=2"}, 0},
      {"requeued retained yields to a newer one",
       10,
       {{Step::push, "t/r", true}, {Step::take}, {Step::push, "t/r", true}, {Step::requeue, "", false, 1}},
       {"t/r=2"},
       0},
      {"full: oldest non-retained first",
       3,
       {{Step::push, "t/r", true}, {Step::push, "t/a"}, {Step::push, "t/b"}, {Step::push, "t/c"}, {Step::push, "t/d"}},
       {"t/r=1", "t/c=4", "t/d=5"},
       2},
      {"full of retained: oldest retained",
       2,
       {{Step::push, "t/r", true}, {Step::push, "t/s", true}, {Step::push, "t/u", true}},
       {"t/s=2", "t/u=3"},
       1},
      {"sent messages are never dropped",
       2,
       {{Step::push, "t/a"}, {Step::take}, {Step::push, "t/b"}, {Step::push, "t/c"}, {Step::remove, "", false, 1}},
       {"t/c=3"},
       1},
  };
  for (const Case& c : cases) {
    // For example, a budget of 3 gives each * 3 bytes. Pushing the fourth message drops the oldest
    // non-retained one.
    Outbox outbox(each * c.budgetInMessages);
    int payload = 0;
    for (const Step& step : c.steps) {
      switch (step.kind) {
        case Step::push:
          // Payloads number the pushes, so the drained list shows which pushes survived. In "full:
          // oldest non-retained first", c and d push out a and b, leaving t/r=1, t/c=4, t/d=5 with
          // two dropped.
          outbox.push(outbox.reserve(), MqttMessage{step.topic, std::to_string(++payload), step.retained});
          break;
        case Step::take:
          ASSERT_TRUE(outbox.takeNext()) << c.name;
          break;
        case Step::remove:
          outbox.remove(step.position);
          break;
        case Step::requeue:
          outbox.requeue(step.position);
          break;
      }
    }
    std::vector<std::string> drained;
    // Removing each taken message empties the outbox, so bytes and size must both end at zero.
    while (const auto taken = outbox.takeNext()) {
      drained.push_back(taken->message->topic + "=" + taken->message->payload);
      outbox.remove(taken->position);
    }
    EXPECT_THAT(drained, ElementsAreArray(c.drained)) << c.name;
    EXPECT_EQ(outbox.droppedTotal(), c.dropped) << c.name;
    EXPECT_EQ(outbox.bytes(), 0u) << c.name;
    EXPECT_EQ(outbox.size(), 0u) << c.name;
  }
}

TEST(Outbox, AnOverflowEpisodeEndsOnceAQuarterIsFreeAndFullWarnsBeforeDropping) {
  const std::size_t each = Outbox::sizeOf(MqttMessage{"t/0", "x"});
  // Room for eight messages; six already make the outbox count as full.
  Outbox outbox(each * 8);
  std::vector<std::uint64_t> positions;
  for (int i = 0; i < 6; ++i) outbox.push(outbox.reserve(), MqttMessage{"t/" + std::to_string(i), "x"});
  EXPECT_TRUE(outbox.full());  // three quarters, nothing dropped yet
  EXPECT_FALSE(outbox.overflowing());
  // Pushes seven to ten: the ninth and tenth each drop one, which starts an overflow episode with
  // 2 dropped.
  for (int i = 6; i < 10; ++i) outbox.push(outbox.reserve(), MqttMessage{"t/" + std::to_string(i), "x"});
  EXPECT_TRUE(outbox.overflowing());
  EXPECT_EQ(outbox.droppedTotal(), 2u);
  // Taking to send frees nothing: sent messages still count until confirmed.
  const auto first = outbox.takeNext();
  const auto second = outbox.takeNext();
  // Taken messages still count against the budget, so no room has been freed yet.
  EXPECT_EQ(outbox.takeOverflowEnd(), std::nullopt);
  outbox.remove(first->position);
  EXPECT_EQ(outbox.takeOverflowEnd(), std::nullopt);  // 7 of 8: not a quarter free
  outbox.remove(second->position);
  // After two removals, 2 of 8 slots (a quarter) are free. The episode ends and reports its 2
  // dropped messages, only once.
  EXPECT_EQ(outbox.takeOverflowEnd(), std::optional<std::uint64_t>(2));
  EXPECT_EQ(outbox.takeOverflowEnd(), std::nullopt);
  EXPECT_FALSE(outbox.overflowing());
  // A smaller budget drops at once.
  EXPECT_EQ(outbox.setMaxBytes(each * 2), 4u);
  EXPECT_EQ(outbox.size(), 2u);
}

}  // namespace
}  // namespace pyx
