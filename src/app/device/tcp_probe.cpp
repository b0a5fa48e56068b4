// A probe is a race between the connection attempt and its deadline; the
// OnceGuard picks the winner and the loser is cancelled.
#include "app/device/tcp_probe.h"

#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/boot_clock.h"

namespace pyx {
namespace {

using asio::ip::tcp;

// Owned jointly by the probe's pending handlers and its waiting coroutine,
// so whichever finishes last frees it. All of it lives on the loop.
struct ProbeRun {
  explicit ProbeRun(const asio::any_io_executor& executor)
      : resolver(executor), socket(executor), deadline(executor), wake(executor, BootClock::time_point::max()) {}

  // Called by every contender; only the first one counts. Cancelling the
  // others makes their handlers return, which breaks the ownership cycle.
  void finish(bool reachable) {
    if (!guard.claim()) return;
    boost::system::error_code ignored;
    resolver.cancel();
    socket.close(ignored);  // a connected socket is closed right after it became ready
    deadline.cancel();
    result = reachable;
    wake.cancel();
  }

  tcp::resolver resolver;
  tcp::socket socket;
  BootTimer deadline;
  BootTimer wake;  // wakes the waiting coroutine once there is a result
  OnceGuard guard;
  std::optional<bool> result;
};

}  // namespace

asio::awaitable<bool> probe(asio::any_io_executor executor, std::string host, std::uint16_t port,
                            std::chrono::milliseconds timeout) {
  if (port == 0 || host.empty()) co_return false;

  auto run = std::make_shared<ProbeRun>(executor);
  run->deadline.expires_after(timeout);
  run->deadline.async_wait([run](const boost::system::error_code& error) {
    if (!error) run->finish(false);
  });
  run->resolver.async_resolve(
      host, std::to_string(port), tcp::resolver::numeric_service,
      [run](const boost::system::error_code& error, const tcp::resolver::results_type& endpoints) {
        if (error) {
          run->finish(false);
          return;
        }
        asio::async_connect(run->socket, endpoints,
                            [run](const boost::system::error_code& connectError, const tcp::endpoint&) {
                              run->finish(!connectError);
                            });
      });

  // The waits below end only with a result; the caller's own cancellation
  // settles the race as "unreachable" instead of throwing out of it.
  const bool callerThrows = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  while (!run->result) {
    if (cancellation.cancelled() != asio::cancellation_type::none) {
      run->finish(false);
      break;
    }
    co_await run->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_await asio::this_coro::throw_if_cancelled(callerThrows);
  co_return *run->result;
}

}  // namespace pyx
