// The consumer's thread: configuration, client, subscription and the poll
// loop, with the librdkafka handles owned by RAII wrappers.
#include "kafka/kafka_consumer.h"

#include <librdkafka/rdkafka.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "core/feed/kafka_envelope_decoder.h"
#include "core/base/stderr_line.h"
#include "core/base/error_text.h"
#include "core/base/log_priority.h"

namespace pyx {

// What the loop tells one running client, and what the client has in flight
// towards the loop; shared by both.
struct KafkaConsumerChannel {
  std::mutex lock;
  std::vector<KafkaPosition> toStore;  // guarded by lock; one per partition
  std::condition_variable room;        // with lock: in-flight payloads were taken
  std::atomic<bool> paused{false};
  std::atomic<std::size_t> inFlight{0};
  std::atomic<std::size_t> inFlightBytes{0};

  bool full() const {
    const std::size_t count = inFlight.load();
    return count > 0 && (count >= KafkaConsumer::kMaxInFlight || inFlightBytes.load() >= KafkaConsumer::kMaxInFlightBytes);
  }
  // Once full, polling resumes only when the loop has taken half: resuming
  // at the first payload taken would wake the thread for every payload,
  // one more each time, as long as the loop is the slower side.
  bool halfEmpty() const {
    return inFlight.load() <= KafkaConsumer::kMaxInFlight / 2 &&
           inFlightBytes.load() <= KafkaConsumer::kMaxInFlightBytes / 2;
  }
};

namespace {

using Producer = AsyncStream<KafkaPayload>::Producer;
using Channel = KafkaConsumerChannel;

// Anything larger could never decode as an envelope: drop it before copying.
constexpr std::size_t kMaxPayloadBytes = KafkaEnvelopeDecoder::kMaxEnvelopeBytes;

struct ConfDeleter {
  void operator()(rd_kafka_conf_t* conf) const { rd_kafka_conf_destroy(conf); }
};
// Closing leaves the group at once (no wait for the session time-out) and
// commits the offsets consumed so far.
struct ClientDeleter {
  void operator()(rd_kafka_t* client) const {
    rd_kafka_consumer_close(client);
    rd_kafka_destroy(client);
  }
};
struct MessageDeleter {
  void operator()(rd_kafka_message_t* message) const { rd_kafka_message_destroy(message); }
};
struct PartitionListDeleter {
  void operator()(rd_kafka_topic_partition_list_t* list) const {
    rd_kafka_topic_partition_list_destroy(list);
  }
};
using Conf = std::unique_ptr<rd_kafka_conf_t, ConfDeleter>;
using Client = std::unique_ptr<rd_kafka_t, ClientDeleter>;
using Message = std::unique_ptr<rd_kafka_message_t, MessageDeleter>;
using PartitionList = std::unique_ptr<rd_kafka_topic_partition_list_t, PartitionListDeleter>;

// Logging must never take the consumer down, least of all from inside a
// librdkafka callback.
void emit(const KafkaConsumer::LogSink& log, std::string_view line) noexcept {
  if (!log) return;
  try {
    log(line);
  } catch (...) {
  }
}

// librdkafka's own log lines (connection failures, warnings, and what the
// "debug" property asks for) join ours instead of going to stderr alone.
// They come from librdkafka's threads.
void logFromLibrary(const rd_kafka_t* client, int level, const char* facility, const char* text) {
  static constexpr std::array<std::string_view, 8> kLevels = {"emerg",   "alert",  "crit", "error",
                                                              "warning", "notice", "info", "debug"};
  const auto* log = static_cast<const KafkaConsumer::LogSink*>(rd_kafka_opaque(client));
  if (log == nullptr) return;
  try {
    const std::string_view levelName = kLevels[static_cast<std::size_t>(std::clamp(level, 0, 7))];
    std::string line = "PYXKAFKA librdkafka ";
    line.append(levelName).append(" ").append(facility ? facility : "").append(": ").append(text ? text : "");
    // The library's levels are syslog's; its worst ones are errors here.
    emit(*log, withPriority(static_cast<LogPriority>(std::clamp(level, 3, 7)), line));
  } catch (...) {
  }
}

// `text` with every occurrence of `secret` masked.
std::string masked(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
  return text;
}

// Sets one operator property; librdkafka's refusal is logged and the
// property skipped. Secret values never reach the log, not even inside
// librdkafka's reason.
void applyOption(rd_kafka_conf_t* conf, const KafkaOption& option, const KafkaConsumer::LogSink& log) {
  const bool secret = isSecretKafkaOption(option.key);
  const std::string shown = secret ? option.key : option.key + "=" + option.value;
  // The configuration refuses these already; a caller handing options
  // straight to the consumer must not get round that.
  if (!kafkaOptionAllowed(option.key)) {
    emit(log, logWarning("PYXKAFKA option " + shown + " skipped: not a property the bridge allows"));
    return;
  }
  char reason[512] = {};
  if (rd_kafka_conf_set(conf, option.key.c_str(), option.value.c_str(), reason, sizeof reason) !=
      RD_KAFKA_CONF_OK) {
    emit(log, logWarning("PYXKAFKA option " + shown + " skipped: " + (secret ? masked(reason, option.value) : reason)));
  } else {
    emit(log, "PYXKAFKA option " + shown + " set" + (secret ? " (value hidden)" : ""));
  }
}

void applyOwnSetting(rd_kafka_conf_t* conf, const char* key, const std::string& value,
                     const KafkaConsumer::LogSink& log) {
  char reason[512] = {};
  if (rd_kafka_conf_set(conf, key, value.c_str(), reason, sizeof reason) != RD_KAFKA_CONF_OK) {
    emit(log, logWarning(std::string("PYXKAFKA setting ") + key + "=" + value + " rejected: " + reason));
  }
}

// Stores what the loop marked done since the last call; the next auto
// commit (or the close) sends it to the group. A partition no longer
// assigned refuses its offset, which is then the new owner's to commit.
void storeOffsets(rd_kafka_t* client, Channel& channel, const KafkaConsumer::LogSink& log) {
  std::vector<KafkaPosition> done;
  {
    const std::lock_guard guard(channel.lock);
    if (channel.toStore.empty()) return;
    done.swap(channel.toStore);
  }
  const rd_kafka_topic_partition_list_t* assignment = nullptr;
  rd_kafka_topic_partition_list_t* current = nullptr;
  if (rd_kafka_assignment(client, &current) != RD_KAFKA_RESP_ERR_NO_ERROR || current == nullptr) return;
  const PartitionList owned(current);
  assignment = owned.get();
  if (assignment->cnt == 0) return;
  // One topic is subscribed: its name comes from the assignment.
  const char* topic = assignment->elems[0].topic;
  PartitionList offsets(rd_kafka_topic_partition_list_new(static_cast<int>(done.size())));
  for (const KafkaPosition& position : done) {
    rd_kafka_topic_partition_list_add(offsets.get(), topic, position.partition)->offset = position.offset + 1;
  }
  const rd_kafka_resp_err_t err = rd_kafka_offsets_store(client, offsets.get());
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR && err != RD_KAFKA_RESP_ERR__STATE &&
      err != RD_KAFKA_RESP_ERR__UNKNOWN_PARTITION) {
    emit(log, logWarning(std::string("PYXKAFKA offsets not stored: ") + rd_kafka_err2str(err)));
  }
}

// Pauses or resumes the whole assignment. While paused it is applied again
// at every round: partitions assigned by a rebalance meanwhile start
// unpaused.
void applyPause(rd_kafka_t* client, bool wanted, bool& applied, const KafkaConsumer::LogSink& log) {
  if (!wanted && !applied) return;
  rd_kafka_topic_partition_list_t* current = nullptr;
  if (rd_kafka_assignment(client, &current) != RD_KAFKA_RESP_ERR_NO_ERROR || current == nullptr) return;
  const PartitionList assignment(current);
  const rd_kafka_resp_err_t err = wanted ? rd_kafka_pause_partitions(client, assignment.get())
                                         : rd_kafka_resume_partitions(client, assignment.get());
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return;
  if (wanted != applied) {
    emit(log, wanted ? logWarning("PYXKAFKA paused: the broker's outbox is nearly full")
                     : logNotice("PYXKAFKA resumed: the broker's outbox has room"));
  }
  applied = wanted;
}

// The client's whole life: configure, create, subscribe, poll until stopped,
// close and destroy. Returns early, with a log line, when the client cannot
// be made.
// Most payloads handed to the loop at once.
constexpr std::size_t kBatch = 64;

// A polled message as a payload for the loop; nothing for an error event
// (logged once per change, and counted) or an empty or oversized message.
std::optional<KafkaPayload> payloadOf(const rd_kafka_message_t& message, const KafkaConsumer::Settings& settings,
                                      const KafkaConsumer::LogSink& log, rd_kafka_resp_err_t& lastError) {
  if (message.err) {
    if (message.err != RD_KAFKA_RESP_ERR__PARTITION_EOF) {
      const std::string text = rd_kafka_message_errstr(&message);
      if (lastError != message.err) emit(log, logWarning("PYXKAFKA consumer error: " + text));
      if (settings.onError) {
        try {
          settings.onError(text);
        } catch (...) {
          // Counting an error must never end the consumption.
        }
      }
    }
    lastError = message.err;
    return std::nullopt;
  }
  lastError = RD_KAFKA_RESP_ERR_NO_ERROR;
  if (message.payload == nullptr || message.len == 0) return std::nullopt;
  if (message.len > kMaxPayloadBytes) {
    emit(log, logWarning("PYXKAFKA message dropped: " + std::to_string(message.len) + " bytes is above the limit of " +
                  std::to_string(kMaxPayloadBytes)));
    return std::nullopt;
  }
  return KafkaPayload{std::string(static_cast<const char*>(message.payload), message.len),
                      KafkaPosition{message.partition, message.offset}};
}

void consume(const std::stop_token& stop, const KafkaConsumer::Settings& settings,
             const KafkaConsumer::LogSink& log, const asio::any_io_executor& loop, const Producer& producer,
             Channel& channel) {
  Conf conf(rd_kafka_conf_new());
  if (!conf) {
    emit(log, logError("PYXKAFKA configuration not created"));
    return;
  }
  for (const KafkaOption& option : settings.options) applyOption(conf.get(), option, log);
  applyOwnSetting(conf.get(), "bootstrap.servers", settings.brokers, log);
  applyOwnSetting(conf.get(), "group.id", settings.groupId, log);
  // A group without a committed offset starts at the beginning: what was
  // produced before the first assignment is part of the session. Offsets
  // are stored by hand, only for what the broker has (or what needed no
  // delivery), and committed in the background and at close.
  applyOwnSetting(conf.get(), "auto.offset.reset", "earliest", log);
  applyOwnSetting(conf.get(), "enable.auto.commit", "true", log);
  applyOwnSetting(conf.get(), "enable.auto.offset.store", "false", log);
  applyOwnSetting(conf.get(), "enable.partition.eof", "false", log);
  // The sink outlives the client: it is the caller's, and the client is
  // destroyed before this function returns.
  rd_kafka_conf_set_opaque(conf.get(), const_cast<KafkaConsumer::LogSink*>(&log));
  rd_kafka_conf_set_log_cb(conf.get(), &logFromLibrary);

  char reason[512] = {};
  Client client(rd_kafka_new(RD_KAFKA_CONSUMER, conf.get(), reason, sizeof reason));
  if (!client) {
    emit(log, logError(std::string("PYXKAFKA client not created: ") + reason));
    return;
  }
  (void)conf.release();  // the client owns it now
  rd_kafka_poll_set_consumer(client.get());

  PartitionList topics(rd_kafka_topic_partition_list_new(1));
  rd_kafka_topic_partition_list_add(topics.get(), settings.topic.c_str(), RD_KAFKA_PARTITION_UA);
  if (const rd_kafka_resp_err_t err = rd_kafka_subscribe(client.get(), topics.get()); err) {
    emit(log, logError("PYXKAFKA subscribe to " + settings.topic + " failed: " + rd_kafka_err2str(err)));
  }
  topics.reset();
  emit(log, "PYXKAFKA consuming " + settings.topic + " from " + settings.brokers + " as " + settings.groupId);

  // Error events repeat while a broker stays away: one line per change.
  rd_kafka_resp_err_t lastError = RD_KAFKA_RESP_ERR_NO_ERROR;
  bool paused = false;
  while (!stop.stop_requested()) {
    storeOffsets(client.get(), channel, log);
    applyPause(client.get(), channel.paused.load(), paused, log);
    if (channel.full()) {
      // Not polling while the loop has this much to take: it wakes us as
      // it takes payloads, or the wait ends for the stop check.
      std::unique_lock guard(channel.lock);
      channel.room.wait_for(guard, KafkaConsumer::kPollTimeout,
                            [&] { return channel.halfEmpty() || stop.stop_requested(); });
      continue;
    }
    Message message(rd_kafka_consumer_poll(client.get(), static_cast<int>(KafkaConsumer::kPollTimeout.count())));
    // What librdkafka already holds goes along in the same hand-off: one
    // wake-up of the loop for a batch, not one for every payload.
    std::vector<KafkaPayload> batch;
    while (message) {
      if (std::optional<KafkaPayload> payload = payloadOf(*message, settings, log, lastError)) {
        channel.inFlight.fetch_add(1);
        channel.inFlightBytes.fetch_add(payload->payload.size());
        batch.push_back(std::move(*payload));
      }
      if (batch.size() >= kBatch || channel.full()) break;
      message.reset(rd_kafka_consumer_poll(client.get(), 0));
    }
    if (batch.empty()) continue;
    asio::post(loop, [producer = producer, batch = std::move(batch)]() mutable {
      for (KafkaPayload& payload : batch) producer.yield(std::move(payload));
    });
  }
  // What the loop marked done just before the stop is committed by the
  // close that follows.
  storeOffsets(client.get(), channel, log);
}

void pollThread(std::jthread previous, std::stop_token stop, KafkaConsumer::Settings settings,
                KafkaConsumer::LogSink log, asio::any_io_executor loop, Producer producer,
                std::shared_ptr<Channel> channel) {
  const std::string name(KafkaConsumer::kThreadName.substr(0, 15));
  pthread_setname_np(pthread_self(), name.c_str());
  // Two of our clients in the group at once would split its partitions
  // between them: the one we replace leaves first.
  if (previous.joinable()) previous.join();
  try {
    if (!stop.stop_requested()) consume(stop, settings, log, loop, producer, *channel);
  } catch (const std::exception& e) {
    emit(log, logError("PYXKAFKA consumer failed: " + errorText(e)));
  } catch (...) {
    emit(log, logError("PYXKAFKA consumer failed"));
  }
  // Every touch of the stream happens on the loop, its end included: this
  // last copy of the producer goes there to finish it.
  try {
    asio::post(loop, [producer = std::move(producer)]() mutable { producer.finish(); });
  } catch (...) {
  }
}

}  // namespace

