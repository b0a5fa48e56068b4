// The primary feed's Kafka consumer over librdkafka: joins a consumer group,
// subscribes to one topic and streams every message payload to the loop.
// Each values() runs one librdkafka client on a thread of its own
// ("pyx.kafka.consum"), which posts the payloads to the loop, stores the
// offsets the loop marks done (auto commit sends them to the group) and
// pauses the assignment when asked. values(), storeOffsets(), pause() and
// the destructor belong to the loop thread; stop() may be called from any
// thread; the log sink is called from the consumer's and librdkafka's threads.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kafka/kafka_options.h"
#include "core/bridge/kafka_consuming.h"

namespace pyx {

struct KafkaConsumerChannel;  // kafka_consumer.cpp

class KafkaConsumer final : public KafkaConsuming {
 public:
  // Takes one whole line per event, starting with "PYXKAFKA"; must be
  // callable from any thread.
  using LogSink = std::function<void(std::string_view line)>;

  struct Settings {
    std::string brokers;  // "bootstrap.servers": host:port
    std::string topic;    // the one topic subscribed to
    std::string groupId;  // "group.id"; the broker keeps the group's offsets
    // Further librdkafka properties, applied before the consumer's own six
    // (bootstrap.servers, group.id, auto.offset.reset=earliest,
    // enable.auto.commit=true, enable.auto.offset.store=false,
    // enable.partition.eof=false), which therefore keep their values: a
    // group without a committed offset starts at the topic's beginning, one
    // with offsets resumes after them, and only what storeOffsets() marks
    // done is ever committed. One librdkafka rejects is logged and skipped.
    std::vector<KafkaOption> options;
    // Told the text of every error event the client delivers (each one, not
    // only changes as the log shows them), from the consumer's thread.
    std::function<void(std::string error)> onError;
  };

  // How long one poll waits for a message; it bounds how long stop() takes.
  static constexpr std::chrono::milliseconds kPollTimeout{200};
  // Payloads posted to the loop and not yet taken by the source: while they
  // are this many, or this many bytes, the thread stops polling (librdkafka
  // keeps the rest in its own bounded queue), so a slow loop never makes the
  // hand-off grow. A few hundred payloads are a second of a busy race; the
  // bytes bound covers payloads near the envelope size limit. The loop takes
  // payloads within seconds even behind a slow broker (the publisher's stall
  // limit), far inside librdkafka's max.poll.interval.ms.
  static constexpr std::size_t kMaxInFlight = 256;
  static constexpr std::size_t kMaxInFlightBytes = 4u << 20;
  // Linux keeps the first 15 characters of a thread's name.
  static constexpr std::string_view kThreadName = "pyx.kafka.consumer";

  // Payloads go to `loop`, which must outlive the consumer.
  KafkaConsumer(asio::any_io_executor loop, Settings settings, LogSink log = stderrLogSink());

  // Stops the consumption and waits for its thread: up to one poll plus the
  // client's close, which leaves the group and commits the offsets.
  ~KafkaConsumer() override;

  KafkaConsumer(const KafkaConsumer&) = delete;
  KafkaConsumer& operator=(const KafkaConsumer&) = delete;

  // Starts a client on a new thread and returns its payloads. The thread
  // first waits for an earlier one (stopped here) to close its client, so
  // the group never holds two of our members. Empty and error messages are
  // dropped, and so are payloads too large to be an envelope. An unreachable
  // broker leaves the stream open and empty: the client keeps retrying. The
  // stream ends once the client has been closed and destroyed, or at once
  // when it could not be created.
  AsyncStream<KafkaPayload> values() override;

  // Hand the running client the offsets to store (each position's offset
  // plus one, the next to read) and whether to pause its assignment; the
  // thread applies both before its next poll. A paused assignment stays
  // paused across rebalances until pause(false).
  void storeOffsets(std::span<const KafkaPosition> done) override;
  void pause(bool paused) override;

  // The running client stops at its next poll (within kPollTimeout), closes
  // and is destroyed; then its stream ends.
  void stop() override;

  // Writes each line to standard error in one write.
  static LogSink stderrLogSink();

 private:
  asio::any_io_executor loop_;
  Settings settings_;
  LogSink log_;
  std::mutex lock_;        // guards stop_
  std::stop_source stop_;  // the running client's, replaced by each values()
  // What the loop tells the running client; replaced by each values(), loop
  // thread only (the object itself is shared with the thread).
  std::shared_ptr<KafkaConsumerChannel> channel_;
  std::jthread thread_;    // loop thread only
};

}  // namespace pyx
