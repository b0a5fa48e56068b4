// Task: co_spawn bound to a cancellation signal, with a join and the escaped
// exception.
#include "core/base/task.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/boot_clock.h"

namespace pyx {

// Shared by the handles and the completion handler, so the signal outlives the
// coroutine it is bound to whatever happens to the handles.
struct Task::State {
  asio::cancellation_signal signal;
  bool started = false;  // the body's first step has run
  bool cancelRequested = false;
  bool done = false;
  std::exception_ptr error;
  std::vector<BootTimer*> joiners;  // wake-up timers of the join() calls waiting

  void finish(std::exception_ptr escaped) {
    done = true;
    error = std::move(escaped);
    // cancel() only queues the completions; no joiner runs from in here.
    for (BootTimer* joiner : std::exchange(joiners, {})) joiner->cancel();
  }
};

asio::awaitable<void> Task::runBody(std::shared_ptr<State> state, asio::awaitable<void> body) {
  // Explicitly terminal, whatever Asio's default filter: cancel() must reach
  // the innermost await of the body, however deep.
  const asio::enable_terminal_cancellation terminalOnly;
  co_await asio::this_coro::reset_cancellation_state(terminalOnly);
  // A cancelled body must still be able to await: a loop whose sleep was cut
  // short finishes its iteration and ends at its own check.
  co_await asio::this_coro::throw_if_cancelled(false);
  state->started = true;
  if (state->cancelRequested) state->signal.emit(asio::cancellation_type::terminal);
  state.reset();

  std::exception_ptr escaped;
  try {
    co_await std::move(body);
  } catch (...) {
    escaped = std::current_exception();
  }
  // co_spawn awaits once more after the body, outside its own try: were the
  // body to have turned throwing back on, a cancelled task would throw out of
  // the loop's run() instead of into error().
  co_await asio::this_coro::throw_if_cancelled(false);
  if (escaped) std::rethrow_exception(escaped);
}

Task Task::spawn(asio::any_io_executor executor, asio::awaitable<void> body) {
  Task task;
  task.state_ = std::make_shared<State>();
  // Its own handler type rather than bind_cancellation_slot: for a handler
  // with no associated executor, co_spawn delivers the signal synchronously
  // instead of dispatching it, so cancel() takes effect at once and never
  // leaves a queued emit behind that could outlive the state.
  struct Completion {
    using cancellation_slot_type = asio::cancellation_slot;
    std::shared_ptr<State> state;
    cancellation_slot_type get_cancellation_slot() const noexcept { return state->signal.slot(); }
    void operator()(std::exception_ptr escaped) { state->finish(std::move(escaped)); }
  };
  Completion completion{task.state_};
  asio::co_spawn(executor, runBody(task.state_, std::move(body)), std::move(completion));
  return task;
}

void Task::cancel() {
  if (!state_ || state_->done) return;
  state_->cancelRequested = true;
  // Before the body's first step co_spawn itself still throws when cancelled,
  // and out of the loop's run() at that; the body's first step replays it.
  if (state_->started) state_->signal.emit(asio::cancellation_type::terminal);
}

bool Task::done() const { return !state_ || state_->done; }

std::exception_ptr Task::error() const { return state_ ? state_->error : nullptr; }

asio::awaitable<void> Task::join() const { return joinState(state_); }

asio::awaitable<void> Task::joinState(std::shared_ptr<State> state) {
  if (!state) co_return;
  // Joining must survive the waiter's own cancellation, so its waits may
  // neither throw nor end the join; the caller's setting is restored after.
  const bool callerThrows = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);

  // Unregisters the wake-up timer even when the loop is torn down mid-wait.
  struct Registration {
    State& state;
    BootTimer& timer;
    Registration(State& s, BootTimer& t) : state(s), timer(t) { state.joiners.push_back(&timer); }
    ~Registration() { std::erase(state.joiners, &timer); }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
  };
  while (!state->done) {
    BootTimer wakeUp(co_await asio::this_coro::executor, BootClock::time_point::max());
    const Registration registration(*state, wakeUp);
    co_await wakeUp.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_await asio::this_coro::throw_if_cancelled(callerThrows);
}

asio::awaitable<bool> isCancelled() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace pyx
