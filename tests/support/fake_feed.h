// In-memory stand-ins for the outside of the feed path, shared by the poller,
// polling source and engine tests: a versioned transport, a publisher that
// records what it is given, a feed source the test feeds by hand, and a gate
// that holds an operation until the test lets it go. Loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/async_stream.h"
#include "core/base/boot_clock.h"
#include "core/bridge/feed_source.h"
#include "core/publish/mqtt_publishing.h"
#include "core/bridge/versioned_feed_transport.h"

namespace pyx {

// Holds every coroutine that passes it until open() is called. Waiting
// ignores cancellation, like a network operation that finishes what it has
// started, so a test can catch a caller in the middle of a step.
class Gate {
 public:
  asio::awaitable<void> pass() {
    ++waiting_;
    while (!open_) {
      BootTimer timer(co_await asio::this_coro::executor, BootClock::time_point::max());
      const Registration registration(*this, timer);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    --waiting_;
  }

  void open() {
    open_ = true;
    for (BootTimer* timer : timers_) timer->cancel();
  }

  // Coroutines held at the gate right now.
  int waiting() const { return waiting_; }

 private:
  struct Registration {
    Gate& gate;
    BootTimer& timer;
    Registration(Gate& g, BootTimer& t) : gate(g), timer(t) { gate.timers_.push_back(&timer); }
    ~Registration() { std::erase(gate.timers_, &timer); }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
  };

  bool open_ = false;
  int waiting_ = 0;
  std::vector<BootTimer*> timers_;
};

struct FakeTransportError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A remote directory of update documents held in a map. A version mapped to
// nullopt is listed but cannot be fetched. With `byName` set it also fetches
// the versions after a known one without listing, as transports that look
// for expected names do.
class FakeTransport : public VersionedFeedTransport {
 public:
  std::map<std::int64_t, std::optional<std::string>> versions;
  std::optional<std::int64_t> listedLatest;  // listed too, though there is nothing to fetch
  bool failListing = false;
  bool failBatch = false;             // the whole batch request fails
  bool oneByOneBatch = false;         // use the interface's shared batch fetch
  std::shared_ptr<Gate> listingGate;  // when set, every listing waits there
  bool byName = false;                // fetchFollowing() works
  bool inReverse = true;              // fetchFollowing() reports the highest version first
  bool folderChanges = false;         // the next fetchFollowing() says the folder changed
  std::vector<std::string>* events = nullptr;  // when set, "outcome N" as each is handed on

  int listings = 0;
  int fetches = 0;  // single-version fetches
  int disconnects = 0;
  std::vector<std::vector<std::int64_t>> batches;
  std::vector<std::pair<std::int64_t, std::size_t>> followings;  // after, count

  asio::awaitable<std::vector<std::int64_t>> listedVersions() override {
    ++listings;
    if (const auto gate = listingGate) co_await gate->pass();
    if (failListing) throw FakeTransportError("listing failed");
    std::vector<std::int64_t> listed;
    for (const auto& [version, data] : versions) listed.push_back(version);
    if (listedLatest && (listed.empty() || listed.back() < *listedLatest)) listed.push_back(*listedLatest);
    co_return listed;
  }

  asio::awaitable<std::string> updateXML(std::int64_t version) override {
    ++fetches;
    const auto it = versions.find(version);
    if (it == versions.end() || !it->second) {
      throw FakeTransportError("version " + std::to_string(version) + " unavailable");
    }
    co_return *it->second;
  }

  // Unless oneByOneBatch is set: every version that can be fetched, skipping
  // the others, in reverse order, as a transport fetching in parallel may
  // hand them back in completion order. The budget holds as a transport
  // that sees sizes before unpacking holds it: a document larger than the
  // whole budget is refused, and the batch ends before the first one that
  // does not fit what is left.
  using VersionedFeedTransport::updateXMLBatch;
  asio::awaitable<FetchedBatch> updateXMLBatch(std::vector<std::int64_t> requested,
                                               std::size_t budgetBytes) override {
    batches.push_back(requested);
    if (failBatch) throw FakeTransportError("batch failed");
    if (oneByOneBatch)
      co_return co_await VersionedFeedTransport::updateXMLBatch(std::move(requested), budgetBytes);
    FetchedBatch batch;
    std::size_t held = 0;
    std::vector<VersionedXml> inOrder;
    for (const std::int64_t version : requested) {
      const auto found = versions.find(version);
      if (found == versions.end() || !found->second) {
        if (!batch.firstFailure)
          batch.firstFailure = FailedVersion{version, "version " + std::to_string(version) + " unavailable"};
        continue;
      }
      const std::size_t size = found->second->size();
      if (size > budgetBytes) {
        batch.refused.push_back(refusedOverBudget(version, size, budgetBytes));
        continue;
      }
      if (size > budgetBytes - held) break;
      held += size;
      inOrder.push_back(VersionedXml{version, *found->second});
    }
    batch.documents.assign(inOrder.rbegin(), inOrder.rend());
    co_return batch;
  }

