// The consumer's thread: configuration, client, subscription and the poll
// loop, with the librdkafka handles owned by RAII wrappers.
#include "kafka/kafka_consumer.h"

#include <librdkafka/rdkafka.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/post.hpp>

#include "core/feed/kafka_envelope_decoder.h"
#include "core/base/stderr_line.h"
#include "core/base/error_text.h"

namespace pyx {
namespace {

using Producer = AsyncStream<std::string>::Producer;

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
    emit(*log, line);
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

bool isOwnSetting(std::string_view key) {
  constexpr std::array<std::string_view, 5> kOwn = {"bootstrap.servers", "group.id", "auto.offset.reset",
                                                    "enable.auto.commit", "enable.partition.eof"};
  return std::ranges::find(kOwn, key) != kOwn.end();
}

// Sets one operator property; librdkafka's refusal is logged and the
// property skipped. Secret values never reach the log, not even inside
// librdkafka's reason.
void applyOption(rd_kafka_conf_t* conf, const KafkaOption& option, const KafkaConsumer::LogSink& log) {
  const bool secret = isSecretKafkaOption(option.key);
  const std::string shown = secret ? option.key : option.key + "=" + option.value;
  char reason[512] = {};
  if (rd_kafka_conf_set(conf, option.key.c_str(), option.value.c_str(), reason, sizeof reason) !=
      RD_KAFKA_CONF_OK) {
    emit(log, "PYXKAFKA option " + shown + " skipped: " + (secret ? masked(reason, option.value) : reason));
  } else if (isOwnSetting(option.key)) {
    emit(log, "PYXKAFKA option " + shown + " overridden by the consumer's own setting");
  } else {
    emit(log, "PYXKAFKA option " + shown + " set" + (secret ? " (value hidden)" : ""));
  }
}

void applyOwnSetting(rd_kafka_conf_t* conf, const char* key, const std::string& value,
                     const KafkaConsumer::LogSink& log) {
  char reason[512] = {};
  if (rd_kafka_conf_set(conf, key, value.c_str(), reason, sizeof reason) != RD_KAFKA_CONF_OK) {
    emit(log, std::string("PYXKAFKA setting ") + key + "=" + value + " rejected: " + reason);
  }
}

// The client's whole life: configure, create, subscribe, poll until stopped,
// close and destroy. Returns early, with a log line, when the client cannot
// be made.
void consume(const std::stop_token& stop, const KafkaConsumer::Settings& settings,
             const KafkaConsumer::LogSink& log, const asio::any_io_executor& loop, const Producer& producer) {
  Conf conf(rd_kafka_conf_new());
  if (!conf) {
    emit(log, "PYXKAFKA configuration not created");
    return;
  }
  for (const KafkaOption& option : settings.options) applyOption(conf.get(), option, log);
  applyOwnSetting(conf.get(), "bootstrap.servers", settings.brokers, log);
  applyOwnSetting(conf.get(), "group.id", settings.groupId, log);
  applyOwnSetting(conf.get(), "auto.offset.reset", "latest", log);
  applyOwnSetting(conf.get(), "enable.auto.commit", "true", log);
  applyOwnSetting(conf.get(), "enable.partition.eof", "false", log);
  // The sink outlives the client: it is the caller's, and the client is
  // destroyed before this function returns.
  rd_kafka_conf_set_opaque(conf.get(), const_cast<KafkaConsumer::LogSink*>(&log));
  rd_kafka_conf_set_log_cb(conf.get(), &logFromLibrary);

  char reason[512] = {};
  Client client(rd_kafka_new(RD_KAFKA_CONSUMER, conf.get(), reason, sizeof reason));
  if (!client) {
    emit(log, std::string("PYXKAFKA client not created: ") + reason);
    return;
  }
  (void)conf.release();  // the client owns it now
  rd_kafka_poll_set_consumer(client.get());

  PartitionList topics(rd_kafka_topic_partition_list_new(1));
  rd_kafka_topic_partition_list_add(topics.get(), settings.topic.c_str(), RD_KAFKA_PARTITION_UA);
  if (const rd_kafka_resp_err_t err = rd_kafka_subscribe(client.get(), topics.get()); err) {
    emit(log, "PYXKAFKA subscribe to " + settings.topic + " failed: " + rd_kafka_err2str(err));
  }
  topics.reset();
  emit(log, "PYXKAFKA consuming " + settings.topic + " from " + settings.brokers + " as " + settings.groupId);

  // Error events repeat while a broker stays away: one line per change.
  rd_kafka_resp_err_t lastError = RD_KAFKA_RESP_ERR_NO_ERROR;
  while (!stop.stop_requested()) {
    const Message message(
        rd_kafka_consumer_poll(client.get(), static_cast<int>(KafkaConsumer::kPollTimeout.count())));
    if (!message) continue;
    if (message->err) {
      if (message->err != RD_KAFKA_RESP_ERR__PARTITION_EOF) {
        const std::string text = rd_kafka_message_errstr(message.get());
        if (lastError != message->err) emit(log, "PYXKAFKA consumer error: " + text);
        if (settings.onError) {
          try {
            settings.onError(text);
          } catch (...) {
            // Counting an error must never end the consumption.
          }
        }
      }
      lastError = message->err;
      continue;
    }
    lastError = RD_KAFKA_RESP_ERR_NO_ERROR;
    if (message->payload == nullptr || message->len == 0) continue;
    if (message->len > kMaxPayloadBytes) {
      emit(log, "PYXKAFKA message dropped: " + std::to_string(message->len) +
                    " bytes is above the limit of " + std::to_string(kMaxPayloadBytes));
      continue;
    }
    std::string payload(static_cast<const char*>(message->payload), message->len);
    asio::post(loop, [producer = producer, payload = std::move(payload)]() mutable {
      producer.yield(std::move(payload));
    });
  }
}

void pollThread(std::jthread previous, std::stop_token stop, KafkaConsumer::Settings settings,
                KafkaConsumer::LogSink log, asio::any_io_executor loop, Producer producer) {
  const std::string name(KafkaConsumer::kThreadName.substr(0, 15));
  pthread_setname_np(pthread_self(), name.c_str());
  // Two of our clients in the group at once would split its partitions
  // between them: the one we replace leaves first.
  if (previous.joinable()) previous.join();
  try {
    if (!stop.stop_requested()) consume(stop, settings, log, loop, producer);
  } catch (const std::exception& e) {
    emit(log, "PYXKAFKA consumer failed: " + errorText(e));
  } catch (...) {
    emit(log, "PYXKAFKA consumer failed");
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

AsyncStream<std::string> KafkaConsumer::values() {
  auto [stream, producer] = AsyncStream<std::string>::make();
  std::stop_source stop;
  producer.onTermination([stop]() mutable { stop.request_stop(); });
  {
    const std::lock_guard guard(lock_);
    stop_.request_stop();
    stop_ = stop;
  }
  std::jthread previous = std::move(thread_);
  try {
    thread_ =
        std::jthread(&pollThread, std::move(previous), stop.get_token(), settings_, log_, loop_, producer);
  } catch (const std::exception& e) {
    // The producers die with this call and end the stream.
    emit(log_, "PYXKAFKA consumer thread not started: " + errorText(e));
  }
  return std::move(stream);
}

void KafkaConsumer::stop() {
  const std::lock_guard guard(lock_);
  stop_.request_stop();
}

KafkaConsumer::LogSink KafkaConsumer::stderrLogSink() {
  return [](std::string_view line) { writeStderrLine(std::string(line)); };
}

}  // namespace pyx
