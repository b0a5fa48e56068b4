// Handing a job to the worker and waiting for it on the loop with an idle
// limit.
#include "core/base/worker_call.h"

#include <array>
#include <charconv>
#include <exception>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace pyx {
namespace {

// One job's rendezvous. The worker writes `error`, then `returned`, then
// posts the completion; everything else is the loop's.
struct JobState {
  explicit JobState(const asio::any_io_executor& loopExecutor)
      : loop(loopExecutor), wake(loopExecutor, BootClock::time_point::max()) {}

  const asio::any_io_executor loop;
  BootTimer wake;
  bool done = false;                  // the completion has reached the loop
  std::atomic<bool> returned{false};  // the job function has returned
  std::exception_ptr error;
  JobProgress progress;
};

BootClock::time_point saturatingAdd(BootClock::time_point t, BootClock::duration d) {
  return d < BootClock::time_point::max() - t ? t + d : BootClock::time_point::max();
}

}  // namespace

asio::awaitable<void> runOnWorker(WorkerExecutor worker, BootClock::duration idleLimit,
                                  std::function<void()> interrupt, std::function<void(JobProgress&)> job,
                                  std::string what) {
  const asio::any_io_executor loop = co_await asio::this_coro::executor;
  auto state = std::make_shared<JobState>(loop);
  asio::post(worker, [state, job = std::move(job)]() mutable {
    try {
      job(state->progress);
    } catch (...) {
      state->error = std::current_exception();
    }
    state->returned.store(true, std::memory_order_release);
    asio::post(state->loop, [state] {
      state->done = true;
      state->wake.cancel();
    });
  });

  // Every wait below must last until the job has returned, whatever happens
  // to the caller, so nothing may throw out of them; the caller's own
  // setting is restored before leaving.
  const bool callerThrows = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;

  enum class Outcome { finished, timedOut, cancelled };
  Outcome outcome = Outcome::finished;
  while (!state->done) {
    BootClock::time_point wakeAt = BootClock::time_point::max();
    // A job that has already returned is only waiting for its completion to
    // reach the loop: its result stands.
    if (outcome == Outcome::finished && !state->returned.load(std::memory_order_acquire)) {
      const BootClock::time_point deadline = saturatingAdd(state->progress.lastAnswer(), idleLimit);
      if (cancellation.cancelled() != asio::cancellation_type::none) {
        outcome = Outcome::cancelled;
        interrupt();
      } else if (BootClock::now() >= deadline) {
        outcome = Outcome::timedOut;
        interrupt();
      } else {
        wakeAt = deadline;
      }
    }
    state->wake.expires_at(wakeAt);
    co_await state->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_await asio::this_coro::throw_if_cancelled(callerThrows);

  switch (outcome) {
    case Outcome::timedOut:
      throw IdleTimeoutError(what + ": no answer within " + secondsText(idleLimit));
    case Outcome::cancelled:
      throw boost::system::system_error(asio::error::operation_aborted);
    case Outcome::finished:
      break;
  }
  if (state->error) std::rethrow_exception(state->error);
}

std::string secondsText(BootClock::duration d) {
  std::array<char, 32> buffer;
  const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), toSeconds(d));
  if (ec != std::errc{}) return "? s";
  return std::string(buffer.data(), end) + " s";
}

}  // namespace pyx
