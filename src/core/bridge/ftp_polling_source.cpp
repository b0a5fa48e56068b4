// The polling loop.
#include "core/bridge/ftp_polling_source.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/base/boot_clock.h"
#include "core/base/sleep.h"

namespace pyx {
namespace {

// A throwing callback must not end the loop: the feed would stop for the
// rest of the session over a logging problem.
void report(const FtpPollingSource::ErrorCallback& onError, std::exception_ptr error) noexcept {
  if (!onError) return;
  try {
    onError(std::move(error));
  } catch (...) {
  }
}

void reportNotice(const FtpPollingSource::ErrorCallback& onError, std::string text) {
  report(onError, std::make_exception_ptr(std::runtime_error(std::move(text))));
}

void reportSuccess(const FtpPollingSource::SuccessCallback& onSuccess) noexcept {
  if (!onSuccess) return;
  try {
    onSuccess();
  } catch (...) {
  }
}

// The ledger's time scale: seconds since boot.
double ledgerNow() { return std::chrono::duration<double>(BootClock::now().time_since_epoch()).count(); }

asio::awaitable<void> pollLoop(Task previous, std::shared_ptr<Poller> poller, std::shared_ptr<VersionLedger> ledger,
                               std::shared_ptr<const std::atomic<bool>> held,
                               std::shared_ptr<std::atomic<std::uint64_t>> idle,
                               std::shared_ptr<std::atomic<bool>> caughtUp, std::shared_ptr<AtomicInterval> interval,
                               FtpPollingSource::ErrorCallback onError,
                               FtpPollingSource::SuccessCallback onSuccess,
                               AsyncStream<TimingRecord>::Producer producer) {
  // The loop this one replaces was cancelled, but may be in the middle of a
  // step; the poller must never be stepped from two loops at once.
  co_await previous.join();
  // Records go to the stream as each version is in, not when the whole
  // step is: a step that fetches several archives delivers the first as
  // soon as it is there. Waiting for room holds the step back while the
  // engine catches up; what was read is never dropped.
  bool open = true;
  std::optional<std::int64_t> noted;  // the last version the ledger heard of
  const Poller::Delivery deliver = [&](std::int64_t version,
                                       std::vector<TimingRecord> records) -> asio::awaitable<void> {
    // Noted before the records go: the engine may hand the first ones over
    // while the last ones still wait for room.
    if (ledger) ledger->stepRead(version, records.size(), ledgerNow());
    noted = version;
    for (auto& record : records) {
      if (!open) break;
      open = co_await producer.send(std::move(record));
    }
  };
  for (;;) {
    const bool cancelled = co_await isCancelled();
    if (cancelled) break;
    // While the broker's outbox is nearly full the folder waits: its files
    // stay where they are, and reading them now would only push the oldest
    // waiting messages out.
    if (held->load()) {
      co_await sleepSeconds(interval->seconds());
      continue;
    }
    // Steps start one interval apart, however long each takes, so the
    // interval bounds how often the folder is asked and a step's own time
    // is not added to every update's wait; a step that overruns the
    // interval is followed at once.
    const BootClock::time_point started = BootClock::now();
    std::exception_ptr failure;
    try {
      const bool wasPrimed = poller->primed();
      const std::optional<std::int64_t> before = poller->lastVersion();
      // Not caught up while a step runs: it may be bringing a backlog (a
      // download held up by the server), and one that fails has shown
      // nothing either. A feed switch meanwhile must take the backup as
      // lagging, or what this step brings would be dropped as stale.
      caughtUp->store(false);
      Poller::Step step = co_await poller->step(deliver);
      // Every version handed on moves lastVersion: an unmoved one means
      // nothing was delivered.
      const bool nothingNew = wasPrimed && poller->lastVersion() == before && !step.behind;
      caughtUp->store(nothingNew);
      if (nothingNew) ++*idle;
      if (ledger && poller->lastVersion()) {
        if (!wasPrimed) {
          ledger->startAt(*poller->lastVersion());
          noted = poller->lastVersion();
        } else if (poller->lastVersion() != noted) {
          // Versions passed over without records (skipped, refused, a
          // gap) are done too.
          ledger->stepRead(*poller->lastVersion(), 0, ledgerNow());
          noted = poller->lastVersion();
        }
      }
      // One line per thing passed over, saying what and why: these
      // versions are lost for good, so whoever watches the feed must hear.
      if (const auto& r = step.renumbered) {
        reportNotice(onError, "update numbering started again below update " + std::to_string(r->lastRead) +
                                  ", the last one read: following the new numbering from update " +
                                  std::to_string(r->from));
      }
      for (const Poller::MissingRange& gap : step.missing) {
        const std::string which = gap.first == gap.last ? "update " + std::to_string(gap.first)
                                                        : "updates " + std::to_string(gap.first) + " to " +
                                                              std::to_string(gap.last);
        reportNotice(onError, which + " not in the folder while later ones are: skipped");
      }
      for (const FailedVersion& lost : step.skipped) {
        reportNotice(onError, lost.error + " (given up: it kept failing while later ones arrived)");
      }
      for (const FailedVersion& refused : step.refused)
        reportNotice(onError, refused.error + ": refused, skipped");
      if (step.parseError) {
        report(onError, std::make_exception_ptr(*step.parseError));
      } else if (step.skipped.empty() && step.refused.empty() && step.missing.empty() && !step.renumbered) {
        reportSuccess(onSuccess);
      }
    } catch (...) {
      failure = std::current_exception();
    }
    // A failed step only ends this step; the next one retries at the usual
    // time, without back-off. A step that failed because we were stopping
    // (a transfer cut short) is no feed problem worth reporting.
    const bool stopping = co_await isCancelled();
    if (failure && !stopping) report(onError, failure);
    co_await sleepUntil(started + durationFromSeconds(interval->seconds()));
  }
  producer.finish();
}

}  // namespace

FtpPollingSource::FtpPollingSource(asio::any_io_executor executor, std::string name,
                                   std::shared_ptr<VersionedFeedTransport> transport,
                                   std::shared_ptr<const SwissTimingParser> parser,
                                   double pollIntervalSeconds, bool startFromLatest, ErrorCallback onError,
                                   SuccessCallback onSuccess)
    : executor_(std::move(executor)),
      name_(std::move(name)),
      poller_(std::make_shared<Poller>(std::move(transport), std::move(parser), startFromLatest)),
      interval_(std::make_shared<AtomicInterval>(pollIntervalSeconds)),
      onError_(std::move(onError)),
      onSuccess_(std::move(onSuccess)) {}

FtpPollingSource::~FtpPollingSource() { stop(); }

AsyncStream<TimingRecord> FtpPollingSource::records() {
  auto [stream, producer] = AsyncStream<TimingRecord>::make(kMaxBufferedRecords);
  Task previous = task_.value_or(Task{});
  previous.cancel();
  if (ledger_) {
    ledger_->clear();
    if (poller_->primed() && poller_->lastVersion()) ledger_->startAt(*poller_->lastVersion());
  }
  Task task =
      Task::spawn(executor_, pollLoop(previous, poller_, ledger_, held_, idle_, caughtUp_, interval_, onError_, onSuccess_, producer));
  producer.onTermination([task]() mutable { task.cancel(); });
  task_ = std::move(task);
  return std::move(stream);
}

void FtpPollingSource::stop() {
  if (task_) task_->cancel();
  task_.reset();
}

void FtpPollingSource::trackDelivery(double lagSeconds, SettledCallback onSettled) {
  ledger_ = std::make_shared<VersionLedger>(lagSeconds);
  onSettled_ = std::move(onSettled);
}

void FtpPollingSource::handedOver(std::uint64_t sequence) {
  if (ledger_) ledger_->handedOver(sequence);
}

void FtpPollingSource::deliveryProgress(std::uint64_t confirmed, bool backlogged) {
  held_->store(backlogged);
  if (!ledger_) return;
  const std::optional<std::int64_t> settled = ledger_->settle(confirmed, ledgerNow());
  if (settled && onSettled_) onSettled_(*settled);
}

void FtpPollingSource::setPollInterval(double seconds) {
  interval_->set(std::isnan(seconds) ? 0.05 : std::max(seconds, 0.05));
}

}  // namespace pyx
