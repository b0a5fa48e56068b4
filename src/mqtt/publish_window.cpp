// The in-flight window: a counter and a queue of waiting coroutines.
#include "mqtt/publish_window.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/boot_clock.h"
#include "core/base/task.h"

namespace pyx {

struct PublishWindow::Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : wakeUp(executor, BootClock::time_point::max()) {}
  BootTimer wakeUp;
  bool granted = false;  // release() handed this waiter its slot
};

PublishWindow::PublishWindow(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

bool PublishWindow::tryAcquire() {
  if (!waiters_.empty() || inFlight_ >= capacity_) return false;
  ++inFlight_;
  return true;
}

asio::awaitable<bool> PublishWindow::acquire() {
  if (tryAcquire()) co_return true;
  Waiter waiter(co_await asio::this_coro::executor);
  // Leaves the queue however the wait ends, a torn-down loop included.
  struct Queued {
    std::deque<Waiter*>& queue;
    Waiter& waiter;
    Queued(std::deque<Waiter*>& q, Waiter& w) : queue(q), waiter(w) { queue.push_back(&waiter); }
    ~Queued() { std::erase(queue, &waiter); }
    Queued(const Queued&) = delete;
    Queued& operator=(const Queued&) = delete;
  };
  const Queued queued(waiters_, waiter);
  while (!waiter.granted) {
    co_await waiter.wakeUp.async_wait(asio::as_tuple(asio::use_awaitable));
    // A slot granted together with the cancellation is used: giving it back
    // here would only reorder the queue.
    const bool cancelled = co_await isCancelled();
    if (!waiter.granted && cancelled) co_return false;
  }
  co_return true;
}

void PublishWindow::release() {
  if (!waiters_.empty()) {
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;  // the slot passes on; inFlight_ stays
    next->wakeUp.cancel();
    return;
  }
  if (inFlight_ > 0) --inFlight_;
}

}  // namespace pyx
