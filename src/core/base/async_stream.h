// A one-consumer stream with an unbounded buffer: how a feed source hands its
// records to the engine, and how the Kafka thread hands payloads to its source.
// Producers never wait and never lose an item; the consumer awaits next().
// Both ends live on the loop thread: a producer on another thread posts to
// the loop and yields from there.
//
//   auto [stream, producer] = AsyncStream<Record>::make();
//   producer.onTermination([task]() mutable { task.cancel(); });
//   ... producer.yield(record); ... producer.finish();
//   while (auto record = co_await stream.next()) { ... }
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/boot_clock.h"

namespace pyx {

// The consumer end. Move-only: when it is destroyed the consumer has gone away,
// the stream terminates and the producer's termination callback runs.
template <class T>
class AsyncStream {
  struct State;

 public:
  class Producer;

  // A new stream: its consumer end and its producer end.
  static std::pair<AsyncStream, Producer> make() {
    auto state = std::make_shared<State>();
    return {AsyncStream(state), Producer(std::make_shared<ProducerLink>(state))};
  }

  // An empty, already ended stream.
  AsyncStream() = default;
  AsyncStream(AsyncStream&& other) noexcept = default;
  AsyncStream& operator=(AsyncStream&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~AsyncStream() { release(); }

  // The next item in yield order; nullopt once the stream has ended: finished
  // and drained, or terminated. A consumer whose coroutine is cancelled gets
  // nullopt, whether it is waiting or calls again later, and the stream
  // terminates (the buffer is dropped). One next() at a time: a second one
  // while the first is waiting throws std::logic_error.
  asio::awaitable<std::optional<T>> next() { return nextFrom(state_); }

 private:
  // Shared by both ends and by a pending next(), so a consumer end destroyed
  // while its next() waits ends that wait cleanly.
  struct State {
    std::deque<T> buffer;
    bool finished = false;
    bool terminated = false;
    std::function<void()> onTermination;
    BootTimer* waiter = nullptr;  // the pending next()'s timer
    bool woken = false;

    void wake() {
      if (waiter == nullptr) return;
      woken = true;
      waiter->cancel();
    }

    void finish() {
      if (finished) return;
      finished = true;
      wake();
    }

    // The one way the stream ends for the consumer; runs the callback once.
    void terminate() {
      if (terminated) return;
      terminated = true;
      finished = true;
      buffer.clear();
      wake();
      if (auto callback = std::exchange(onTermination, nullptr)) callback();
    }
  };

  // Shared by every copy of a Producer: when the last one goes away without
  // finish(), the stream finishes, so a producer that died of an exception
  // cannot leave its consumer waiting forever.
  struct ProducerLink {
    std::shared_ptr<State> state;
    explicit ProducerLink(std::shared_ptr<State> s) : state(std::move(s)) {}
    ~ProducerLink() { state->finish(); }
    ProducerLink(const ProducerLink&) = delete;
    ProducerLink& operator=(const ProducerLink&) = delete;
  };

  explicit AsyncStream(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void release() {
    if (state_) std::exchange(state_, nullptr)->terminate();
  }

  static asio::awaitable<std::optional<T>> nextFrom(std::shared_ptr<State> state) {
    if (!state) co_return std::nullopt;
    for (;;) {
      if (state->terminated) co_return std::nullopt;
      // Asked afresh each round: cancellation lands while we wait below.
      const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
      if (cancellation.cancelled() != asio::cancellation_type::none) {
        state->terminate();
        co_return std::nullopt;
      }
      if (!state->buffer.empty()) {
        std::optional<T> item(std::move(state->buffer.front()));
        state->buffer.pop_front();
        co_return item;
      }
      if (state->finished) {
        state->terminate();
        co_return std::nullopt;
      }
      if (state->waiter != nullptr) throw std::logic_error("AsyncStream: next() is already waiting");

      BootTimer timer(co_await asio::this_coro::executor, BootClock::time_point::max());
      state->waiter = &timer;
      state->woken = false;
      struct Unregister {
        State& state;
        ~Unregister() { state.waiter = nullptr; }
      } unregister{*state};
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      // A wait that ended without a wake-up was cancelled from outside.
      if (!state->woken) {
        state->terminate();
        co_return std::nullopt;
      }
    }
  }

  std::shared_ptr<State> state_;
};

// The producer end; copies feed the same stream.
template <class T>
class AsyncStream<T>::Producer {
 public:
  // Appends an item; never waits. Ignored once the stream is finished or
  // terminated, so a producer need not check before yielding.
  void yield(T item) {
    if (!link_ || link_->state->finished) return;
    link_->state->buffer.push_back(std::move(item));
    link_->state->wake();
  }

  // Ends the stream once the consumer has taken the buffered items.
  // Idempotent. Destroying the last producer copy does the same.
  void finish() {
    if (link_) link_->state->finish();
  }

  // True once the stream has ended for the consumer: a producer can stop
  // producing early.
  bool terminated() const { return !link_ || link_->state->terminated; }

  // Runs `callback` once, on the loop, when the stream ends for the consumer:
  // finished and drained, consumer cancelled, or consumer end destroyed.
  // Replaces an earlier callback; runs at once if the stream already ended.
  // The callback must not throw (it may run from a destructor).
  void onTermination(std::function<void()> callback) {
    if (!link_) return;
    if (link_->state->terminated) {
      if (callback) callback();
      return;
    }
    link_->state->onTermination = std::move(callback);
  }

 private:
  friend class AsyncStream;
  explicit Producer(std::shared_ptr<ProducerLink> link) : link_(std::move(link)) {}

  std::shared_ptr<ProducerLink> link_;
};

}  // namespace pyx