  asio::awaitable<Following> fetchFollowing(std::int64_t after, std::size_t count, std::size_t,
                                            OutcomeSink sink) override {
    if (!byName) co_return Following::unsupported;
    followings.emplace_back(after, count);
    for (std::size_t i = 1; i <= count; ++i) {
      const std::int64_t version = inReverse ? after + static_cast<std::int64_t>(count + 1 - i)
                                             : after + static_cast<std::int64_t>(i);
      VersionOutcome outcome{version, VersionOutcome::Kind::absent, {}};
      const auto found = versions.find(version);
      if (found != versions.end()) {
        outcome.kind = found->second ? VersionOutcome::Kind::document : VersionOutcome::Kind::failed;
        outcome.text = found->second.value_or("version " + std::to_string(version) + " unavailable");
      }
      if (events != nullptr) events->push_back("outcome " + std::to_string(version));
      co_await sink(std::move(outcome));
    }
    co_return std::exchange(folderChanges, false) ? Following::folderChanged : Following::fetched;
  }

  asio::awaitable<void> disconnect() override {
    ++disconnects;
    co_return;
  }
};

// Records every message in the order publish was called, numbering each
// in turn; confirms at once unless the test holds confirmations back.
class RecordingPublisher : public MqttPublishing {
 public:
  std::vector<MqttMessage> published;
  std::optional<std::uint64_t> confirmedUpTo;  // set: the confirmed watermark
  bool backlog = false;
  int completed = 0;  // publish calls that have returned
  int connects = 0;
  int disconnects = 0;
  bool failConnect = false;
  bool failPublish = false;           // publish throws, though publishers never should
  std::shared_ptr<Gate> publishGate;  // when set, every publish waits there

  asio::awaitable<void> connect() override {
    ++connects;
    if (failConnect) throw std::runtime_error("broker unreachable");
    co_return;
  }

  asio::awaitable<void> publish(MqttMessage message) override {
    published.push_back(std::move(message));
    if (const auto gate = publishGate) co_await gate->pass();
    if (failPublish) throw std::runtime_error("publish failed");
    ++completed;
  }

  asio::awaitable<void> disconnect() override {
    ++disconnects;
    co_return;
  }

  std::uint64_t handedOverThrough() const override { return published.size(); }
  std::uint64_t confirmedThrough() const override { return confirmedUpTo.value_or(published.size()); }
  bool backlogged() const override { return backlog; }

  std::vector<std::string> topics() const {
    std::vector<std::string> out;
    for (const auto& message : published) out.push_back(message.topic);
    return out;
  }
};

// A feed source whose records the test yields. Records yielded, and a
// finish, before records() is called wait for it.
class FakeSource : public FeedSource {
 public:
  FakeSource(std::string name, FeedKind kind) : name_(std::move(name)), kind_(kind) {}

  const std::string& name() const override { return name_; }
  FeedKind kind() const override { return kind_; }

  AsyncStream<TimingRecord> records() override {
    auto [stream, producer] = AsyncStream<TimingRecord>::make();
    ++recordsCalls;
    for (auto& record : std::exchange(early_, {})) producer.yield(std::move(record));
    if (finishEarly_) producer.finish();
    producer_ = std::move(producer);
    return std::move(stream);
  }

  void stop() override {
    ++stops;
    if (producer_) producer_->finish();
  }

  void yield(TimingRecord record) {
    if (producer_) {
      producer_->yield(std::move(record));
    } else {
      early_.push_back(std::move(record));
    }
  }
  void finish() {
    if (producer_) {
      producer_->finish();
    } else {
      finishEarly_ = true;
    }
  }

  bool started() const { return producer_.has_value(); }
  // The consumer has gone away, or has read the end of a finished stream.
  bool consumerGone() const { return producer_ && producer_->terminated(); }

  int recordsCalls = 0;
  int stops = 0;

 private:
  std::string name_;
  FeedKind kind_;
  std::vector<TimingRecord> early_;
  bool finishEarly_ = false;
  std::optional<AsyncStream<TimingRecord>::Producer> producer_;
};

}  // namespace pyx
