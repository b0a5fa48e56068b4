// Races connection attempts to a feed server's candidates (host/port pairs):
// attempts start one after another with a fixed stagger, each has its own
// deadline counted from the start of the race, and the first one that
// succeeds wins. Used by the FTP and SFTP transports to open a logged-in
// connection; what an attempt does is up to them.
//
// Everything runs on the caller's executor, which must be the loop's
// single thread: the race's state is touched only between two co_awaits of
// its tasks, so it needs no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/base/boot_clock.h"
#include "core/base/sleep.h"
#include "core/base/task.h"

namespace pyx {

namespace asio = boost::asio;

// One way to reach a server.
struct ConnectionCandidate {
  std::string host;
  std::uint16_t port = 0;

  friend bool operator==(const ConnectionCandidate&, const ConnectionCandidate&) = default;
};

// Why a race produced no connection. what() is the whole description.
class ConnectError : public std::runtime_error {
 public:
  enum class Kind {
    allFailed,     // every attempt failed; failures() holds one text each
    noCandidates,  // there was nothing to try
    timeout,       // an attempt reached its deadline (shows in allFailed as "timeout")
  };

  // `failures` in the order the attempts failed or timed out.
  static ConnectError allFailed(std::vector<std::string> failures);
  static ConnectError noCandidates();
  static ConnectError timeout();

  Kind kind() const { return kind_; }
  const std::vector<std::string>& failures() const { return failures_; }

  friend bool operator==(const ConnectError& a, const ConnectError& b) {
    return a.kind_ == b.kind_ && a.failures_ == b.failures_;
  }

 private:
  ConnectError(Kind kind, std::vector<std::string> failures, const std::string& text)
      : std::runtime_error(text), kind_(kind), failures_(std::move(failures)) {}

  Kind kind_;
  std::vector<std::string> failures_;
};

// T is what an attempt produces: a connected, ready-to-use object that is
// movable and closes itself when destroyed (a socket, a unique_ptr to a
// session). Results that arrive after the race is decided are destroyed on
// the spot, so a late connection is closed rather than leaked.
template <class T>
class HappyEyeballsConnector {
 public:
  using Attempt = std::function<asio::awaitable<T>(ConnectionCandidate)>;

  // Negative or NaN times count as zero.
  HappyEyeballsConnector(std::vector<ConnectionCandidate> candidates, double attemptTimeoutSeconds,
                         std::int64_t staggerMs)
      : candidates_(std::move(candidates)),
        attemptTimeout_(durationFromSeconds(attemptTimeoutSeconds)),
        stagger_(std::chrono::milliseconds(staggerMs > 0 ? staggerMs : 0)) {}

  const std::vector<ConnectionCandidate>& candidates() const { return candidates_; }

  // Attempt i starts i × stagger after the race starts and is cancelled at
  // attemptTimeout + i × stagger, whether or not the race is already
  // decided; every attempt is started at its time even after a win. Returns
  // the first success; throws ConnectError::allFailed once every attempt has
  // failed or timed out (so at the latest at the last deadline), or
  // noCandidates at once. The attempts are not children of the caller:
  // returning does not stop them, so `attempt` must own what it uses
  // (capture copies, not the caller's locals or `this` of a shorter-lived
  // object). A caller cancelled while waiting abandons the race (its
  // attempts are cancelled) and gets Asio's operation_aborted.
  asio::awaitable<T> connect(Attempt attempt) const {
    if (candidates_.empty()) throw ConnectError::noCandidates();

    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto race = std::make_shared<Race>(candidates_.size());
    auto sharedAttempt = std::make_shared<const Attempt>(std::move(attempt));
    const BootClock::time_point start = BootClock::now();

    for (std::size_t i = 0; i < candidates_.size(); ++i) {
      const auto offset = stagger_ * static_cast<BootClock::rep>(i);
      const BootClock::time_point startAt = start + offset;
      const BootClock::time_point deadline = start + offset + attemptTimeout_;
      // The timer first: an attempt that ends without suspending cancels
      // its timer, which must exist by then.
      race->timers[i] = Task::spawn(executor, [race, i, deadline]() -> asio::awaitable<void> {
        // Cut short by the attempt's own end or by abandonment, the report
        // below is ignored either way; it only counts when the attempt is
        // still open.
        co_await sleepUntil(deadline);
        race->fail(i, ConnectError::timeout().what());
        race->attempts[i].cancel();
      });
      race->attempts[i] =
          Task::spawn(executor, [race, i, startAt, sharedAttempt,
                                 candidate = candidates_[i]]() -> asio::awaitable<void> {
            co_await sleepUntil(startAt);
            // Cancelled before it began: its deadline or an abandoned race
            // already settled this index, and nobody would stop it later.
            const bool cancelled = co_await isCancelled();
            if (cancelled) co_return;
            try {
              ConnectionCandidate target = candidate;
              T value = co_await (*sharedAttempt)(std::move(target));
              race->succeed(i, std::move(value));
            } catch (const std::exception& e) {
              race->fail(i, e.what());
            } catch (...) {
              race->fail(i, "unknown error");
            }
            race->timers[i].cancel();
          });
    }

    co_return co_await race->wait();
  }

 private:
  // One race's shared state, kept alive by its tasks.
  struct Race {
    explicit Race(std::size_t total) : resolved(total, false), attempts(total), timers(total) {}

    std::vector<bool> resolved;  // this index's outcome has been counted
    std::vector<std::string> failures;
    bool decided = false;
    std::optional<T> winner;
    BootTimer* waiter = nullptr;  // the caller's wake-up timer while it waits
    std::vector<Task> attempts;
    std::vector<Task> timers;

    void succeed(std::size_t index, T value) {
      // A late value goes out of scope here and closes itself.
      if (decided || resolved[index]) return;
      resolved[index] = true;
      winner.emplace(std::move(value));
      decide();
    }

    void fail(std::size_t index, std::string text) {
      if (decided || resolved[index]) return;
      resolved[index] = true;
      failures.push_back(std::move(text));
      if (failures.size() == resolved.size()) decide();
    }

    void decide() {
      decided = true;
      if (waiter != nullptr) waiter->cancel();
    }

    void abandon() {
      decided = true;
      for (Task& task : attempts) task.cancel();
      for (Task& task : timers) task.cancel();
    }

    asio::awaitable<T> wait() {
      while (!decided) {
        BootTimer wakeUp(co_await asio::this_coro::executor, BootClock::time_point::max());
        waiter = &wakeUp;
        static_cast<void>(co_await wakeUp.async_wait(asio::as_tuple(asio::use_awaitable)));
        waiter = nullptr;
        if (!decided) {
          // Only the caller's own cancellation ends this wait early.
          abandon();
          throw boost::system::system_error(asio::error::operation_aborted);
        }
      }
      if (winner) co_return std::move(*winner);
      throw ConnectError::allFailed(failures);
    }
  };

  std::vector<ConnectionCandidate> candidates_;
  BootClock::duration attemptTimeout_;
  BootClock::duration stagger_;
};

}  // namespace pyx
