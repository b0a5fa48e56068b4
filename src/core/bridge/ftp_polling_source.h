// The backup feed's source: polls a versioned transport on an adjustable
// interval and streams the records of each new version in version order.
// records(), stop() and the loop run on the loop thread; the interval may be
// read and set from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <exception>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/base/atomic_interval.h"
#include "core/bridge/feed_source.h"
#include "core/bridge/poller.h"
#include "core/bridge/version_ledger.h"
#include "core/base/task.h"

namespace pyx {

class FtpPollingSource final : public FeedSource {
 public:
  // Told about every failed poll step (listing, fetch or parse), except a
  // transfer cut short by stop(), and once about each thing the feed passed
  // over: numbers skipped as missing, a version given up or refused with its
  // cause, a numbering that started again. Callable from any thread. What it throws
  // is dropped.
  using ErrorCallback = std::function<void(std::exception_ptr)>;
  // Told about every poll step that went through without any failure, so an
  // error shown to people can be cleared; callable from any thread.
  using SuccessCallback = std::function<void()>;

  // Records between the poller and the engine. A version's records (one
  // archive, already in memory) wait for room here, so a slow engine holds
  // the poll back instead of the buffer growing; a few thousand is several
  // archives of a busy race, enough to keep the engine busy.
  static constexpr std::size_t kMaxBufferedRecords = 4096;

  FtpPollingSource(asio::any_io_executor executor, std::string name,
                   std::shared_ptr<VersionedFeedTransport> transport,
                   std::shared_ptr<const SwissTimingParser> parser, double pollIntervalSeconds,
                   bool startFromLatest, ErrorCallback onError = {}, SuccessCallback onSuccess = {});
  ~FtpPollingSource() override;

  const std::string& name() const override { return name_; }
  FeedKind kind() const override { return FeedKind::ftp; }

  // Starts the polling loop: its first step runs at once, then one step per
  // interval (from the start of one step to the start of the next, or at
  // once when a step took longer than that). An earlier
  // loop is cancelled, and the new one takes its first step only once that
  // loop has ended. The stream's end for its consumer stops the loop.
  AsyncStream<TimingRecord> records() override;
  void stop() override;

  // Takes effect at the end of the step under way. Below 0.05 s (and NaN)
  // stores 0.05 s.
  void setPollInterval(double seconds);
  double pollIntervalSeconds() const { return interval_->seconds(); }

  // Survives stop(): a new records() continues after the last version.
  const Poller& poller() const { return *poller_; }
  // Before records(): continue after `version` (see Poller::resumeAfter).
  void resumeAfter(std::int64_t version) { poller_->resumeAfter(version); }
  // Before records(): the memory one poll step may hold (see Poller).
  void setMemoryBudget(std::size_t bytes) { poller_->setMemoryBudget(bytes); }

  // Told each version that is done (see VersionLedger), newest first, so
  // that a later run of the program goes on after it. Before records().
  // deliveryProgress also holds the polling back while the publisher is
  // backlogged.
  using SettledCallback = std::function<void(std::int64_t version)>;
  void trackDelivery(double lagSeconds, SettledCallback onSettled);
  void handedOver(std::uint64_t sequence) override;
  std::uint64_t idleSteps() const override { return idle_->load(); }
  bool caughtUp() const override { return *caughtUp_; }
  void deliveryProgress(std::uint64_t confirmed, bool backlogged) override;

 private:
  asio::any_io_executor executor_;
  std::string name_;
  std::shared_ptr<Poller> poller_;
  std::shared_ptr<AtomicInterval> interval_;
  ErrorCallback onError_;
  SuccessCallback onSuccess_;
  std::optional<Task> task_;
  std::shared_ptr<VersionLedger> ledger_;  // null unless delivery is tracked
  std::shared_ptr<std::atomic<std::uint64_t>> idle_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> caughtUp_ = std::make_shared<std::atomic<bool>>(false);
  // The publisher wants producers to hold back: no step is taken meanwhile.
  std::shared_ptr<std::atomic<bool>> held_ = std::make_shared<std::atomic<bool>>(false);
  SettledCallback onSettled_;
};

}  // namespace pyx
