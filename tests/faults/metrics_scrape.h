// Reading the bridge's Prometheus page for the fault matrix: one blocking
// GET over loopback, and the few samples the matrix counts. Harness thread
// only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pyx::faults {

struct MetricsSample {
  std::int64_t accepted = 0;
  std::int64_t published = 0;       // handed over by the broker client, every kind of message
  std::int64_t engineMessages = 0;  // what the engine asked to publish
  std::int64_t dropped = 0;  // every reason summed
  std::int64_t unconfirmed = 0;  // of `published`, QoS 0 on a connection that died unconfirmed
  bool connected = false;
  bool primary = true;
};

// The body of GET /metrics from 127.0.0.1:port, or nothing when the server
// does not answer 200 within a couple of seconds.
std::optional<std::string> fetchMetrics(std::uint16_t port);

// The status code of GET `path` from 127.0.0.1:port, or nothing when the
// server does not answer within `limit`.
std::optional<int> fetchStatusCode(std::uint16_t port, std::string_view path, std::chrono::milliseconds limit);

// The samples of a metrics page; absent ones stay 0.
MetricsSample parseMetrics(std::string_view text);

// The bridge's counters summed over its runs: each run (a new process, or
// the engine restarted by a command) starts them again at 0. A counter that
// went down means a new run began; what the old run had counted is kept.
class CounterTotals {
 public:
  void add(const MetricsSample& sample);
  // A new run is about to start: the last sample is final.
  void endRun();
  // The totals, with the gauges of the last sample.
  MetricsSample totals() const;

 private:
  MetricsSample base_;
  MetricsSample last_;
};

}  // namespace pyx::faults
