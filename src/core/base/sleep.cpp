// Cancellable BootClock sleeps.
#include "core/base/sleep.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pyx {

BootClock::duration durationFromSeconds(double seconds) noexcept {
  // The test is written as !(seconds > 0) so that NaN, which fails every comparison, lands here
  // along with zero and negatives.
  if (!(seconds > 0)) return BootClock::duration::zero();  // negative or NaN
  // This is checked before converting, because rounding infinity or a huge double into the integer
  // duration would overflow.
  if (seconds >= toSeconds(kLongestSleep)) return kLongestSleep;
  return std::chrono::round<BootClock::duration>(std::chrono::duration<double>(seconds));
}

asio::awaitable<bool> sleepUntil(BootClock::time_point deadline) {
  // The cancellation signal fires once; a coroutine that already got it would
  // otherwise sleep through to the deadline.
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return false;

  BootTimer timer(co_await asio::this_coro::executor, deadline);
  const auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // as_tuple turns the cancelled wait's error into a value, so a cut-short sleep returns false
  // instead of throwing.
  co_return !error;
}

asio::awaitable<bool> sleepFor(BootClock::duration d) {
  const BootClock::time_point now = BootClock::now();
  BootClock::time_point deadline = now;
  // A zero or negative d leaves the deadline at now, which still makes one pass through the timer.
  if (d > BootClock::duration::zero()) {
    // Comparing against max() - now avoids overflow in now + d; a deadline too far out saturates
    // at the clock's end.
    deadline = d < BootClock::time_point::max() - now ? now + d : BootClock::time_point::max();
  }
  co_return co_await sleepUntil(deadline);
}

asio::awaitable<bool> sleepSeconds(double seconds) {
  co_return co_await sleepFor(durationFromSeconds(seconds));
}

}  // namespace pyx
