// Driving a test's io_context: run what is ready, run until an outcome, or
// run one operation to its end. Outcomes are waited for, never lengths of
// time; the caps only turn a hang into a failed test. Test thread only.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace pyx {

namespace asio = boost::asio;

// Runs every handler that is ready, leaving timers that are not due.
inline void settle(asio::io_context& io) {
  io.restart();
  io.poll();
}

// Runs until no work is left; false if work was still left at the cap.
inline bool drain(asio::io_context& io) {
  io.restart();
  io.run_for(std::chrono::seconds(30));
  return io.stopped();
}

// Runs handlers until `done()` holds; false if it never did (the loop ran
// out of work, or the cap was reached).
template <class Predicate>
bool runUntil(asio::io_context& io, Predicate done) {
  const auto cap = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  io.restart();
  while (!done()) {
    if (std::chrono::steady_clock::now() > cap) return false;
    if (io.run_one_for(std::chrono::milliseconds(100)) == 0 && io.stopped()) return done();
  }
  return true;
}

// Runs `operation` to its end and returns its value or rethrows its error.
// Other work on the loop runs meanwhile.
template <class T>
T complete(asio::io_context& io, asio::awaitable<T> operation) {
  std::optional<T> value;
  std::exception_ptr error;
  bool finished = false;
  asio::co_spawn(io, std::move(operation), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) value.emplace(std::move(v));
    finished = true;
  });
  if (!runUntil(io, [&] { return finished; })) throw std::logic_error("the operation never completed");
  if (error) std::rethrow_exception(error);
  return std::move(*value);
}

// The same for an operation without a value.
inline void complete(asio::io_context& io, asio::awaitable<void> operation) {
  std::exception_ptr error;
  bool finished = false;
  asio::co_spawn(io, std::move(operation), [&](std::exception_ptr e) {
    error = e;
    finished = true;
  });
  if (!runUntil(io, [&] { return finished; })) throw std::logic_error("the operation never completed");
  if (error) std::rethrow_exception(error);
}

}  // namespace pyx
