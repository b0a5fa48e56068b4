// Cancellable sleeps on the BootClock for the bridge's long-running loops (the
// poller's interval, the engine's failover tick, connection back-offs).
// Coroutines on the loop thread; the timer runs on the caller's executor.
//
// Cancellation is an outcome, not an error: a sleep cut short returns false,
// and a sleep started in a coroutine that was already cancelled returns false
// at once rather than waiting for a signal that has come and gone. Inside a
// Task nothing here throws for cancellation; elsewhere Asio's default applies
// to the caller's own co_await of an already cancelled coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/base/boot_clock.h"

namespace pyx {

// The longest sleep the bridge takes: about a century, far beyond any
// interval worth waiting for and far inside BootClock's range.
inline constexpr BootClock::duration kLongestSleep = std::chrono::hours(24 * 365 * 100);

// Seconds as a BootClock duration, rounded to the nanosecond. Negative and
// NaN become 0; anything beyond kLongestSleep (infinity included) becomes
// kLongestSleep, so an operator's huge interval cannot overflow the clock.
BootClock::duration durationFromSeconds(double seconds) noexcept;

// Sleeps until `deadline`. True when the deadline was reached, false when
// the sleep was cut short by cancellation. A past deadline still passes
// through the loop once, so a zero-length sleep lets other work run.
asio::awaitable<bool> sleepUntil(BootClock::time_point deadline);

// Sleeps for `d` from now (negative as zero; a deadline beyond the clock's
// range saturates at its end). Same result as sleepUntil.
asio::awaitable<bool> sleepFor(BootClock::duration d);

// sleepFor(durationFromSeconds(seconds)).
asio::awaitable<bool> sleepSeconds(double seconds);

}  // namespace pyx
