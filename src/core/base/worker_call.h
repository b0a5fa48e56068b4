// Blocking work on a worker thread, awaited from the loop: the SFTP
// transport runs every libssh call this way so that a slow or silent server
// never stalls the bridge's single loop thread. The caller's coroutine runs
// on the loop; the job runs on the worker; the job's progress marks are the
// only thing both threads touch while it runs.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/base/boot_clock.h"

namespace pyx {

namespace asio = boost::asio;

using WorkerExecutor = asio::thread_pool::executor_type;

// The time of the last answer a running job got from the far side. The job
// (worker thread) marks each answer; its waiter (loop thread) reads it to
// tell an idle server from a long transfer that keeps moving.
class JobProgress {
 public:
  JobProgress() noexcept { answered(); }
  JobProgress(const JobProgress&) = delete;
  JobProgress& operator=(const JobProgress&) = delete;

  void answered() noexcept {
    last_.store(BootClock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  BootClock::time_point lastAnswer() const noexcept {
    return BootClock::time_point(BootClock::duration(last_.load(std::memory_order_relaxed)));
  }

 private:
  std::atomic<BootClock::rep> last_{0};
};

// A job that went the whole idle limit without an answer, and was
// interrupted for it.
class IdleTimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs `job` on `worker` and suspends the calling coroutine until the job has
// returned; the loop runs other work meanwhile. When `idleLimit` passes
// without progress.answered(), or the caller is cancelled, `interrupt` is
// called on the caller's thread: it must make the job's blocking calls fail
// promptly (the SSH session shuts its socket down). The call still waits
// for the job to return, so a job never outlives its call and whatever it
// used belongs to the caller again afterwards. Then it throws
// IdleTimeoutError ("<what>: no answer within N s") or Asio's
// operation_aborted; otherwise it rethrows the job's own exception, if any.
asio::awaitable<void> runOnWorker(WorkerExecutor worker, BootClock::duration idleLimit,
                                  std::function<void()> interrupt, std::function<void(JobProgress&)> job,
                                  std::string what);

// The same for a job that produces a value.
template <class R>
asio::awaitable<R> computeOnWorker(WorkerExecutor worker, BootClock::duration idleLimit,
                                   std::function<void()> interrupt, std::function<R(JobProgress&)> job,
                                   std::string what) {
  // Shared rather than a local captured by reference: the job writes it on
  // the worker, and this frame may be torn down with the loop meanwhile.
  auto result = std::make_shared<std::optional<R>>();
  std::function<void(JobProgress&)> store = [result, job = std::move(job)](JobProgress& progress) {
    result->emplace(job(progress));
  };
  co_await runOnWorker(std::move(worker), idleLimit, std::move(interrupt), std::move(store), std::move(what));
  co_return std::move(**result);
}

// "1.5 s", "10 s": a duration as people read it in an error.
std::string secondsText(BootClock::duration d);

}  // namespace pyx
