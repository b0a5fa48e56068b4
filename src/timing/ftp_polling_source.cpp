// The polling loop.
#include "timing/ftp_polling_source.h"

#include <cmath>

#include "timing/sleep.h"

namespace pyx {
namespace {

// Each step's records go to the stream even when the step also reports a parse error. Cancellation
// is checked only at the top of the loop, so the producer is finished once the loop next comes
// round after a cancel.
asio::awaitable<void> pollLoop(std::shared_ptr<Poller> poller, std::shared_ptr<AtomicInterval> interval,
                               FtpPollingSource::ErrorCallback onError,
                               AsyncStream<TimingRecord>::Producer producer) {
  for (;;) {
    if (co_await isCancelled()) break;
    try {
      Poller::Step step = co_await poller->step();
      for (auto& record : step.records) producer.yield(std::move(record));
      if (step.parseError && onError) onError(std::make_exception_ptr(*step.parseError));
    } catch (...) {
      // A failed step only ends this step; the next one retries after the
      // usual pause, without back-off.
      if (onError) onError(std::current_exception());
    }
    // The interval is read again at every pause, so a new poll interval takes effect at the next
    // pause.
    co_await sleepSeconds(interval->seconds());
  }
  producer.finish();
}

}  // namespace

FtpPollingSource::FtpPollingSource(asio::any_io_executor executor, std::string name,
                                   std::shared_ptr<VersionedFeedTransport> transport,
                                   std::shared_ptr<const SwissTimingParser> parser, double pollIntervalSeconds,
                                   bool startFromLatest, ErrorCallback onError)
    : executor_(std::move(executor)),
      name_(std::move(name)),
      poller_(std::make_shared<Poller>(std::move(transport), std::move(parser), startFromLatest)),
      interval_(std::make_shared<AtomicInterval>(pollIntervalSeconds)),
      onError_(std::move(onError)) {}

// Destroying the source cancels its running loop.
FtpPollingSource::~FtpPollingSource() { stop(); }

// A second call cancels the earlier loop, which then finishes its own stream when it next sees the
// cancellation.
AsyncStream<TimingRecord> FtpPollingSource::records() {
  auto [stream, producer] = AsyncStream<TimingRecord>::make();
  if (task_) task_->cancel();  // one loop per source: never two steppers of one poller
  Task task = Task::spawn(executor_, pollLoop(poller_, interval_, onError_, producer));
  // A consumer that abandons the stream cancels this loop through its copy of the task.
  producer.onTermination([task]() mutable { task.cancel(); });
  task_ = std::move(task);
  return std::move(stream);
}

void FtpPollingSource::stop() {
  if (task_) task_->cancel();
  task_.reset();
}

void FtpPollingSource::setPollInterval(double seconds) {
  // NaN is checked on its own because std::max gives no reliable order for it. The floor is 0.05
  // s: 0.01 becomes 0.05, and 2 stays 2.
  interval_->set(std::isnan(seconds) ? 0.05 : std::max(seconds, 0.05));
}

}  // namespace pyx
