// A handle to a cancellable long-running coroutine: the poll loop, the engine's
// pumps and tick loop, the application's run, control and status tasks.
// Every operation, and the body itself, runs on the loop thread; other
// threads post to the loop first.
//
// Inside the body, cancellation is something to look at, not an exception:
// `co_await isCancelled()` tells a loop to stop, and a cancelled await (a
// sleep, a stream read) returns early with its own "cut short" result, however
// deeply it is nested in co_awaited calls. Operations that report failure by
// throwing (network reads with use_awaitable) still throw theirs.
#pragma once

#include <concepts>
#include <exception>
#include <memory>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace pyx {

namespace asio = boost::asio;

class Task {
 public:
  // An empty handle: done(), nothing to cancel, join() completes at once.
  Task() = default;

  // Starts `body` on `executor`. Called on the loop thread, the body runs at
  // once up to its first suspension; otherwise it starts when the loop runs.
  // An exception escaping the body ends the task and is kept in error().
  static Task spawn(asio::any_io_executor executor, asio::awaitable<void> body);

  // Same for a function object returning the body, e.g. a lambda coroutine:
  // the object is kept alive until the body has ended, so its captures may be
  // used across suspensions.
  template <class F>
  requires std::same_as<std::invoke_result_t<F&>, asio::awaitable<void>>
  static Task spawn(asio::any_io_executor executor, F makeBody) {
    return spawn(std::move(executor), callBody(std::move(makeBody)));
  }

  // Requests terminal cancellation: the await the body is suspended in ends
  // early and isCancelled() turns true, so later sleeps and stream reads
  // return at once. Before the body's first step it is kept for that step.
  // Harmless when repeated, after the end, or on an empty handle. Does not
  // wait for the end.
  void cancel();

  // True once the body has ended (returned or threw) and its completion has
  // run on the loop.
  bool done() const;

  // Completes once the body has ended. The waiter's own cancellation does not
  // cut it short: a stop() that cancels its children and joins them must
  // outlive them. The owner cancels first if it wants a prompt end.
  asio::awaitable<void> join() const;

  // The exception that escaped the body, or null.
  std::exception_ptr error() const;

  // Copies refer to the same task. Destroying handles, even the last one,
  // neither cancels nor detaches anything: the task runs on until its body
  // ends, so an owner that wants it stopped calls cancel() explicitly.

 private:
  struct State;

  template <class F>
  static asio::awaitable<void> callBody(F makeBody) {
    co_await makeBody();
  }

  static asio::awaitable<void> runBody(std::shared_ptr<State> state, asio::awaitable<void> body);
  static asio::awaitable<void> joinState(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

// True once the current coroutine has been cancelled. Long-running loops ask
// at the top of every iteration. Meant for Task bodies: in a coroutine that
// keeps Asio's throw-on-cancel, the co_await itself throws once cancelled.
asio::awaitable<bool> isCancelled();

}  // namespace pyx
