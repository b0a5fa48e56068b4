// The decode loop between the consumer's payloads and the record stream.
#include "core/bridge/kafka_source.h"

#include <utility>

#include "core/feed/feed_zone.h"
#include "core/feed/kafka_envelope_decoder.h"

namespace pyx {
namespace {

asio::awaitable<void> decodeLoop(AsyncStream<KafkaPayload> payloads, AsyncStream<TimingRecord>::Producer records,
                                 std::shared_ptr<OffsetLedger> ledger) {
  const KafkaEnvelopeDecoder decoder(kFeedZone);
  // A cancelled task gets the end of the payloads here, which also stops the
  // consumer that feeds them.
  for (;;) {
    std::optional<KafkaPayload> payload = co_await payloads.next();
    if (!payload) break;
    std::optional<TimingRecord> record = decoder.decode(payload->payload);
    // A payload that does not decode never will: it is done with at once.
    ledger->received(payload->position, record.has_value());
    if (!record) continue;
    const bool open = co_await records.send(std::move(*record));
    if (!open) break;
  }
  records.finish();
}

}  // namespace

KafkaSource::KafkaSource(asio::any_io_executor executor, std::string name,
                         std::shared_ptr<KafkaConsuming> consumer)
    : executor_(std::move(executor)), name_(std::move(name)), consumer_(std::move(consumer)) {}

KafkaSource::~KafkaSource() { stop(); }

AsyncStream<TimingRecord> KafkaSource::records() {
  if (!consumer_) return {};
  if (task_) task_->cancel();

  auto [stream, producer] = AsyncStream<TimingRecord>::make(kMaxBufferedRecords);
  ledger_ = std::make_shared<OffsetLedger>();
  paused_ = false;
  Task task = Task::spawn(executor_, decodeLoop(consumer_->values(), producer, ledger_));
  // Cancelling the loop is enough to stop this stream's consumption; calling
  // the consumer's stop() here could stop a newer consumption that a later
  // records() started before this stream's reader saw its end.
  producer.onTermination([task]() mutable { task.cancel(); });
  task_ = std::move(task);
  return std::move(stream);
}

void KafkaSource::stop() {
  if (task_) task_->cancel();
  task_.reset();
  if (consumer_) consumer_->stop();
}

void KafkaSource::handedOver(std::uint64_t sequence) {
  if (ledger_) ledger_->handedOver(sequence);
}

void KafkaSource::deliveryProgress(std::uint64_t confirmed, bool backlogged) {
  if (!ledger_ || !consumer_) return;
  ledger_->settle(confirmed, settled_);
  if (!settled_.empty()) consumer_->storeOffsets(settled_);
  if (backlogged != paused_) {
    paused_ = backlogged;
    consumer_->pause(backlogged);
  }
}

}  // namespace pyx
