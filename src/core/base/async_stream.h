// A one-consumer stream: how a feed source hands its records to the engine,
// and how the Kafka thread hands payloads to its source. Unbounded by
// default; with a capacity, a producer that can wait awaits send(), which
// waits for room, and one that cannot (another thread) counts what it has in
// flight through onTaken(). No item is ever lost; the consumer awaits next().
// Both ends live on the loop thread: a producer on another thread posts to
// the loop and yields from there.
//
//   auto [stream, producer] = AsyncStream<Record>::make(64);
//   producer.onTermination([task]() mutable { task.cancel(); });
//   ... bool open = co_await producer.send(record); ... producer.finish();
//   for (;;) { auto record = co_await stream.next(); if (!record) break; ... }
#pragma once

#include <cstddef>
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

  // A new stream: its consumer end and its producer end. `capacity` 0 is
  // unbounded; otherwise send() waits while that many items are buffered.
  static std::pair<AsyncStream, Producer> make(std::size_t capacity = 0) {
    auto state = std::make_shared<State>();
    state->capacity = capacity;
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
    std::size_t capacity = 0;  // 0: unbounded
    bool finished = false;
    bool terminated = false;
    std::function<void()> onTermination;
    std::function<void(const T&)> onTaken;
    BootTimer* waiter = nullptr;  // the pending next()'s timer
    bool woken = false;
    BootTimer* roomWaiter = nullptr;  // the pending send()'s timer
    bool roomWoken = false;

    bool hasRoom() const { return capacity == 0 || buffer.size() < capacity; }

    void wake() {
      if (waiter == nullptr) return;
      woken = true;
      waiter->cancel();
    }

    void wakeProducer() {
      if (roomWaiter == nullptr) return;
      roomWoken = true;
      roomWaiter->cancel();
    }

    void finish() {
      if (finished) return;
      finished = true;
      wake();
      wakeProducer();
    }

    // The one way the stream ends for the consumer; runs the callback once.
    void terminate() {
      if (terminated) return;
      terminated = true;
      finished = true;
      buffer.clear();
      wake();
      wakeProducer();
      onTaken = nullptr;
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
        if (state->onTaken) state->onTaken(state->buffer.front());
        std::optional<T> item(std::move(state->buffer.front()));
        state->buffer.pop_front();
        state->wakeProducer();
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
  // Appends an item; never waits, and appends beyond the capacity too: a
  // producer of a bounded stream that cannot await keeps its own count
  // (onTaken). Ignored once the stream is finished or terminated, so a
  // producer need not check before yielding.
  void yield(T item) {
    if (!link_ || link_->state->finished) return;
    link_->state->buffer.push_back(std::move(item));
    link_->state->wake();
  }

  // Appends an item once the buffer has room; true when it was appended,
  // false when the stream ended first (the item is then dropped, as yield()
  // would) or the producing coroutine was cancelled while waiting. One
  // send() at a time: a second one while the first waits throws
  // std::logic_error.
  asio::awaitable<bool> send(T item) { return sendTo(link_, std::move(item)); }

  // Whether send() would append at once.
  bool hasRoom() const { return !link_ || link_->state->hasRoom(); }

  // Runs `callback` on the loop with each item the consumer takes, just
  // before it is taken, until the stream ends; replaces an earlier one. Must
  // not throw.
  void onTaken(std::function<void(const T&)> callback) {
    if (link_ && !link_->state->terminated) link_->state->onTaken = std::move(callback);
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

  // The link is held for the wait, so the stream cannot finish under it.
  static asio::awaitable<bool> sendTo(std::shared_ptr<ProducerLink> link, T item) {
    if (!link) co_return false;
    State& state = *link->state;
    while (!state.finished && !state.hasRoom()) {
      if (state.roomWaiter != nullptr) throw std::logic_error("AsyncStream: send() is already waiting");
      const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
      if (cancellation.cancelled() != asio::cancellation_type::none) co_return false;
      BootTimer timer(co_await asio::this_coro::executor, BootClock::time_point::max());
      state.roomWaiter = &timer;
      state.roomWoken = false;
      struct Unregister {
        State& state;
        ~Unregister() { state.roomWaiter = nullptr; }
      } unregister{state};
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (!state.roomWoken) co_return false;  // cancelled from outside
    }
    if (state.finished) co_return false;
    state.buffer.push_back(std::move(item));
    state.wake();
    co_return true;
  }

  std::shared_ptr<ProducerLink> link_;
};

}  // namespace pyx
