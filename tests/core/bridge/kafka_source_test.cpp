// The Kafka source over an in-memory consumer: payloads decoded in order,
// undecodable ones dropped, every way its stream and the consumer's end, and
// what it tells the consumer to commit and when to pause.
#include "core/bridge/kafka_source.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "support/run_loop.h"
#include "core/feed/kafka_envelope_decoder.h"
#include "support/fake_consumer.h"

namespace pyx {
namespace {

using test::FakeConsumer;

std::string passEnvelope(std::string_view id) {
  return std::string(R"({"type":"pass","data":{"ID":")") + std::string(id) + R"(","BB":"7"}})";
}

class KafkaSourceTest : public ::testing::Test {
 protected:
  // Reads `stream` into `ids` until it ends; `ended` turns true then.
  Task consume(AsyncStream<TimingRecord> stream) {
    return Task::spawn(io.get_executor(), [this, s = std::move(stream)]() mutable -> asio::awaitable<void> {
      for (;;) {
        auto record = co_await s.next();
        if (!record) break;
        ids.push_back(std::get<Pass>(*record).id);
      }
      ended = true;
    });
  }

  asio::io_context io;
  std::shared_ptr<FakeConsumer> consumer = std::make_shared<FakeConsumer>();
  KafkaSource source{io.get_executor(), "Swiss Timing Kafka", consumer};
  std::vector<std::string> ids;
  bool ended = false;
};

TEST_F(KafkaSourceTest, DecodesPayloadsInOrderAndDropsWhatDoesNotDecode) {
  EXPECT_EQ(source.name(), "Swiss Timing Kafka");
  EXPECT_EQ(source.kind(), FeedKind::kafka);
  const Task reader = consume(source.records());
  ASSERT_EQ(consumer->consumptions.size(), 1u);
  auto& feed = consumer->consumptions[0];

  const std::string payloads[] = {
      passEnvelope("1"),
      "not json",
      R"({"type":"pass","data":{"ID":)",  // cut short
      R"([{"type":"pass","data":{}}])",
      R"({"type":"PASS","data":{"ID":"x"}})",
      R"({"type":"pass","data":[]})",
      "",
      passEnvelope("2"),
      std::string(KafkaEnvelopeDecoder::kMaxEnvelopeBytes + 1, ' ') + passEnvelope("big"),
      passEnvelope("3"),
  };
  for (const std::string& payload : payloads) feed.yield(payload);
  ASSERT_TRUE(runUntil(io, [&] { return ids.size() == 3; }));
  settle(io);
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_FALSE(ended);  // bad payloads do not end the stream

  // The consumer's stream ending (it stopped, or failed to start) ends the
  // record stream.
  feed.producer.finish();
  ASSERT_TRUE(runUntil(io, [&] { return ended; }));
  EXPECT_EQ(consumer->stops, 0);
}

// Offsets reach the consumer only once the publisher confirmed the record's
// messages; payloads that did not decode and records that needed no message
// are done at once, but never ahead of an earlier record still waiting.
TEST_F(KafkaSourceTest, StoresOffsetsAsThePublisherConfirmsAndPausesWhileBacklogged) {
  const Task reader = consume(source.records());
  auto& feed = consumer->consumptions.at(0);
  feed.yield(passEnvelope("1"));  // offset 0: its last message will be number 4
  feed.yield("not json");         // offset 1
  feed.yield(passEnvelope("2"));  // offset 2: set aside, nothing sent
  feed.yield(passEnvelope("3"));  // offset 3: number 6
  ASSERT_TRUE(runUntil(io, [&] { return ids.size() == 3; }));
  for (const std::uint64_t sequence : {4, 0, 6}) source.handedOver(sequence);

  source.deliveryProgress(3, false);
  EXPECT_TRUE(feed.stored.empty());
  source.deliveryProgress(5, false);
  EXPECT_EQ(feed.stored, (std::vector<KafkaPosition>{{0, 2}}));
  EXPECT_TRUE(feed.pauses.empty());

  source.deliveryProgress(5, true);
  source.deliveryProgress(5, true);  // told once
  source.deliveryProgress(6, false);
  EXPECT_EQ(feed.stored, (std::vector<KafkaPosition>{{0, 2}, {0, 3}}));
  EXPECT_EQ(feed.pauses, (std::vector<bool>{true, false}));
}

// The decode loop waits for the engine once kMaxBufferedRecords records are
// buffered, and goes on, losing nothing, as the engine reads.
TEST_F(KafkaSourceTest, AFullRecordStreamLosesNothing) {
  AsyncStream<TimingRecord> records = source.records();
  auto& feed = consumer->consumptions.at(0);
  const std::size_t sent = KafkaSource::kMaxBufferedRecords + 10;
  for (std::size_t i = 0; i < sent; ++i) feed.yield(passEnvelope(std::to_string(i)));
  settle(io);
  const Task reader = consume(std::move(records));
  ASSERT_TRUE(runUntil(io, [&] { return ids.size() == sent; }));
  EXPECT_EQ(ids.front(), "0");
  EXPECT_EQ(ids.back(), std::to_string(sent - 1));
}

TEST_F(KafkaSourceTest, TimestampsAreReadInTheCircuitsZone) {
  std::optional<TimingRecord> got;
  const Task reader =
      Task::spawn(io.get_executor(),
                  [&, s = source.records()]() mutable -> asio::awaitable<void> { got = co_await s.next(); });
  consumer->consumptions.at(0).yield(R"({"type":"pass","data":{"DT":"24.06.2023 16:30:05.120"}})");
  ASSERT_TRUE(runUntil(io, [&] { return got.has_value(); }));
  using namespace std::chrono;
  // Brussels is two hours ahead of UTC in June.
  EXPECT_EQ(std::get<Pass>(*got).date, sys_days{2023y / June / 24} + 14h + 30min + 5s + 120ms);
}

TEST_F(KafkaSourceTest, StopEndsTheRecordStreamAndTheConsumption) {
  const Task reader = consume(source.records());
  settle(io);
  source.stop();
  ASSERT_TRUE(runUntil(io, [&] { return ended; }));
  EXPECT_TRUE(*consumer->consumptions[0].ended);
  EXPECT_EQ(consumer->stops, 1);
  EXPECT_TRUE(drain(io));  // the decode loop is gone
}

TEST_F(KafkaSourceTest, TheReaderGoingAwayEndsTheConsumption) {
  std::optional<AsyncStream<TimingRecord>> stream(source.records());
  settle(io);
  ASSERT_FALSE(*consumer->consumptions[0].ended);
  stream.reset();
  EXPECT_TRUE(drain(io));
  EXPECT_TRUE(*consumer->consumptions[0].ended);
}

TEST_F(KafkaSourceTest, ASecondRecordsCallEndsTheFirstStreamButNotItsOwn) {
  const Task first = consume(source.records());
  settle(io);
  std::vector<std::string> secondIds;
  bool secondEnded = false;
  const Task second =
      Task::spawn(io.get_executor(), [&, s = source.records()]() mutable -> asio::awaitable<void> {
        for (;;) {
          auto record = co_await s.next();
          if (!record) break;
          secondIds.push_back(std::get<Pass>(*record).id);
        }
        secondEnded = true;
      });
  ASSERT_TRUE(runUntil(io, [&] { return ended; }));
  ASSERT_EQ(consumer->consumptions.size(), 2u);
  EXPECT_TRUE(*consumer->consumptions[0].ended);

  // The first stream's end, seen by its reader, must not stop the newer
  // consumption.
  consumer->consumptions[1].yield(passEnvelope("5"));
  ASSERT_TRUE(runUntil(io, [&] { return secondIds.size() == 1; }));
  EXPECT_FALSE(*consumer->consumptions[1].ended);
  EXPECT_FALSE(secondEnded);
  EXPECT_EQ(consumer->stops, 0);
  source.stop();
  ASSERT_TRUE(runUntil(io, [&] { return secondEnded; }));
}

TEST(KafkaSource, WithoutAConsumerTheStreamHasAlreadyEnded) {
  asio::io_context io;
  KafkaSource source(io.get_executor(), "Swiss Timing Kafka", nullptr);
  EXPECT_EQ(source.kind(), FeedKind::kafka);
  AsyncStream<TimingRecord> stream = source.records();
  EXPECT_EQ(complete(io, stream.next()), std::nullopt);
  source.stop();
  EXPECT_TRUE(drain(io));
}

TEST(KafkaSource, StopWithoutAStartOnlyStopsTheConsumer) {
  asio::io_context io;
  const auto consumer = std::make_shared<FakeConsumer>();
  {
    KafkaSource source(io.get_executor(), "Swiss Timing Kafka", consumer);
    source.stop();
    EXPECT_EQ(consumer->stops, 1);
  }
  EXPECT_TRUE(consumer->consumptions.empty());
  EXPECT_TRUE(drain(io));
}

}  // namespace
}  // namespace pyx
