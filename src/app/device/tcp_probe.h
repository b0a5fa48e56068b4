// Reachability probes for the device report: can a TCP connection to the
// Kafka broker, the MQTT broker or the feed server be opened right now? A
// probe connects, closes at once, and answers within its time-out whatever
// the far side does. Coroutines on the loop thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace pyx {

namespace asio = boost::asio;

// Lets exactly one of several racing completions (connected, refused, timed
// out) deliver a result: the first claim() returns true, every later one
// false. Safe from any thread.
class OnceGuard {
 public:
  bool claim() {
    const std::lock_guard<std::mutex> hold(lock_);
    if (done_) return false;
    done_ = true;
    return true;
  }

 private:
  std::mutex lock_;
  bool done_ = false;
};

// True when a TCP connection to host:port (a name or an address) opened
// within `timeout`, counted from the call and covering the name lookup; the
// connection is closed as soon as it is open. False for port 0, an empty
// host, a failed lookup, a refused or failed connection, and no answer in time. A
// cancelled caller gets false at once.
asio::awaitable<bool> probe(asio::any_io_executor executor, std::string host, std::uint16_t port,
                            std::chrono::milliseconds timeout);

}  // namespace pyx
