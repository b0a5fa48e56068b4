// AsyncStream with a capacity: a producer that awaits send() waits while the
// buffer is full and goes on as the consumer takes items, in order and
// without loss; a stream that ends, or a producer cancelled, while it waits
// lets it go. onTaken reports each item taken. Loop thread only.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <optional>
#include <vector>

#include "core/base/async_stream.h"
#include "core/base/task.h"
#include "support/run_loop.h"

namespace pyx {
namespace {

// A producer task that sends 0, 1, ... up to `count` and notes each outcome.
struct Sender {
  std::vector<bool> outcomes;
  Task task;

  Sender(asio::io_context& io, AsyncStream<int>::Producer producer, int count) {
    task = Task::spawn(io.get_executor(), [this, producer, count]() mutable -> asio::awaitable<void> {
      for (int i = 0; i < count; ++i) {
        const bool open = co_await producer.send(i);
        outcomes.push_back(open);
        if (!open) break;
      }
    });
  }
};

asio::awaitable<std::optional<int>> take(AsyncStream<int>& stream) { return stream.next(); }

TEST(BoundedStream, TheProducerWaitsWhileFullAndTheConsumerDrainsEverythingInOrder) {
  asio::io_context io;
  auto [stream, producer] = AsyncStream<int>::make(2);
  std::vector<int> taken;
  producer.onTaken([&](const int& item) { taken.push_back(item); });
  Sender sender(io, producer, 5);
  settle(io);
  EXPECT_EQ(sender.outcomes.size(), 2u);  // full: the third waits
  EXPECT_FALSE(producer.hasRoom());
  EXPECT_FALSE(sender.task.done());

  EXPECT_EQ(complete(io, take(stream)), 0);
  settle(io);
  EXPECT_EQ(sender.outcomes.size(), 3u);  // one taken, one more in

  std::vector<int> read = {0};
  for (int i = 1; i < 5; ++i) read.push_back(*complete(io, take(stream)));
  settle(io);
  EXPECT_EQ(read, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(taken, read);
  EXPECT_EQ(sender.outcomes, (std::vector<bool>(5, true)));
  EXPECT_TRUE(sender.task.done());

  // yield() never waits: it goes past the capacity, losing nothing.
  for (int i = 0; i < 4; ++i) producer.yield(10 + i);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(complete(io, take(stream)), 10 + i);
}

// Whatever ends the wait of a producer blocked on a full stream, its send()
// gives false and the task finishes; what was buffered stays readable unless
// the consumer went away.
TEST(BoundedStream, AWaitingProducerIsReleasedWhenTheStreamEndsOrItIsCancelled) {
  enum class Ending { consumerGone, consumerCancelled, producerCancelled, finished };
  for (const Ending ending :
       {Ending::consumerGone, Ending::consumerCancelled, Ending::producerCancelled, Ending::finished}) {
    SCOPED_TRACE(static_cast<int>(ending));
    asio::io_context io;
    auto [stream, producer] = AsyncStream<int>::make(1);
    std::optional<AsyncStream<int>> consumer(std::move(stream));
    Sender sender(io, producer, 3);
    settle(io);
    ASSERT_EQ(sender.outcomes, (std::vector<bool>{true}));  // the second waits

    switch (ending) {
      case Ending::consumerGone:
        consumer.reset();
        break;
      case Ending::consumerCancelled: {
        // Cancelled before its first step: its next() ends the stream.
        Task reader = Task::spawn(io.get_executor(),
                                  [&]() -> asio::awaitable<void> { (void)co_await consumer->next(); });
        reader.cancel();
        break;
      }
      case Ending::producerCancelled:
        sender.task.cancel();
        break;
      case Ending::finished:
        producer.finish();
        break;
    }
    settle(io);
    EXPECT_TRUE(sender.task.done());
    EXPECT_EQ(sender.outcomes, (std::vector<bool>{true, false}));
    if (ending == Ending::producerCancelled || ending == Ending::finished) {
      EXPECT_EQ(complete(io, take(*consumer)), 0);  // the buffered item survives
    }
  }
}

}  // namespace
}  // namespace pyx