KafkaConsumer::KafkaConsumer(asio::any_io_executor loop, Settings settings, LogSink log)
    : loop_(std::move(loop)), settings_(std::move(settings)), log_(std::move(log)) {}

KafkaConsumer::~KafkaConsumer() {
  stop();
  if (thread_.joinable()) thread_.join();
}

AsyncStream<KafkaPayload> KafkaConsumer::values() {
  auto [stream, producer] = AsyncStream<KafkaPayload>::make(kMaxInFlight);
  auto channel = std::make_shared<Channel>();
  std::stop_source stop;
  producer.onTermination([stop]() mutable { stop.request_stop(); });
  // The loop's side of the in-flight count. The thread is woken only as
  // the count falls to half, where a waiting thread resumes, sparing the
  // record path a lock per payload; a wake-up missed in a race costs at
  // most one wait of kPollTimeout.
  producer.onTaken([channel](const KafkaPayload& taken) {
    const bool wasHalfEmpty = channel->halfEmpty();
    channel->inFlightBytes.fetch_sub(taken.payload.size());
    channel->inFlight.fetch_sub(1);
    if (wasHalfEmpty || !channel->halfEmpty()) return;
    const std::lock_guard guard(channel->lock);
    channel->room.notify_one();
  });
  {
    const std::lock_guard guard(lock_);
    stop_.request_stop();
    stop_ = stop;
  }
  channel_ = channel;
  std::jthread previous = std::move(thread_);
  try {
    thread_ = std::jthread(&pollThread, std::move(previous), stop.get_token(), settings_, log_, loop_, producer,
                           channel);
  } catch (const std::exception& e) {
    // The producers die with this call and end the stream.
    emit(log_, logError("PYXKAFKA consumer thread not started: " + errorText(e)));
  }
  return std::move(stream);
}

void KafkaConsumer::storeOffsets(std::span<const KafkaPosition> done) {
  if (!channel_ || done.empty()) return;
  const std::lock_guard guard(channel_->lock);
  for (const KafkaPosition& position : done) {
    const auto known = std::ranges::find(channel_->toStore, position.partition, &KafkaPosition::partition);
    if (known == channel_->toStore.end()) {
      channel_->toStore.push_back(position);
    } else {
      known->offset = position.offset;
    }
  }
}

void KafkaConsumer::pause(bool paused) {
  if (channel_) channel_->paused.store(paused);
}

void KafkaConsumer::stop() {
  const std::lock_guard guard(lock_);
  stop_.request_stop();
}

KafkaConsumer::LogSink KafkaConsumer::stderrLogSink() {
  return [](std::string_view line) { writeStderrLine(std::string(splitPriority(line).text)); };
}

}  // namespace pyx
